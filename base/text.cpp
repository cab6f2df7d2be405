/*
 * Both public functions walk the text with sequence_at, which decodes one well-formed UTF-8
 * sequence or reports none. is_utf8 fails at the first byte that starts no sequence.
 * escape_controls instead writes that single byte as \xNN and resumes at the next byte, so invalid
 * input never stops the walk.
 */
#include "base/text.h"

#include <cstdint>

namespace vx::core {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and its code point; 0 when there is none.
std::size_t sequence_at(std::string_view text, std::uint32_t& value) {
  // text must not be empty; both callers pass a suffix that starts before the end.
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    value = lead;
    return 1;
  }
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  // Keeps the payload bits of the lead byte: 0x7F shifted right by 2, 3 or 4 gives the masks 0x1F,
  // 0x0F or 0x07. For C3 A9 that gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  value = lead & (0x7FU >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0U) != 0x80U) return 0;
    value = (value << 6U) | (next & 0x3FU);
  }
  // Two-byte overlongs never reach here, because the leads C0 and C1 are refused above; F4 90 80
  // 80 decodes to 0x110000 and fails.
  if ((length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
      (length == 4 && (value < 0x10000 || value > 0x10FFFF))) {
    return 0;
  }
  return length;
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
  constexpr char k_digits[] = "0123456789ABCDEF";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(k_digits[(value >> shift) & 0xFU]);
}

}  // namespace

bool is_utf8(std::string_view text) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_at(text.substr(i), value);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t value = 0;
    const std::size_t length = sequence_at(text.substr(i), value);
    if (length == 0) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if (value == '\t') {
      out += "\\t";
    } else if (value == '\n') {
      out += "\\n";
    } else if (value == '\r') {
      out += "\\r";
    } else if (value < 0x20 || value == 0x7F) {
      out += "\\x";
      append_hex(out, value, 2);
    } else if (value >= 0x80 && value <= 0x9F) {
      out += "\\u";
      append_hex(out, value, 4);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace vx::core
