// Fonts and text: the program's own set of Inter faces, the text formats of the window's roles and laid-out
// texts measured and drawn at a scale (pixels per device-independent pixel, "DIP").
//
// The fonts come only from four fixed files, through a fontconfig configuration of the program's own with no
// system or user configuration, and are rendered with fixed options (grayscale antialiasing, no hinting of the
// outlines, advances rounded to whole pixels), so fonts installed on the machine never change a pixel. A layout
// is made in pixels at its scale: its advances and line metrics are whole pixels, reported here in DIPs.
// Everything here is single-threaded: one FontSystem and its layouts belong to one thread.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ui/render/error.h"

namespace vx::ui {

enum class FontWeight { regular = 400, semibold = 600, bold = 700, black = 900 };

enum class TextAlign { leading, trailing, centre };

// Font, size in DIPs and alignment within the layout width. Texts never wrap; with `ellipsis` a text wider than
// the layout width is cut at a character and ends in "…".
struct TextFormat {
  FontWeight weight = FontWeight::regular;
  double size = 12.0;
  TextAlign align = TextAlign::leading;
  bool ellipsis = false;

  friend bool operator==(const TextFormat&, const TextFormat&) = default;
};

enum class TextRole {
  caption_title,  // semibold 12
  logo,           // black 34 (bold when the black weight is emulated)
  server_line,    // semibold 11
  percentage,     // bold 16, trailing
  detail_2,       // regular 12
  button_label,   // bold 15, centred
  links,          // regular 12
  status_16,      // semibold 16; the status line shrinks through the next four
  status_15,
  status_14,
  status_13,
  status_12,  // semibold 12, cut with an ellipsis
};

// A colour, channels 0..1, not premultiplied.
struct Rgba {
  double red = 0.0;
  double green = 0.0;
  double blue = 0.0;
  double alpha = 1.0;
};

// A rectangle in DIPs.
struct TextBox {
  double left = 0.0;
  double top = 0.0;
  double right = 0.0;
  double bottom = 0.0;
};

// A range of characters (Unicode code points, which for the window's texts are also UTF-16 units).
struct TextRange {
  std::size_t first = 0;
  std::size_t count = 0;
};

class FontSystem {
 public:
  static constexpr const char* k_inter_folder = "/usr/share/fonts/opentype/inter";

  // Loads Inter-Regular, -SemiBold, -Bold and -Black (.otf) from `folder` into a configuration of the program's
  // own. The first three are required (k_invalid_data when one is missing or unreadable); without Inter-Black,
  // or when `emulate_black` is asked, the black weight is emulated: the logo format uses the bold face and the
  // caller draws it as thickened outlines.
  static HResult create(bool emulate_black, std::unique_ptr<FontSystem>& out,
                        const std::filesystem::path& folder = k_inter_folder);
  ~FontSystem();
  FontSystem(const FontSystem&) = delete;
  FontSystem& operator=(const FontSystem&) = delete;

  [[nodiscard]] bool black_exact() const;     // Inter-Black was loaded
  [[nodiscard]] bool emulates_black() const;  // asked for, or Inter-Black is missing
  [[nodiscard]] TextFormat format(TextRole role) const;

  // The file of the face that a request for `family` at `weight` resolves to (always one of the loaded files,
  // whatever the family); empty when nothing matches.
  [[nodiscard]] std::string face_file(const std::string& family, int weight) const;

  struct Impl;
  [[nodiscard]] const Impl& impl() const { return *impl_; }

 private:
  explicit FontSystem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One laid-out line of text. Coordinates are DIPs from the layout's origin (its top-left corner); the text is
// placed in the layout width by the format's alignment, and may overflow it (no wrapping).
class TextLayout {
 public:
  TextLayout();
  ~TextLayout();
  TextLayout(TextLayout&&) noexcept;
  TextLayout& operator=(TextLayout&&) noexcept;

  // Lays out UTF-8 `text` in `format` within `width` DIPs at `scale` pixels per DIP (values below 1 count as 1).
  // k_invalid_data for text that is not UTF-8, k_fail when the layout cannot be made.
  static HResult create(const FontSystem& fonts, const TextFormat& format, std::string_view text, double width,
                        double scale, TextLayout& out);

  [[nodiscard]] bool empty() const;  // default-constructed or moved from
  [[nodiscard]] const std::string& text() const;
  [[nodiscard]] const TextFormat& format() const;
  [[nodiscard]] double layout_width() const;
  [[nodiscard]] double scale() const;

  // Horizontal extent of the text without trailing whitespace, and with it; left edge of the text (from the
  // alignment); line height; the first baseline below the top.
  [[nodiscard]] double width() const;
  [[nodiscard]] double width_with_trailing_whitespace() const;
  [[nodiscard]] double left() const;
  [[nodiscard]] double height() const;
  [[nodiscard]] double baseline() const;

  // Whether the text (without trailing whitespace) is at most `available` DIPs wide.
  [[nodiscard]] bool fits(double available) const;

  // The box of a character range: its horizontal extent on the line and the line's full height. An empty or
  // out-of-range range gives an empty box at the nearest position.
  [[nodiscard]] TextBox range_box(TextRange range) const;

  // Underlines exactly these ranges from now on (an empty span removes all underlines); the measures do not
  // change.
  void set_underlines(std::span<const TextRange> ranges);

  // Draws the text with its origin at (x, y) DIPs in `colour`. The context's transform must map DIPs to pixels
  // (scale by `scale()`, plus any whole-pixel translation); its transform and source are left as they were, its
  // current path is cleared.
  void draw(cairo_t* cr, double x, double y, const Rgba& colour) const;

  struct Impl;
  [[nodiscard]] const Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::ui
