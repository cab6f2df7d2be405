#include "ui/render/text.h"

namespace vx::ui {

struct FontSystem::Impl {};
struct TextLayout::Impl {};

HResult FontSystem::create(bool, std::unique_ptr<FontSystem>&, const std::filesystem::path&) { return k_fail; }
FontSystem::FontSystem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FontSystem::~FontSystem() = default;
bool FontSystem::black_exact() const { return false; }
bool FontSystem::emulates_black() const { return true; }
TextFormat FontSystem::format(TextRole) const { return {}; }
std::string FontSystem::face_file(const std::string&, int) const { return {}; }

TextLayout::TextLayout() = default;
TextLayout::~TextLayout() = default;
TextLayout::TextLayout(TextLayout&&) noexcept = default;
TextLayout& TextLayout::operator=(TextLayout&&) noexcept = default;
HResult TextLayout::create(const FontSystem&, const TextFormat&, std::string_view, double, double, TextLayout&) {
  return k_fail;
}
bool TextLayout::empty() const { return true; }
const std::string& TextLayout::text() const {
  static const std::string none;
  return none;
}
const TextFormat& TextLayout::format() const {
  static const TextFormat none;
  return none;
}
double TextLayout::layout_width() const { return 0; }
double TextLayout::scale() const { return 1; }
double TextLayout::width() const { return 0; }
double TextLayout::width_with_trailing_whitespace() const { return 0; }
double TextLayout::left() const { return 0; }
double TextLayout::height() const { return 0; }
double TextLayout::baseline() const { return 0; }
bool TextLayout::fits(double available) const { return width() <= available; }
TextBox TextLayout::range_box(TextRange) const { return {}; }
void TextLayout::set_underlines(std::span<const TextRange>) {}
void TextLayout::draw(cairo_t*, double, double, const Rgba&) const {}

}  // namespace vx::ui
