// Renderer: draws the launcher window's picture. The static layer (background photograph, darkening bands,
// frosted panel, soft shadows behind the title texts) is composed once per scale on the CPU into a scene buffer;
// each frame copies that buffer 1:1 and paints the live content on top with Cairo and cached text layouts.
// Coordinates are device-independent pixels (DIPs) of the fixed 1040 x 504 window; a scale s maps them to pixels.
//
// Single-threaded: one renderer belongs to the window's thread (or to the screenshot run).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/render/error.h"
#include "ui/render/glyph_outline.h"
#include "ui/render/image.h"
#include "ui/render/text.h"
#include "ui/view_model.h"

namespace vx::ui {

inline constexpr double k_window_width_dips = 1040.0;
inline constexpr double k_window_height_dips = 504.0;

// Hit targets of the window, with the numbers used by the screenshot's hover option.
enum class HitTarget : std::uint32_t {
  none = 0,
  settings = 1,
  minimize = 2,
  close = 3,
  primary = 4,
  repair = 5,
  folder = 6
};

// A rectangle in DIPs; contains [left, right) x [top, bottom).
struct RectF {
  double left = 0.0;
  double top = 0.0;
  double right = 0.0;
  double bottom = 0.0;

  [[nodiscard]] bool contains(double x, double y) const { return x >= left && x < right && y >= top && y < bottom; }
  friend bool operator==(const RectF&, const RectF&) = default;
};

// What one frame shows besides the view model (from the window's animations).
struct PaintState {
  float progress = 0.0F;
  Rgba button_color;
  float settings_level = 0.0F;
  float minimize_level = 0.0F;
  float close_level = 0.0F;
  HitTarget hover = HitTarget::none;
  bool draw_border = false;  // no compositor draws the window's frame
};

// Where the renderer's art comes from. By default the resources embedded in the executable; a test may hand in
// its own background picture and font folder.
struct RendererSources {
  std::optional<Image> background;  // replaces resource 101 (any size; scaled to the scene size)
  std::optional<Image> logo;        // replaces resource 103
  bool embedded_accent = true;      // read the accent colour from resource 102
  std::filesystem::path font_folder = FontSystem::k_inter_folder;
};

// The opaque colour 0xRRGGBB; the button's hovered and pressed colours.
Rgba colour_from_rgb(std::uint32_t rgb);
inline constexpr std::uint32_t k_button_hovered_rgb = 0xFF8540;  // (255, 133, 64)
inline constexpr std::uint32_t k_button_pressed_rgb = 0xE85A0C;  // (232, 90, 12)

// The scene size in pixels at scale s: round(1040 s) x round(504 s).
int scene_width(double s);
int scene_height(double s);

class Renderer {
 public:
  explicit Renderer(RendererSources sources = {});
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Loads the art and the accent colour, the fonts and text formats, and lays out the links (and their hit
  // rectangles). With `emulate_black` (or without the black face) the logo is drawn as thickened bold outlines.
  // On failure the renderer cannot paint.
  HResult init_resources(bool emulate_black);

  // Makes the scene buffer for scale `s` (and ordered dithering for displays of 16 bits or less) current: no work
  // when it already is, a swap when it is the previous buffer, else the previous buffer is recomposed. A failed
  // composition leaves no current buffer; the caller may go on and try again. A scale that is not a positive
  // number is refused with k_invalid_data and changes nothing.
  HResult set_scale(double s, bool dither);

  // Composes the current buffer for (s, dither): background, panel, bands, shadows, dithering. Advances the
  // generation.
  HResult composeScene(double s, bool dither);

  // Paints one frame into `target`, which must have the current scene's size (k_invalid_data otherwise); k_fail
  // without resources or a current scene.
  HResult paint(Image& target, const ViewModel& view, const PaintState& state);

  // Drops what belongs to one drawing target (the logo picture made for it); the next paint makes it again.
  void release_target_resources();

  // "Repair files" and "Change folder" in DIPs, each grown by 2 on every side.
  [[nodiscard]] const std::array<RectF, 2>& link_rects() const { return link_rects_; }

  // The hit target at (x, y) DIPs for a frame showing `view`.
  [[nodiscard]] HitTarget hit_test(double x, double y, const ViewModel& view) const;

  [[nodiscard]] double scale() const { return current_.scale; }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] const Image& scene() const { return current_.pixels; }
  [[nodiscard]] Rgba accent() const { return accent_; }

  // The text layout of a role as last painted; for tests that compare drawn pixels with measured boxes.
  enum class Slot {
    caption_title,
    logo_first,
    logo_second,
    server_line,
    status_line,
    percentage,
    detail_2,
    button_label,
    links
  };
  [[nodiscard]] const TextLayout* layout(Slot slot) const;
  // Where the status line was last painted: its top in DIPs.
  [[nodiscard]] double status_top() const { return status_top_; }

 private:
  struct SceneBuffer {
    Image pixels;
    double scale = 0.0;
    bool dither = false;
    bool valid = false;
  };
  struct LayoutSlot {
    std::string text;
    TextRole role = TextRole::caption_title;
    double width = 0.0;
    double scale = 0.0;
    bool built = false;
    TextLayout layout;
  };
  struct StatusChoice {
    std::string text;
    double width = 0.0;
    double scale = 0.0;
    TextRole role = TextRole::status_16;
    bool valid = false;
  };
  struct LogoOutline {
    PathPtr path;
    double x = 0.0;
    double y = 0.0;
  };

  HResult layout_for(Slot slot, TextRole role, const std::string& text, double width, double s, TextLayout*& out);
  HResult update_links(double s);
  HResult choose_status_role(const std::string& text, double available, double s, TextRole& out);
  HResult draw_caption(cairo_t* cr, double s);
  HResult draw_logo(cairo_t* cr, double s);
  HResult draw_server_line(cairo_t* cr, double s);
  HResult build_logo_outlines(double s);
  HResult cast_shadow(Image& scene, double s, const RectF& area, double sigma, double drop, double opacity,
                      HResult (Renderer::*caster)(cairo_t*, double));
  void draw_icons(cairo_t* cr, const PaintState& state, double s) const;
  HResult draw_live_content(cairo_t* cr, const ViewModel& view, const PaintState& state, double s);
  void draw_logo_image(cairo_t* cr);
  [[nodiscard]] RectF logo_image_rect() const;

  RendererSources sources_;
  std::unique_ptr<FontSystem> fonts_;
  Image background_;
  std::optional<Image> logo_;
  SurfacePtr logo_surface_;
  Rgba accent_;
  bool emulate_black_ = false;

  SceneBuffer current_;
  SceneBuffer previous_;
  std::uint64_t generation_ = 0;

  std::array<LayoutSlot, 9> slots_;
  StatusChoice status_choice_;
  double status_top_ = 0.0;
  double status_a_scale_ = 0.0;
  double status_a_baseline_ = 0.0;
  std::array<RectF, 2> link_rects_{};

  double logo_outline_scale_ = 0.0;
  bool logo_outline_failed_ = false;
  std::vector<LogoOutline> logo_outlines_;
};

}  // namespace vx::ui
