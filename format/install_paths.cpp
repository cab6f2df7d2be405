/*
 * Checks relative install paths against naming rules, joins accepted ones under a lexically
 * normalised absolute root, and finds paths that would clash under case-insensitive comparison.
 * Case folding decodes strict UTF-8, upper-cases each code point through a sorted table of runs,
 * and emits UTF-16; the collision search compares those folded forms. A path-rule failure carries
 * k_path_code and a message built with display_path. A bad root gives "VX-APP-099", and an
 * over-long root or joined path gives "VX-FILE-004". join_install_path runs the relative-path
 * check before touching the root, so a refused path reports that path's own failure whatever the
 * root is.
 */
#include "format/install_paths.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vx::format {
namespace {

// Code for every refusal of a relative path and for failed UTF-8/UTF-16 conversions; root problems
// use other codes.
constexpr const char* k_path_code = "VX-UPD-004";

// One run of the simple upper-case mapping: every `stride`-th code point from `first` to `last` maps to itself
// plus `delta`. Generated from the Simple_Uppercase_Mapping property of Unicode 14 (Perl's Unicode::UCD
// prop_invmap), checked against Python's str.upper() for every code point whose full mapping is one character.
struct UpperRun {
  // Inclusive bounds of the run; to_upper's binary search needs the table sorted ascending by this
  // field.
  char32_t first;
  char32_t last;
  // Signed offset added to a matching code point; to_upper widens to 64 bits before adding so a
  // negative delta cannot wrap.
  std::int32_t delta;
  // 1 maps every code point from first to last, 2 maps first, first+2 and so on; a zero here would
  // divide by zero in to_upper.
  std::uint32_t stride;
};

constexpr UpperRun k_upper_runs[] = {
    {0x0061, 0x007A, -32, 1},    {0x00B5, 0x00B5, 743, 1},    {0x00E0, 0x00F6, -32, 1},    {0x00F8, 0x00FE, -32, 1},
    {0x00FF, 0x00FF, 121, 1},    {0x0101, 0x012F, -1, 2},     {0x0131, 0x0131, -232, 1},   {0x0133, 0x0137, -1, 2},
    {0x013A, 0x0148, -1, 2},     {0x014B, 0x0177, -1, 2},     {0x017A, 0x017E, -1, 2},     {0x017F, 0x017F, -300, 1},
    {0x0180, 0x0180, 195, 1},    {0x0183, 0x0185, -1, 2},     {0x0188, 0x0188, -1, 1},     {0x018C, 0x018C, -1, 1},
    {0x0192, 0x0192, -1, 1},     {0x0195, 0x0195, 97, 1},     {0x0199, 0x0199, -1, 1},     {0x019A, 0x019A, 163, 1},
    {0x019E, 0x019E, 130, 1},    {0x01A1, 0x01A5, -1, 2},     {0x01A8, 0x01A8, -1, 1},     {0x01AD, 0x01AD, -1, 1},
    {0x01B0, 0x01B0, -1, 1},     {0x01B4, 0x01B6, -1, 2},     {0x01B9, 0x01B9, -1, 1},     {0x01BD, 0x01BD, -1, 1},
    {0x01BF, 0x01BF, 56, 1},     {0x01C5, 0x01C5, -1, 1},     {0x01C6, 0x01C6, -2, 1},     {0x01C8, 0x01C8, -1, 1},
    {0x01C9, 0x01C9, -2, 1},     {0x01CB, 0x01CB, -1, 1},     {0x01CC, 0x01CC, -2, 1},     {0x01CE, 0x01DC, -1, 2},
    {0x01DD, 0x01DD, -79, 1},    {0x01DF, 0x01EF, -1, 2},     {0x01F2, 0x01F2, -1, 1},     {0x01F3, 0x01F3, -2, 1},
    {0x01F5, 0x01F5, -1, 1},     {0x01F9, 0x021F, -1, 2},     {0x0223, 0x0233, -1, 2},     {0x023C, 0x023C, -1, 1},
    {0x023F, 0x0240, 10815, 1},  {0x0242, 0x0242, -1, 1},     {0x0247, 0x024F, -1, 2},     {0x0250, 0x0250, 10783, 1},
    {0x0251, 0x0251, 10780, 1},  {0x0252, 0x0252, 10782, 1},  {0x0253, 0x0253, -210, 1},   {0x0254, 0x0254, -206, 1},
    {0x0256, 0x0257, -205, 1},   {0x0259, 0x0259, -202, 1},   {0x025B, 0x025B, -203, 1},   {0x025C, 0x025C, 42319, 1},
    {0x0260, 0x0260, -205, 1},   {0x0261, 0x0261, 42315, 1},  {0x0263, 0x0263, -207, 1},   {0x0265, 0x0265, 42280, 1},
    {0x0266, 0x0266, 42308, 1},  {0x0268, 0x0268, -209, 1},   {0x0269, 0x0269, -211, 1},   {0x026A, 0x026A, 42308, 1},
    {0x026B, 0x026B, 10743, 1},  {0x026C, 0x026C, 42305, 1},  {0x026F, 0x026F, -211, 1},   {0x0271, 0x0271, 10749, 1},
    {0x0272, 0x0272, -213, 1},   {0x0275, 0x0275, -214, 1},   {0x027D, 0x027D, 10727, 1},  {0x0280, 0x0280, -218, 1},
    {0x0282, 0x0282, 42307, 1},  {0x0283, 0x0283, -218, 1},   {0x0287, 0x0287, 42282, 1},  {0x0288, 0x0288, -218, 1},
    {0x0289, 0x0289, -69, 1},    {0x028A, 0x028B, -217, 1},   {0x028C, 0x028C, -71, 1},    {0x0292, 0x0292, -219, 1},
    {0x029D, 0x029D, 42261, 1},  {0x029E, 0x029E, 42258, 1},  {0x0345, 0x0345, 84, 1},     {0x0371, 0x0373, -1, 2},
    {0x0377, 0x0377, -1, 1},     {0x037B, 0x037D, 130, 1},    {0x03AC, 0x03AC, -38, 1},    {0x03AD, 0x03AF, -37, 1},
    {0x03B1, 0x03C1, -32, 1},    {0x03C2, 0x03C2, -31, 1},    {0x03C3, 0x03CB, -32, 1},    {0x03CC, 0x03CC, -64, 1},
    {0x03CD, 0x03CE, -63, 1},    {0x03D0, 0x03D0, -62, 1},    {0x03D1, 0x03D1, -57, 1},    {0x03D5, 0x03D5, -47, 1},
    {0x03D6, 0x03D6, -54, 1},    {0x03D7, 0x03D7, -8, 1},     {0x03D9, 0x03EF, -1, 2},     {0x03F0, 0x03F0, -86, 1},
    {0x03F1, 0x03F1, -80, 1},    {0x03F2, 0x03F2, 7, 1},      {0x03F3, 0x03F3, -116, 1},   {0x03F5, 0x03F5, -96, 1},
    {0x03F8, 0x03F8, -1, 1},     {0x03FB, 0x03FB, -1, 1},     {0x0430, 0x044F, -32, 1},    {0x0450, 0x045F, -80, 1},
    {0x0461, 0x0481, -1, 2},     {0x048B, 0x04BF, -1, 2},     {0x04C2, 0x04CE, -1, 2},     {0x04CF, 0x04CF, -15, 1},
    {0x04D1, 0x052F, -1, 2},     {0x0561, 0x0586, -48, 1},    {0x10D0, 0x10FA, 3008, 1},   {0x10FD, 0x10FF, 3008, 1},
    {0x13F8, 0x13FD, -8, 1},     {0x1C80, 0x1C80, -6254, 1},  {0x1C81, 0x1C81, -6253, 1},  {0x1C82, 0x1C82, -6244, 1},
    {0x1C83, 0x1C84, -6242, 1},  {0x1C85, 0x1C85, -6243, 1},  {0x1C86, 0x1C86, -6236, 1},  {0x1C87, 0x1C87, -6181, 1},
    {0x1C88, 0x1C88, 35266, 1},  {0x1D79, 0x1D79, 35332, 1},  {0x1D7D, 0x1D7D, 3814, 1},   {0x1D8E, 0x1D8E, 35384, 1},
    {0x1E01, 0x1E95, -1, 2},     {0x1E9B, 0x1E9B, -59, 1},    {0x1EA1, 0x1EFF, -1, 2},     {0x1F00, 0x1F07, 8, 1},
    {0x1F10, 0x1F15, 8, 1},      {0x1F20, 0x1F27, 8, 1},      {0x1F30, 0x1F37, 8, 1},      {0x1F40, 0x1F45, 8, 1},
    {0x1F51, 0x1F57, 8, 2},      {0x1F60, 0x1F67, 8, 1},      {0x1F70, 0x1F71, 74, 1},     {0x1F72, 0x1F75, 86, 1},
    {0x1F76, 0x1F77, 100, 1},    {0x1F78, 0x1F79, 128, 1},    {0x1F7A, 0x1F7B, 112, 1},    {0x1F7C, 0x1F7D, 126, 1},
    {0x1F80, 0x1F87, 8, 1},      {0x1F90, 0x1F97, 8, 1},      {0x1FA0, 0x1FA7, 8, 1},      {0x1FB0, 0x1FB1, 8, 1},
    {0x1FB3, 0x1FB3, 9, 1},      {0x1FBE, 0x1FBE, -7205, 1},  {0x1FC3, 0x1FC3, 9, 1},      {0x1FD0, 0x1FD1, 8, 1},
    {0x1FE0, 0x1FE1, 8, 1},      {0x1FE5, 0x1FE5, 7, 1},      {0x1FF3, 0x1FF3, 9, 1},      {0x214E, 0x214E, -28, 1},
    {0x2170, 0x217F, -16, 1},    {0x2184, 0x2184, -1, 1},     {0x24D0, 0x24E9, -26, 1},    {0x2C30, 0x2C5F, -48, 1},
    {0x2C61, 0x2C61, -1, 1},     {0x2C65, 0x2C65, -10795, 1}, {0x2C66, 0x2C66, -10792, 1}, {0x2C68, 0x2C6C, -1, 2},
    {0x2C73, 0x2C73, -1, 1},     {0x2C76, 0x2C76, -1, 1},     {0x2C81, 0x2CE3, -1, 2},     {0x2CEC, 0x2CEE, -1, 2},
    {0x2CF3, 0x2CF3, -1, 1},     {0x2D00, 0x2D25, -7264, 1},  {0x2D27, 0x2D27, -7264, 1},  {0x2D2D, 0x2D2D, -7264, 1},
    {0xA641, 0xA66D, -1, 2},     {0xA681, 0xA69B, -1, 2},     {0xA723, 0xA72F, -1, 2},     {0xA733, 0xA76F, -1, 2},
    {0xA77A, 0xA77C, -1, 2},     {0xA77F, 0xA787, -1, 2},     {0xA78C, 0xA78C, -1, 1},     {0xA791, 0xA793, -1, 2},
    {0xA794, 0xA794, 48, 1},     {0xA797, 0xA7A9, -1, 2},     {0xA7B5, 0xA7C3, -1, 2},     {0xA7C8, 0xA7CA, -1, 2},
    {0xA7D1, 0xA7D1, -1, 1},     {0xA7D7, 0xA7D9, -1, 2},     {0xA7F6, 0xA7F6, -1, 1},     {0xAB53, 0xAB53, -928, 1},
    {0xAB70, 0xABBF, -38864, 1}, {0xFF41, 0xFF5A, -32, 1},    {0x10428, 0x1044F, -40, 1},  {0x104D8, 0x104FB, -40, 1},
    {0x10597, 0x105A1, -39, 1},  {0x105A3, 0x105B1, -39, 1},  {0x105B3, 0x105B9, -39, 1},  {0x105BB, 0x105BC, -39, 1},
    {0x10CC0, 0x10CF2, -64, 1},  {0x118C0, 0x118DF, -32, 1},  {0x16E60, 0x16E7F, -32, 1},  {0x1E922, 0x1E943, -34, 1},
};

// Returns `c` unchanged when no run covers it. For a run {0x100, 0x104, -1, 2}, 0x102 becomes
// 0x101 while 0x103 is off the stride and stays.
char32_t to_upper(char32_t c) {
  // ASCII is handled inline, so only 'a' to 'z' change here and the table is searched only for
  // code points at or above 0x80.
  if (c < 0x80) return c >= U'a' && c <= U'z' ? c - 0x20 : c;
  // The last run whose first code point is not above `c`.
  const auto* run = std::upper_bound(std::begin(k_upper_runs), std::end(k_upper_runs), c,
                                     [](char32_t v, const UpperRun& r) { return v < r.first; });
  // `c` lies below the first run, so no run can cover it.
  if (run == std::begin(k_upper_runs)) return c;
  --run;
  // The chosen run starts at or below `c`; it applies only when `c` is within its last bound and
  // on its stride.
  if (c > run->last || (c - run->first) % run->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + run->delta);
}

// Decodes one strictly valid UTF-8 sequence at `pos` and moves `pos` past it; nothing (and `pos` unchanged) when
// the bytes there are not one.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  // Callers must pass `pos` below text.size(), since the lead byte is read before any bounds
  // check.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start over-long two-byte forms;
  // 0x80 to 0xBF and 0xF5 to 0xFF fall to the refusal below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1FU;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0FU;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07U;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is refused rather than read past the end.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    // Each continuation byte must have the form 10xxxxxx; its low six bits are shifted into the
    // code point.
    if ((next & 0xC0U) != 0x80U) return std::nullopt;
    c = (c << 6U) | (next & 0x3FU);
  }
  // Refuses over-long encodings (value below the minimum for its length), values above U+10FFFF
  // and UTF-16 surrogate values, so each code point has exactly one accepted encoding.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  pos += length;
  return c;
}

// Expects a code point of at most U+10FFFF. Example: U+1F600 gives v = 0xF600, so the units are
// 0xD83D and 0xDE00.
void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    const char32_t v = c - 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (v >> 10U)));
    out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FFU)));
  }
}

// Writes the shortest UTF-8 form. Example: U+00E9 gives 0xC3 then 0xA9, from 0xE9 >> 6 = 3 and
// 0xE9 & 0x3F = 0x29.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6U)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3FU)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12U)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3FU)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18U)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3FU)));
  }
}

// UTF-16 units of `text`: exact for valid UTF-8, one per byte otherwise (a root folder on Linux is bytes).
std::size_t length_in_units(std::string_view text) {
  const std::optional<std::size_t> units = utf16_length_of_utf8(text);
  return units ? *units : text.size();
}

// ASCII case-insensitive equality against `upper`, which must already be upper case; only 'a' to
// 'z' in `text` are changed before comparing.
bool is_ascii_letter_match(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// The reason the path breaks the rule, or nullptr when it obeys it.
const char* relative_path_problem(std::string_view path) {
  // The checks run in this order, so a path with several faults reports the first one met: empty,
  // bad UTF-8, too long, a forbidden byte, absolute, then each component.
  if (path.empty()) return "the path is empty";
  const std::optional<std::size_t> units = utf16_length_of_utf8(path);
  if (!units) return "the path is not valid UTF-8";
  if (*units > k_max_relative_path_units) return "the path is longer than 240 characters";
  // Only bytes below 0x80 can match these cases; bytes of multi-byte UTF-8 sequences pass this
  // loop untouched.
  for (const char ch : path) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 32 || byte == 127) return "the path contains a control character";
    switch (ch) {
      case '"':
      case '*':
      case '<':
      case '>':
      case '?':
      case '|':
        return "the path contains a character Windows does not allow in names";
      case ':':
        return "the path contains ':' (drive letter or alternate data stream)";
      case '\\':
        return "the path contains '\\' (only '/' is allowed)";
      default:
        break;
    }
  }
  // The byte loop has already rejected '\\' and ':', so a leading '/' is the only absolute form
  // left to catch.
  if (path.front() == '/') return "the path is absolute";
  std::size_t start = 0;
  for (;;) {
    // Splits at each '/'. A doubled or trailing slash leaves an empty component, so "a//b" and
    // "a/" both fail at the next line.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component.empty()) return "the path has an empty component";
    if (component == "." || component == "..") return "the path has a '.' or '..' component";
    // Example: "docs/readme." and "docs/readme " are both refused here, while "docs/.hidden"
    // passes this check.
    if (component.back() == '.' || component.back() == ' ') return "a path component ends with a dot or a space";
    if (is_reserved_name(component)) return "a path component is a reserved device name";
    // Returns nullptr only after the last component, the one ending at the path's end, has passed
    // every check.
    if (end == path.size()) return nullptr;
    start = end + 1;
  }
}

// The appended part of a joined path climbs out of the root (or names a drive or stream on Windows).
bool escapes(std::string_view appended) {
  // True for a ':' anywhere, or for a ".." segment at the start, in the middle or at the end of
  // the appended text.
  return appended.find(':') != std::string_view::npos || appended == ".." || appended.starts_with("../") ||
         appended.find("/../") != std::string_view::npos || appended.ends_with("/..");
}

}  // namespace

Result<void> check_relative_path(std::string_view path) {
  // A null reason means every rule held; the returned result is then an empty success.
  const char* reason = relative_path_problem(path);
  if (reason == nullptr) return {};
  // The path is shown through display_path, so control bytes appear escaped and a long path
  // appears shortened in the message.
  return make_failure(k_path_code, "Invalid path \"" + display_path(path) + "\": " + reason + ".");
}

bool is_reserved_name(std::string_view component) {
  // Only the part before the first dot is compared, with trailing spaces stripped. So "nul.txt",
  // "Con .log" and "aux" all match, and "nul_x" does not.
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (is_ascii_letter_match(base, name)) return true;
  }
  // After the fixed names, only COM or LPT plus a one-byte digit (4 bytes) or plus one of three
  // fixed two-byte tails (5 bytes) remain reserved. Example: "com7" and "LPT0" match, and "COM10"
  // does not.
  if (base.size() != 4 && base.size() != 5) return false;
  if (!is_ascii_letter_match(base.substr(0, 3), "COM") && !is_ascii_letter_match(base.substr(0, 3), "LPT")) {
    return false;
  }
  const std::string_view rest = base.substr(3);
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

// Returns the earlier and the later index of the first clash met while scanning in order; the
// later index is the smallest one that clashes with any earlier path.
std::optional<std::pair<std::size_t, std::size_t>> find_collision(std::span<const std::string_view> paths) {
  // The maps' keys view the folded texts, which never move: the vector is reserved to its final size.
  std::vector<std::u16string> folded;
  folded.reserve(paths.size());
  // Maps each folded full path to the index of the path that first had it.
  std::unordered_map<std::u16string_view, std::size_t> full_paths;
  // Maps each folder prefix (the folded text before some '/') to the first path that had it, so a
  // later file with that exact name clashes with a folder.
  std::unordered_map<std::u16string_view, std::size_t> folder_prefixes;
  full_paths.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::u16string_view f = folded.emplace_back(fold_case(paths[i]));
    // Same folded text as an earlier path: "Readme" then "README" gives (0, 1).
    if (const auto it = full_paths.find(f); it != full_paths.end()) return std::pair{it->second, i};
    // This path names a folder an earlier path lives in: "A/b" then "a" gives (0, 1).
    if (const auto it = folder_prefixes.find(f); it != folder_prefixes.end()) return std::pair{it->second, i};
    for (std::size_t slash = f.find(u'/'); slash != std::u16string_view::npos; slash = f.find(u'/', slash + 1)) {
      const std::u16string_view prefix = f.substr(0, slash);
      // One of this path's folders has the name of an earlier file: "a" then "A/b" gives (0, 1).
      if (const auto it = full_paths.find(prefix); it != full_paths.end()) return std::pair{it->second, i};
      // try_emplace keeps the index already stored, so the reported earlier index is the first
      // path that used this folder.
      folder_prefixes.try_emplace(prefix, i);
    }
    // Added after the prefixes, so a path is never compared with its own entries.
    full_paths.emplace(f, i);
  }
  return std::nullopt;
}

// The simple mapping is one code point to one code point within the same plane, so it never changes the length:
// the rule that keeps the unmapped text when the mapping changes the length has nothing to do here.
std::u16string fold_case(std::string_view path) {
  // Each output unit comes from one input byte or one code point, so the byte count bounds the
  // UTF-16 length.
  std::u16string out;
  out.reserve(path.size());
  if (!utf16_length_of_utf8(path)) {
    // Invalid UTF-8 is folded byte by byte, each byte taken as a code point, so such a path still
    // gets a folded form to compare with.
    for (const char byte : path) append_utf16(out, to_upper(static_cast<unsigned char>(byte)));
    return out;
  }
  std::size_t pos = 0;
  while (pos < path.size()) append_utf16(out, to_upper(*decode_utf8(path, pos)));
  return out;
}

std::string display_path(std::string_view path) {
  // Control bytes below 32 and 127 become "\x" plus two lower-case hex digits, so byte 0x0A shows
  // as "\x0a".
  static constexpr char k_hex[] = "0123456789abcdef";
  // At most k_display_path_bytes input bytes are shown; "..." marks a path that was cut.
  const std::string_view shown = path.substr(0, k_display_path_bytes);
  std::string out;
  // The +3 covers the "..." suffix; escaped bytes can still grow the string past this reservation.
  out.reserve(shown.size() + 3);
  for (const char ch : shown) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 32 || byte == 127) {
      out += "\\x";
      out.push_back(k_hex[byte >> 4U]);
      out.push_back(k_hex[byte & 0x0FU]);
    } else {
      out.push_back(ch);
    }
  }
  if (path.size() > k_display_path_bytes) out += "...";
  return out;
}

// Counts UTF-16 units without building them: two for code points at or above U+10000, one
// otherwise, and nothing at all on the first invalid sequence.
std::optional<std::size_t> utf16_length_of_utf8(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<char32_t> c = decode_utf8(text, pos);
    if (!c) return std::nullopt;
    units += *c >= 0x10000 ? 2 : 1;
  }
  return units;
}

Result<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<char32_t> c = decode_utf8(text, pos);
    if (!c) return make_failure(k_path_code, "Text is not valid UTF-8.");
    append_utf16(out, *c);
  }
  return out;
}

Result<std::string> utf16_to_utf8(std::u16string_view text) {
  // Refuses text of 2^31 units or more before converting.
  if (text.size() >= (std::size_t{1} << 31U)) return make_failure(k_path_code, "Text is too long.");
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // A high surrogate followed by a low one forms one code point; any other surrogate, including
    // a high one at the very end, is refused at the next branch.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10U) + (text[i + 1] - 0xDC00U));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return make_failure(k_path_code, "Text is not valid UTF-16.");
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

Result<std::filesystem::path> resolve_root(const std::filesystem::path& root) {
  const std::string& text = root.native();
  // The root is echoed only when it is valid UTF-8; otherwise the message shows "?" in its place.
  const auto invalid = [&](const char* reason) {
    const std::string shown = utf16_length_of_utf8(text) ? text : "?";
    return make_failure("VX-APP-099", "Invalid root folder \"" + shown + "\": " + reason + ".");
  };
  if (text.empty()) return invalid("the path is empty");
  if (text.find('\0') != std::string::npos) return invalid("the path contains a NUL character");
  if (text.front() != '/') return invalid("the path is not absolute");

  // Lexical normal form: ".." at the top stays at the top, as the kernel resolves "/..".
  std::vector<std::string_view> segments;
  const std::string_view view = text;
  std::size_t start = 0;
  // The `<=` also visits the segment after the last '/', which is empty for a trailing slash and
  // skipped. Example: "/a/./b/../c/" becomes segments "a" and "c", so the result is "/a/c".
  while (start <= view.size()) {
    const std::size_t end = std::min(view.find('/', start), view.size());
    const std::string_view segment = view.substr(start, end - start);
    if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so "/../x" resolves to "/x".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string normal;
  normal.reserve(text.size());
  for (const std::string_view segment : segments) {
    normal.push_back('/');
    normal.append(segment);
  }
  // A root whose segments all cancel or are empty, such as "/" or "/a/..", becomes "/".
  if (normal.empty()) normal.push_back('/');
  // The root is measured in UTF-16 units when it is valid UTF-8 and in bytes otherwise, as
  // length_in_units decides.
  if (length_in_units(normal) > k_max_long_path_units) {
    return make_failure("VX-FILE-004", "The root folder path is too long.");
  }
  return std::filesystem::path(std::move(normal));
}

Result<std::filesystem::path> join_install_path(const std::filesystem::path& root, std::string_view relative_path) {
  // The relative path is checked first, so a refused path never reaches the root or length checks
  // and its failure is the one returned.
  VX_TRY(check_relative_path(relative_path));
  VX_TRY_ASSIGN(const std::filesystem::path long_root, resolve_root(root));
  std::string joined = long_root.native();
  // Only the root "/" already ends in '/'; every other resolved root gets one. Example: root
  // "/games/vx/./" and "a/b" give "/games/vx/a/b".
  if (joined.back() != '/') joined.push_back('/');
  joined.append(relative_path);
  // The limit applies to the whole joined text, so an accepted relative path can still fail here
  // under a long root.
  if (length_in_units(joined) > k_max_long_path_units) {
    return make_failure("VX-FILE-004", "The install folder path is too long.");
  }
  // Runs after the rule check and the length check, so for this failure to appear the path must
  // already have passed both.
  if (escapes(relative_path)) return make_failure(k_path_code, "The path escapes the install folder.");
  return std::filesystem::path(std::move(joined));
}

bool is_below(std::string_view folder, std::string_view path) {
  // The path must be strictly longer than the folder and start with it; an equal path is not below
  // it.
  if (path.size() <= folder.size() || !path.starts_with(folder)) return false;
  // The next character must be '/' unless the folder already ends with one. So "/ab" is not below
  // "/a", while "/x" is below "/".
  return (!folder.empty() && folder.back() == '/') || path[folder.size()] == '/';
}

}  // namespace vx::format
