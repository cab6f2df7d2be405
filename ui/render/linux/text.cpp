/*
 * Sets up Pango text for the UI using a private fontconfig configuration that loads only the Inter
 * files from one folder. FontSystem::create builds that configuration, a FreeType-backed Pango
 * font map and a context with fixed options, and it must succeed before any TextLayout is made,
 * because each layout is created from its context. TextLayout::create builds a single-paragraph
 * layout sized in pixels (DIPs times scale). It does its own whole-pixel alignment as an offset,
 * and its measurement methods divide Pango units back into DIPs. draw undoes the scale on the
 * cairo context so the pixel layout lands at DIP size.
 */
#include "ui/render/text.h"

#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

#include "text_impl.h"

namespace vx::ui {
namespace {

// The family set on every layout's font description.
constexpr const char* k_family = "Inter";

struct FontFile {
  const char* name;
  bool required;
};
// A required file that fails to load makes create fail with k_invalid_data. The one optional file
// only decides black_exact.
constexpr FontFile k_font_files[] = {
    {"Inter-Regular.otf", true},
    {"Inter-SemiBold.otf", true},
    {"Inter-Bold.otf", true},
    {"Inter-Black.otf", false},
};

// Pango units to pixels: PANGO_SCALE units make one pixel, so 1024 units give 1.0.
double pixels(int pango_units) { return static_cast<double>(pango_units) / PANGO_SCALE; }

// Only these four ASCII bytes count as blank, so trimming by byte never splits a multi-byte UTF-8
// character.
bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Releases in reverse order of creation: context, then font map, then configuration.
FontSystem::Impl::~Impl() {
  if (context != nullptr) g_object_unref(context);
  if (font_map != nullptr) {
    // Pango's caches may keep the font map alive after the last reference; its hold on the configuration ends
    // here so that the configuration and its fonts are freed.
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(font_map), nullptr);
    g_object_unref(font_map);
  }
  // The configuration goes last, once the font map no longer points at it.
  if (config != nullptr) FcConfigDestroy(config);
}

// On any early return, the partly built impl is destroyed, its destructor frees what was made so
// far, and `out` is not touched.
HResult FontSystem::create(bool emulate_black, std::unique_ptr<FontSystem>& out, const std::filesystem::path& folder) {
  auto impl = std::make_unique<Impl>();
  // A configuration of our own: no system or user configuration files, no font folders, only these files.
  impl->config = FcConfigCreate();
  if (impl->config == nullptr) return k_out_of_memory;
  // A file counts as loaded only if it is a regular file in `folder` and fontconfig accepts it.
  // The error_code form keeps is_regular_file from throwing on an unreadable path.
  for (const FontFile& file : k_font_files) {
    const std::string path = (folder / file.name).string();
    std::error_code error;
    const bool loaded = std::filesystem::is_regular_file(path, error) &&
                        FcConfigAppFontAddFile(impl->config, reinterpret_cast<const FcChar8*>(path.c_str())) == FcTrue;
    if (!loaded && file.required) return k_invalid_data;
    // Only the optional entry can set black_exact, so it is true exactly when that file loaded.
    if (loaded && !file.required) impl->black_exact = true;
  }
  // Black is emulated when the caller asks for it or when the exact face is missing. format() then
  // gives the logo bold instead of black.
  impl->emulate_black = emulate_black || !impl->black_exact;

  // A FreeType-backed cairo font map, which is what lets the PANGO_FC_FONT_MAP cast and set_config
  // below apply.
  impl->font_map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  if (impl->font_map == nullptr) return k_fail;
  // From here on the font map uses only the private configuration, so layouts cannot pick up
  // system fonts.
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(impl->font_map), impl->config);

  impl->context = pango_font_map_create_context(impl->font_map);
  if (impl->context == nullptr) return k_fail;
  // Grey antialiasing with outline hinting off but metrics hinted. These apply to everything drawn
  // through this context.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_subpixel_order(options, CAIRO_SUBPIXEL_ORDER_DEFAULT);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
  pango_cairo_context_set_font_options(impl->context, options);
  cairo_font_options_destroy(options);
  pango_cairo_context_set_resolution(impl->context, 96.0);
  // Glyph positions are rounded to whole pixels, which goes with the whole-pixel offset computed
  // in TextLayout::create.
  pango_context_set_round_glyph_positions(impl->context, TRUE);
  pango_context_set_language(impl->context, pango_language_from_string("en-us"));
  pango_context_set_base_dir(impl->context, PANGO_DIRECTION_LTR);

  out.reset(new FontSystem(std::move(impl)));
  return k_ok;
}

FontSystem::FontSystem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FontSystem::~FontSystem() = default;

bool FontSystem::black_exact() const { return impl_->black_exact; }
bool FontSystem::emulates_black() const { return impl_->emulate_black; }

TextFormat FontSystem::format(TextRole role) const {
  using enum FontWeight;
  switch (role) {
    case TextRole::caption_title:
      return {semibold, 12, TextAlign::leading, false};
    case TextRole::logo:
      // The logo is the only role whose weight depends on emulate_black.
      return {impl_->emulate_black ? bold : black, 34, TextAlign::leading, false};
    case TextRole::server_line:
      return {semibold, 11, TextAlign::leading, false};
    case TextRole::percentage:
      return {bold, 16, TextAlign::trailing, false};
    case TextRole::detail_2:
      return {regular, 12, TextAlign::leading, false};
    case TextRole::button_label:
      return {bold, 15, TextAlign::centre, false};
    case TextRole::links:
      return {regular, 12, TextAlign::leading, false};
    case TextRole::status_16:
      return {semibold, 16, TextAlign::leading, false};
    case TextRole::status_15:
      return {semibold, 15, TextAlign::leading, false};
    case TextRole::status_14:
      return {semibold, 14, TextAlign::leading, false};
    case TextRole::status_13:
      return {semibold, 13, TextAlign::leading, false};
    case TextRole::status_12:
      return {semibold, 12, TextAlign::leading, true};
  }
  // Reached only for a value outside the listed roles, and gives a value-initialised TextFormat.
  return {};
}

// Asks the private configuration which file it would use for `family` at OpenType weight `weight`
// (100–900, converted to fontconfig's scale). The pattern gets config and default substitutions
// before matching. The result is empty if no pattern can be made, nothing matches or the match has
// no file.
std::string FontSystem::face_file(const std::string& family, int weight) const {
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return {};
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
  FcConfigSubstitute(impl_->config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(impl_->config, pattern, &result);
  FcPatternDestroy(pattern);
  std::string file;
  FcChar8* value = nullptr;
  if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &value) == FcResultMatch) {
    // `value` points into `match`, so it is copied into `file` before `match` is destroyed.
    file = reinterpret_cast<const char*>(value);
  }
  if (match != nullptr) FcPatternDestroy(match);
  return file;
}

TextLayout::Impl::~Impl() {
  if (layout != nullptr) g_object_unref(layout);
}

// Clamps past-the-end characters to the text's byte size. For "aé", char_to_byte is {0, 1, 3}, so
// character 1 gives 1 and character 5 gives 3.
int TextLayout::Impl::byte_index(std::size_t character) const {
  return char_to_byte[std::min(character, char_to_byte.size() - 1)];
}

// Rebuilds the whole attribute list on each call, so kerning stays off and the current underline
// ranges replace any earlier ones.
void TextLayout::Impl::apply_attributes() {
  PangoAttrList* list = pango_attr_list_new();
  pango_attr_list_insert(list, pango_attr_font_features_new("kern 0"));
  for (const TextRange& range : underlines) {
    PangoAttribute* underline = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
    underline->start_index = static_cast<guint>(byte_index(range.first));
    // An end past the text is clamped by byte_index to the text's size.
    underline->end_index = static_cast<guint>(byte_index(range.first + range.count));
    pango_attr_list_insert(list, underline);
  }
  pango_layout_set_attributes(layout, list);
  // The layout keeps its own reference to the list, so this one is dropped.
  pango_attr_list_unref(list);
}

TextLayout::TextLayout() = default;
TextLayout::~TextLayout() = default;
TextLayout::TextLayout(TextLayout&&) noexcept = default;
TextLayout& TextLayout::operator=(TextLayout&&) noexcept = default;

HResult TextLayout::create(const FontSystem& fonts, const TextFormat& format, std::string_view text, double width,
                           double scale, TextLayout& out) {
  // The INT_MAX / 2 bound keeps every byte index and size in Pango's int range. Invalid UTF-8 is
  // refused before anything is built, leaving `out` untouched.
  if (text.size() > INT_MAX / 2 || g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == FALSE) {
    return k_invalid_data;
  }
  auto impl = std::make_unique<Impl>();
  impl->text.assign(text);
  impl->format = format;
  impl->width = width;
  // Scales below 1 are raised to 1, so every layout is at least DIP-sized.
  impl->scale = std::max(scale, 1.0);
  // Records the byte offset of each UTF-8 character, then the text's size as an end sentinel, so
  // the character count is char_to_byte.size() - 1.
  for (const char* p = impl->text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    impl->char_to_byte.push_back(static_cast<int>(p - impl->text.c_str()));
  }
  impl->char_to_byte.push_back(static_cast<int>(impl->text.size()));

  impl->layout = pango_layout_new(fonts.impl().context);
  if (impl->layout == nullptr) return k_out_of_memory;
  pango_layout_set_text(impl->layout, impl->text.data(), static_cast<int>(impl->text.size()));
  pango_layout_set_single_paragraph_mode(impl->layout, TRUE);

  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family_static(font, k_family);
  pango_font_description_set_weight(font, static_cast<PangoWeight>(format.weight));
  pango_font_description_set_style(font, PANGO_STYLE_NORMAL);
  pango_font_description_set_stretch(font, PANGO_STRETCH_NORMAL);
  // The size is in Pango units of the pixel layout: size 12 at scale 1.5 gives 18 px, or 18432
  // units.
  pango_font_description_set_absolute_size(font, std::round(format.size * impl->scale * PANGO_SCALE));
  pango_layout_set_font_description(impl->layout, font);
  pango_font_description_free(font);
  impl->apply_attributes();

  const double layout_pixels = std::round(width * impl->scale * PANGO_SCALE);
  // Clamps the rounded width to [0, INT_MAX] before it becomes an int. A zero or negative width
  // gives 0.
  const int layout_units = layout_pixels >= INT_MAX ? INT_MAX : layout_pixels <= 0 ? 0 : int(layout_pixels);
  if (format.ellipsis) {
    // Cut at a character; a single line, since an ellipsized paragraph never wraps.
    pango_layout_set_width(impl->layout, layout_units);
    pango_layout_set_ellipsize(impl->layout, PANGO_ELLIPSIZE_END);
  } else {
    pango_layout_set_width(impl->layout, -1);  // never wrap; the alignment is applied below
  }
  // Pango always lays out flush left; the real alignment is the offset computed next.
  pango_layout_set_alignment(impl->layout, PANGO_ALIGN_LEFT);

  // Align within the layout width ourselves, to a whole pixel, so that glyphs stay on the pixel grid.
  PangoRectangle logical{};
  pango_layout_get_extents(impl->layout, nullptr, &logical);
  // Negative when the text is wider than the layout width, in which case trailing and centred text
  // start to the left of zero.
  const int free_space = layout_units - logical.width;
  switch (format.align) {
    case TextAlign::leading:
      impl->offset = 0;
      break;
    case TextAlign::trailing:
      impl->offset = free_space;
      break;
    case TextAlign::centre:
      // A 100 px layout (102400 units) holding 60 px of text (61440) leaves 40960, so the offset
      // is 20480 units, or 20 px.
      impl->offset = free_space / 2;
      break;
  }
  // Ellipsized text is cut to the layout width, so it always starts at the left edge.
  if (format.ellipsis) impl->offset = 0;
  // Rounds to a whole pixel and back to units: 10752 units is 10.5 px, which becomes 11 px, or
  // 11264 units.
  impl->offset = static_cast<int>(std::lround(pixels(impl->offset))) * PANGO_SCALE;

  out.impl_ = std::move(impl);
  return k_ok;
}

// True for a default-built layout, and for one whose create has not succeeded.
bool TextLayout::empty() const { return impl_ == nullptr; }

const std::string& TextLayout::text() const {
  // Static fallbacks keep the returned references valid when there is no impl.
  static const std::string none;
  return impl_ ? impl_->text : none;
}

const TextFormat& TextLayout::format() const {
  static const TextFormat none;
  return impl_ ? impl_->format : none;
}

double TextLayout::layout_width() const { return impl_ ? impl_->width : 0.0; }
double TextLayout::scale() const { return impl_ ? impl_->scale : 1.0; }

// Measures to the x of the end of the last non-blank byte on the only line, so trailing blanks do
// not count.
double TextLayout::width() const {
  if (!impl_) return 0.0;
  // The x where trailing whitespace starts; the ellipsized case measures what is shown.
  if (pango_layout_is_ellipsized(impl_->layout)) return width_with_trailing_whitespace();
  std::size_t end = impl_->text.size();
  while (end > 0 && is_blank(static_cast<unsigned char>(impl_->text[end - 1]))) --end;
  // Text that is empty or all blank has width 0.
  if (end == 0) return 0.0;
  PangoLayoutLine* line = pango_layout_get_line_readonly(impl_->layout, 0);
  int x = 0;
  pango_layout_line_index_to_x(line, static_cast<int>(end), FALSE, &x);
  // Pango units to pixels, then divided by the scale to get DIPs.
  return pixels(x) / impl_->scale;
}

double TextLayout::width_with_trailing_whitespace() const {
  if (!impl_) return 0.0;
  PangoRectangle logical{};
  pango_layout_get_extents(impl_->layout, nullptr, &logical);
  return pixels(logical.width) / impl_->scale;
}

double TextLayout::left() const {
  if (!impl_) return 0.0;
  PangoRectangle logical{};
  pango_layout_get_extents(impl_->layout, nullptr, &logical);
  // Includes the alignment offset, so this is where the ink box starts relative to the `x` given
  // to draw.
  return pixels(impl_->offset + logical.x) / impl_->scale;
}

double TextLayout::height() const {
  if (!impl_) return 0.0;
  PangoRectangle logical{};
  pango_layout_get_extents(impl_->layout, nullptr, &logical);
  return pixels(logical.height) / impl_->scale;
}

// The distance from the top of the layout to the first line's baseline, in DIPs.
double TextLayout::baseline() const {
  if (!impl_) return 0.0;
  return pixels(pango_layout_get_baseline(impl_->layout)) / impl_->scale;
}

// Compares the width without trailing blanks, so a trailing space never makes text fail to fit.
bool TextLayout::fits(double available) const { return width() <= available; }

// The box, in DIPs relative to draw's origin, around characters [first, first + count). Its top
// and bottom are those of the whole layout.
TextBox TextLayout::range_box(TextRange range) const {
  if (!impl_) return {};
  PangoRectangle logical{};
  pango_layout_get_extents(impl_->layout, nullptr, &logical);
  PangoLayoutLine* line = pango_layout_get_line_readonly(impl_->layout, 0);
  const int begin = impl_->byte_index(range.first);
  const int end = impl_->byte_index(range.first + range.count);
  int left = 0;
  int right = 0;
  // An empty or inverted range gives a zero-width box at the caret position of `begin`.
  if (end <= begin) {
    pango_layout_line_index_to_x(line, begin, FALSE, &left);
    right = left;
  } else {
    int* ranges = nullptr;
    int count = 0;
    // Pango may give several start/end pairs for one range. The box spans from the smallest start
    // to the largest end.
    pango_layout_line_get_x_ranges(line, begin, end, &ranges, &count);
    left = INT_MAX;
    right = INT_MIN;
    for (int i = 0; i < count; ++i) {
      left = std::min(left, ranges[2 * i]);
      right = std::max(right, ranges[2 * i + 1]);
    }
    g_free(ranges);
    // With no ranges, both edges fall back to 0, ignoring the INT_MAX and INT_MIN starting values.
    if (count == 0) left = right = 0;
  }
  const double s = impl_->scale;
  return {pixels(impl_->offset + left) / s, pixels(logical.y) / s, pixels(impl_->offset + right) / s,
          pixels(logical.y + logical.height) / s};
}

void TextLayout::set_underlines(std::span<const TextRange> ranges) {
  if (!impl_) return;
  // Replaces any earlier underlines, and has no effect on an empty layout.
  impl_->underlines.assign(ranges.begin(), ranges.end());
  impl_->apply_attributes();
}

void TextLayout::draw(cairo_t* cr, double x, double y, const Rgba& colour) const {
  if (!impl_) return;
  cairo_save(cr);
  cairo_translate(cr, x, y);
  // The layout is built in pixels, so scaling down by `scale` makes one layout pixel one device
  // pixel at DIP size.
  cairo_scale(cr, 1.0 / impl_->scale, 1.0 / impl_->scale);  // the layout is made in pixels
  cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, colour.alpha);
  // The path is cleared before the move so drawing starts at the offset point. It is cleared again
  // after because cairo_restore does not restore the path.
  cairo_new_path(cr);
  cairo_move_to(cr, pixels(impl_->offset), 0.0);
  pango_cairo_show_layout(cr, impl_->layout);
  cairo_new_path(cr);
  cairo_restore(cr);
}

}  // namespace vx::ui
