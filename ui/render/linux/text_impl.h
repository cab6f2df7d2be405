// The Pango and fontconfig objects behind FontSystem and TextLayout, shared by the text and outline code.
#pragma once

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <string>
#include <vector>

#include "ui/render/text.h"

namespace vx::ui {

struct FontSystem::Impl {
  FcConfig* config = nullptr;
  PangoFontMap* font_map = nullptr;
  PangoContext* context = nullptr;
  bool black_exact = false;
  bool emulate_black = false;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();
};

struct TextLayout::Impl {
  PangoLayout* layout = nullptr;  // in pixels: Pango units are 1/PANGO_SCALE of a pixel
  std::string text;
  TextFormat format;
  double width = 0.0;             // DIPs
  double scale = 1.0;             // pixels per DIP
  int offset = 0;                 // alignment offset of the text within the layout width, Pango units
  std::vector<int> char_to_byte;  // byte index of each character, and the text's size at the end
  std::vector<TextRange> underlines;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  void apply_attributes();
  [[nodiscard]] int byte_index(std::size_t character) const;
};

}  // namespace vx::ui
