/*
 * Composes a static scene per scale on the CPU, then paints each frame's live content with Cairo
 * over a copy of it. init_resources loads the background, accent, logo and fonts, and must run
 * before set_scale, because composeScene fails without fonts_. set_scale keeps two SceneBuffers
 * and either swaps them or calls composeScene. composeScene blurs and tints the panel, darkens
 * bands, casts soft shadows and optionally dithers. paint copies the current scene into the target
 * and draws the icons, texts, progress bar, button and links on top. Text layouts are cached per
 * Slot by layout_for, and hit_test reads fixed DIP rectangles plus link_rects_ from update_links.
 */
#include "ui/scene/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

#include "ui/render/resources.h"
#include "ui/scene/pixel_ops.h"

namespace vx::ui {
namespace {

constexpr const char* k_caption_title = "Vexaworks Launcher";
constexpr const char* k_logo_first = "VEXA";
constexpr const char* k_logo_second = "WORKS";
constexpr const char* k_server_line = "IRONVALE  PRIVATE SERVER";
constexpr const char* k_links = "Repair files  \u00B7  Change folder";
// Ranges are (start, length) into k_links: with the middle dot counted as one character, "Repair
// files" is 0..12 and "Change folder" starts at 12 + 2 + 1 + 2 = 17 with length 13.
constexpr TextRange k_repair_range{0, 12};
constexpr TextRange k_folder_range{17, 13};

// A width far beyond the 1040-DIP window, used for single texts that have no width of their own.
constexpr double k_layout_width = 2000.0;
// Width given to the layouts that choose_status_role only measures.
constexpr double k_status_measure_width = 4000.0;
// The progress track in DIPs: 772 wide, 6 tall.
constexpr double k_progress_left = 28.0;
constexpr double k_progress_right = 800.0;
constexpr double k_progress_top = 437.0;
constexpr double k_progress_bottom = 443.0;
// The button label is moved vertically so that its baseline lands here.
constexpr double k_button_label_baseline = 429.25;

constexpr Rgba k_white{1.0, 1.0, 1.0, 1.0};
Rgba white(double alpha) { return {1.0, 1.0, 1.0, alpha}; }
Rgba rgb(int r, int g, int b, double alpha = 1.0) { return {r / 255.0, g / 255.0, b / 255.0, alpha}; }

void set_colour(cairo_t* cr, const Rgba& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// A rectangle with elliptical corners of radii (rx, ry), each limited to half the rectangle's side.
void rounded_rectangle(cairo_t* cr, double left, double top, double right, double bottom, double rx, double ry) {
  // Clamping keeps opposite corners from overlapping. For example, a progress fill 4 DIPs wide
  // gets rx = 2 even when 3 is asked.
  rx = std::min(rx, (right - left) / 2.0);
  ry = std::min(ry, (bottom - top) / 2.0);
  // A zero or negative radius falls back to a square-cornered rectangle.
  if (rx <= 0.0 || ry <= 0.0) {
    cairo_rectangle(cr, left, top, right - left, bottom - top);
    return;
  }
  constexpr double pi = std::numbers::pi;
  // The path is kept in device space, so a unit arc added under scale(rx, ry) stays elliptical;
  // save/restore undoes only the transform.
  auto corner = [&](double cx, double cy, double from, double to) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0.0, 0.0, 1.0, from, to);
    cairo_restore(cr);
  };
  // A new sub-path keeps the first arc from being joined by a line to an earlier current point.
  // Each later arc is joined to the one before by a straight side.
  cairo_new_sub_path(cr);
  corner(right - rx, top + ry, -pi / 2.0, 0.0);
  corner(right - rx, bottom - ry, 0.0, pi / 2.0);
  corner(left + rx, bottom - ry, pi / 2.0, pi);
  corner(left + rx, top + ry, pi, 3.0 * pi / 2.0);
  cairo_close_path(cr);
}

void fill_rounded(cairo_t* cr, const RectF& r, double rx, double ry, const Rgba& colour) {
  rounded_rectangle(cr, r.left, r.top, r.right, r.bottom, rx, ry);
  set_colour(cr, colour);
  cairo_fill(cr);
}

// The settings gear centred on (cx, cy): eight teeth centred at 22.5 + 45 k degrees clockwise from straight up,
// each rising from radius 3.85 at +-15 degrees to radius 5 at +-9 degrees with an arc of radius 5 on top, the gaps
// arcs of radius 3.85; and a circle of radius 1.8.
void gear_path(cairo_t* cr, double cx, double cy) {
  constexpr double pi = std::numbers::pi;
  // Clockwise from up on a screen whose y grows downward is Cairo's angle minus 90 degrees.
  auto angle = [](double degrees) { return (degrees - 90.0) * pi / 180.0; };
  auto point = [&](double degrees, double radius, bool move) {
    const double a = angle(degrees);
    const double x = cx + radius * std::cos(a);
    const double y = cy + radius * std::sin(a);
    if (move) {
      cairo_move_to(cr, x, y);
    } else {
      cairo_line_to(cr, x, y);
    }
  };
  constexpr double inner = 3.85;
  constexpr double outer = 5.0;
  // Each tooth is traced as follows: a line from the inner radius at centre-15 up to the outer
  // radius at centre-9, an arc over the top to centre+9, and a line down to centre+15. An inner
  // arc then reaches centre+30, which is the next tooth's centre-15. For k = 0 the angles are 7.5,
  // 13.5, 31.5, 37.5, then 52.5. Only the very first point is a move.
  for (int k = 0; k < 8; ++k) {
    const double centre = 22.5 + 45.0 * k;
    point(centre - 15.0, inner, k == 0);
    point(centre - 9.0, outer, false);
    cairo_arc(cr, cx, cy, outer, angle(centre - 9.0), angle(centre + 9.0));
    point(centre + 15.0, inner, false);
    cairo_arc(cr, cx, cy, inner, angle(centre + 15.0), angle(centre + 45.0 - 15.0));
  }
  cairo_close_path(cr);
  // The hub is a separate closed sub-path made from two half arcs. draw_icons strokes rather than
  // fills this path, so the hub shows as a ring.
  cairo_new_sub_path(cr);
  cairo_arc(cr, cx, cy, 1.8, angle(0.0), angle(180.0));
  cairo_arc(cr, cx, cy, 1.8, angle(180.0), angle(360.0));
  cairo_close_path(cr);
}

// " · " becomes "  ·  " so that the separators of the status and detail lines breathe.
std::string widen_separators(const std::string& text) {
  static const std::string narrow = " \u00B7 ";
  static const std::string wide = "  \u00B7  ";
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(narrow, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out += wide;
    from = at + narrow.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Turns the context's sticky error state into an HResult: out of memory maps to its own code, and
// every other error maps to k_fail.
HResult context_status(cairo_t* cr) {
  const cairo_status_t status = cairo_status(cr);
  if (status == CAIRO_STATUS_SUCCESS) return k_ok;
  return status == CAIRO_STATUS_NO_MEMORY ? k_out_of_memory : k_fail;
}

BgraView view_of(Image& image) {
  // The stride in pixels is taken as the width, so the view addresses the right rows only for an
  // Image whose rows are packed with no gap.
  return {reinterpret_cast<std::uint32_t*>(image.pixels.data()), image.width, image.height, image.width};
}

}  // namespace

Rgba colour_from_rgb(std::uint32_t value) {
  // Bits above the low 24 are ignored, and the alpha is always 1. For example, 0xFF8540 gives
  // (255, 133, 64) / 255.
  return rgb(static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
             static_cast<int>(value & 0xFF));
}

// Example: s = 1.25 gives round(1300) x round(630), i.e. 1300 x 630 pixels.
int scene_width(double s) { return static_cast<int>(std::lround(k_window_width_dips * s)); }
int scene_height(double s) { return static_cast<int>(std::lround(k_window_height_dips * s)); }

Renderer::Renderer(RendererSources sources)
    : sources_(std::move(sources)), accent_(colour_from_rgb(k_default_accent)) {}

Renderer::~Renderer() = default;

// The background is required: if it fails to load or decode, or comes out empty, the call fails
// before the fonts are made. A missing accent resource leaves the current accent. A logo handed in
// but empty means no logo, with no fallback to the resource.
HResult Renderer::init_resources(bool emulate_black) {
  if (sources_.background) {
    background_ = *sources_.background;
  } else {
    std::string bytes;
    if (const HResult hr = load_resource(k_resource_background, bytes); failed(hr)) return hr;
    if (const HResult hr =
            decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, background_);
        failed(hr)) {
      return hr;
    }
  }
  if (background_.empty()) return k_invalid_data;

  if (sources_.embedded_accent) {
    std::string text;
    if (!failed(load_resource(k_resource_accent, text))) accent_ = colour_from_rgb(parse_accent_colour(text));
  }

  // A logo picture that is missing or does not decode is simply left out.
  logo_.reset();
  if (sources_.logo) {
    if (!sources_.logo->empty()) logo_ = *sources_.logo;
  } else {
    std::string bytes;
    Image decoded;
    if (!failed(load_resource(k_resource_logo, bytes)) &&
        !failed(decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, decoded)) &&
        !decoded.empty()) {
      logo_ = std::move(decoded);
    }
  }

  // emulate_black_ is taken from the font system, so it can be true even when the argument is
  // false.
  if (const HResult hr = FontSystem::create(emulate_black, fonts_, sources_.font_folder); failed(hr)) return hr;
  emulate_black_ = fonts_->emulates_black();
  // Every cached layout and logo outline depends on the fonts, so all of them are invalidated.
  for (LayoutSlot& slot : slots_) slot.built = false;
  logo_outlines_.clear();
  logo_outline_scale_ = 0.0;
  // The links are laid out at scale 1 so that hit_test has rectangles before any scale is set.
  return update_links(1.0);
}

HResult Renderer::update_links(double s) {
  TextLayout* links = nullptr;
  if (const HResult hr = layout_for(Slot::links, TextRole::links, k_links, k_layout_width, s, links); failed(hr)) {
    return hr;
  }
  const TextRange ranges[2] = {k_repair_range, k_folder_range};
  for (int i = 0; i < 2; ++i) {
    const TextBox box = links->range_box(ranges[i]);
    // The range boxes are offset by (838, 462), the origin at which draw_live_content draws the
    // links. For example, a box starting at 0 gives a left edge of 836.
    link_rects_[i] = {838.0 + box.left - 2.0, 462.0 + box.top - 2.0, 838.0 + box.right + 2.0, 462.0 + box.bottom + 2.0};
  }
  return k_ok;
}

// The cache is keyed on text, role, width and scale, and any difference rebuilds the layout in
// place. built is cleared first, so a failed create leaves the slot unbuilt and layout(slot)
// returns nullptr.
HResult Renderer::layout_for(Slot slot, TextRole role, const std::string& text, double width, double s,
                             TextLayout*& out) {
  LayoutSlot& entry = slots_[static_cast<std::size_t>(slot)];
  if (!entry.built || entry.text != text || entry.role != role || entry.width != width || entry.scale != s) {
    entry.built = false;
    if (const HResult hr = TextLayout::create(*fonts_, fonts_->format(role), text, width, s, entry.layout);
        failed(hr)) {
      return hr;
    }
    entry.text = text;
    entry.role = role;
    entry.width = width;
    entry.scale = s;
    entry.built = true;
  }
  out = &entry.layout;
  return k_ok;
}

const TextLayout* Renderer::layout(Slot slot) const {
  const LayoutSlot& entry = slots_[static_cast<std::size_t>(slot)];
  return entry.built ? &entry.layout : nullptr;
}

HResult Renderer::set_scale(double s, bool dither) {
  // A scale that gives no picture changes nothing.
  if (!std::isfinite(s) || s <= 0.0) return k_invalid_data;
  // The current buffer already matches, so there is nothing to do.
  if (current_.valid && current_.scale == s && current_.dither == dither) return k_ok;
  // After the swap, the old current buffer is kept as previous_. Going 1.0 then 1.5 then 1.0
  // therefore makes the last step a swap only.
  std::swap(current_, previous_);
  if (current_.valid && current_.scale == s && current_.dither == dither) {
    ++generation_;
  } else if (const HResult hr = composeScene(s, dither); failed(hr)) {
    return hr;
  }
  // The link rectangles follow the new scale.
  return update_links(s);
}

HResult Renderer::composeScene(double s, bool dither) {
  // Cleared first, so every early return leaves no usable scene.
  current_.valid = false;
  if (!fonts_) return k_fail;
  if (!std::isfinite(s) || s <= 0.0) return k_invalid_data;
  const int width = scene_width(s);
  const int height = scene_height(s);
  Image& scene = current_.pixels;
  if (const HResult hr = allocate_image(width, height, scene); failed(hr)) return hr;

  // The background over opaque black: its colours as they are, alpha 255.
  const Image* source = &background_;
  Image scaled;
  if (background_.width != width || background_.height != height) {
    if (const HResult hr = scale_image(background_, width, height, scaled); failed(hr)) return hr;
    source = &scaled;
  }
  std::memcpy(scene.pixels.data(), source->pixels.data(), scene.pixels.size());
  const BgraView view = view_of(scene);
  for (int y = 0; y < height; ++y) {
    std::uint32_t* row = view.row(y);
    // Forces alpha to 255 so the whole scene is opaque, whatever the background picture carries.
    for (int x = 0; x < width; ++x) row[x] |= 0xFF000000U;
  }

  // At s = 1, the panel starts at row 372. Its light edge is max(1, round(s)) rows high, e.g. 2
  // rows at s = 1.5 and 1 row at s = 0.4.
  const int panel_top = static_cast<int>(std::lround(372.0 * s));
  if (panel_top < height) {
    // The blurred area begins at the panel's first row, so rows above the panel are not sampled;
    // the edge row repeats instead.
    gaussian_blur({scene.row(panel_top), width, height - panel_top, scene.stride(), 4}, 14.0 * s);
    tint_panel_rows(view, panel_top, height);
    light_edge_rows(view, panel_top, panel_top + std::max(1, static_cast<int>(std::lround(s))));
  }
  darken_top_band(view, s);
  darken_panel_band(view, s, panel_top);

  // Each shadow renders its caster offscreen, so paint must draw the same content again over the
  // shadow. The arguments are the DIP area, the blur sigma, the drop in DIPs and the opacity.
  if (const HResult hr = cast_shadow(scene, s, {0, 0, 420, 52}, 3.0, 1.0, 0.70, &Renderer::draw_caption); failed(hr)) {
    return hr;
  }
  // With a picture, the area reaches 24 DIPs beyond the image rectangle so the blur has room;
  // without one, it is a fixed box around the text logo.
  const RectF logo_area =
      logo_ ? RectF{0, logo_image_rect().top - 24, logo_image_rect().right + 24, logo_image_rect().bottom + 24}
            : RectF{0, 18, 640, 150};
  if (const HResult hr = cast_shadow(scene, s, logo_area, 6.0, 1.0, 0.66, &Renderer::draw_logo); failed(hr)) {
    return hr;
  }
  if (!logo_) {
    if (const HResult hr = cast_shadow(scene, s, {0, 74, 560, 136}, 4.0, 1.0, 0.65, &Renderer::draw_server_line);
        failed(hr)) {
      return hr;
    }
  }

  if (dither) {
    // Dithering covers the same rows as the darkening bands. At s = 1 these are rows 0..70 and
    // 300..504. The max keeps the second range from starting inside the first.
    const int top_rows = std::min(static_cast<int>(std::ceil(70.0 * s)), height);
    dither_rows(view, 0, top_rows);
    dither_rows(view, std::max(top_rows, std::min(static_cast<int>(std::trunc(300.0 * s)), height)), height);
  }

  current_.scale = s;
  current_.dither = dither;
  // The scene is marked valid only after every step has succeeded.
  current_.valid = true;
  ++generation_;
  return k_ok;
}

HResult Renderer::cast_shadow(Image& scene, double s, const RectF& area, double sigma, double drop, double opacity,
                              HResult (Renderer::*caster)(cairo_t*, double)) {
  // The DIP area is turned into a pixel box, rounded outward and clipped to the scene. For
  // example, the caption area at s = 1.5 becomes 0..630 x 0..78. An empty box casts nothing.
  const int left = std::max(0, static_cast<int>(std::floor(s * area.left)));
  const int top = std::max(0, static_cast<int>(std::floor(s * area.top)));
  const int right = std::min(static_cast<int>(std::ceil(s * area.right)), scene.width);
  const int bottom = std::min(static_cast<int>(std::ceil(s * area.bottom)), scene.height);
  if (right <= left || bottom <= top) return k_ok;

  Image caster_image;
  if (const HResult hr = allocate_image(right - left, bottom - top, caster_image); failed(hr)) return hr;
  {
    const SurfacePtr surface = image_surface(caster_image);
    const ContextPtr cr(cairo_create(surface.get()));
    // The caster draws in DIPs as in paint, shifted so that the box's corner is the image origin.
    cairo_translate(cr.get(), -left, -top);
    cairo_scale(cr.get(), s, s);
    if (const HResult hr = (this->*caster)(cr.get(), s); failed(hr)) return hr;
    if (const HResult hr = context_status(cr.get()); failed(hr)) return hr;
    cairo_surface_flush(surface.get());
  }

  const int mask_width = caster_image.width;
  const int mask_height = caster_image.height;
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(mask_width) * mask_height);
  for (int y = 0; y < mask_height; ++y) {
    const std::uint8_t* row = caster_image.row(y);
    // Byte 3 of each BGRA pixel is the alpha, so the mask is the caster's coverage.
    for (int x = 0; x < mask_width; ++x) mask[static_cast<std::size_t>(y) * mask_width + x] = row[x * 4 + 3];
  }
  gaussian_blur({mask.data(), mask_width, mask_height, mask_width, 1}, sigma * s);
  // The mask is placed down by round(s * drop) pixels, e.g. 2 at s = 1.5 with drop 1. Rows falling
  // below the scene are skipped by apply_shadow.
  apply_shadow(view_of(scene), mask.data(), mask_width, mask_height, mask_width, left,
               top + static_cast<int>(std::lround(s * drop)), opacity);
  return k_ok;
}

// Serves both as a shadow caster during composition and as the per-frame caption drawing.
HResult Renderer::draw_caption(cairo_t* cr, double s) {
  TextLayout* layout = nullptr;
  if (const HResult hr =
          layout_for(Slot::caption_title, TextRole::caption_title, k_caption_title, k_layout_width, s, layout);
      failed(hr)) {
    return hr;
  }
  layout->draw(cr, 16.0, 11.0, white(0.9));
  return k_ok;
}

HResult Renderer::draw_server_line(cairo_t* cr, double s) {
  TextLayout* layout = nullptr;
  if (const HResult hr = layout_for(Slot::server_line, TextRole::server_line, k_server_line, k_layout_width, s, layout);
      failed(hr)) {
    return hr;
  }
  layout->draw(cr, 29.0, 92.0, white(0.8));
  return k_ok;
}

RectF Renderer::logo_image_rect() const {
  // Requires logo_ to be set. The picture is shown at half its pixel size, shrunk further but
  // never enlarged to fit 420 x 64 DIPs at (26, 44). For example, 1000 x 200 gives k = min(1,
  // 0.84, 0.64) = 0.64, so the rect is (26, 44, 346, 108).
  const double half_width = logo_->width / 2.0;
  const double half_height = logo_->height / 2.0;
  const double k = std::min({1.0, 420.0 / half_width, 64.0 / half_height});
  return {26.0, 44.0, 26.0 + k * half_width, 44.0 + k * half_height};
}

void Renderer::draw_logo_image(cairo_t* cr) {
  const RectF r = logo_image_rect();
  // The scene's composition draws the picture before any frame has made its surface.
  const SurfacePtr own = logo_surface_ ? SurfacePtr{} : image_surface(*logo_);
  cairo_surface_t* surface = logo_surface_ ? logo_surface_.get() : own.get();
  cairo_save(cr);
  cairo_translate(cr, r.left, r.top);
  // Maps the picture's pixel size onto the rectangle.
  cairo_scale(cr, (r.right - r.left) / logo_->width, (r.bottom - r.top) / logo_->height);
  cairo_set_source_surface(cr, surface, 0.0, 0.0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_rectangle(cr, 0.0, 0.0, logo_->width, logo_->height);
  cairo_fill(cr);
  cairo_restore(cr);
}

HResult Renderer::build_logo_outlines(double s) {
  logo_outlines_.clear();
  // The scale is recorded before any work, so an outline failure at this scale is not retried by
  // draw_logo.
  logo_outline_scale_ = s;
  logo_outline_failed_ = false;
  // A shift of whole device pixels expressed in DIPs. s = 1 gives 1 DIP; s = 2 gives round(1.4) /
  // 2 = 0.5 DIP.
  const double nudge = std::round(0.7 * s) / s;
  double x = 26.0;
  const std::pair<Slot, const char*> words[2] = {{Slot::logo_first, k_logo_first}, {Slot::logo_second, k_logo_second}};
  for (const auto& [slot, word] : words) {
    TextLayout* layout = nullptr;
    if (const HResult hr = layout_for(slot, TextRole::logo, word, k_layout_width, s, layout); failed(hr)) return hr;
    std::vector<GlyphRunOutline> runs;
    // A word that gives other than one glyph run cannot be outlined as one shape: no logo then.
    if (failed(GlyphOutliner::outline(*layout, 1.0, runs)) || runs.size() != 1) {
      logo_outlines_.clear();
      logo_outline_failed_ = true;
      return k_ok;
    }
    GlyphRunOutline& run = runs.front();
    const double c = run.cap_height;
    // The stroke that draw_logo adds is 1.4 wide. b shrinks the cap height by about that much,
    // e.g. c = 40 gives b ≈ 0.966 and a scaled cap of about 38.6.
    const double b = c > 0.0 ? c / (c + 1.4) : 1.0;
    // The outline is scaled by b about its origin and lifted so that the middle of its cap height stays.
    const SurfacePtr scratch_surface(cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1));
    const ContextPtr scratch(cairo_create(scratch_surface.get()));
    cairo_scale(scratch.get(), b, b);
    cairo_append_path(scratch.get(), run.path.get());
    cairo_identity_matrix(scratch.get());
    LogoOutline outline;
    outline.path.reset(cairo_copy_path(scratch.get()));
    outline.x = x + nudge + run.origin_x;
    // (b - 1) c / 2 is negative and moves the outline up, e.g. about -0.68 for c = 40.
    outline.y = 44.0 + run.origin_y + (b - 1.0) * c / 2.0;
    logo_outlines_.push_back(std::move(outline));
    // The gap of 6 DIPs matches the gap between the words in draw_logo's text path.
    x += run.advance + 6.0;
  }
  return k_ok;
}

// The logo is drawn in one of three ways: the picture, the two text layouts in accent and white,
// or the filled and stroked outlines when black is emulated. Outlines are rebuilt only when the
// scale changes.
HResult Renderer::draw_logo(cairo_t* cr, double s) {
  if (logo_) {
    draw_logo_image(cr);
    return k_ok;
  }
  if (!emulate_black_) {
    TextLayout* first = nullptr;
    TextLayout* second = nullptr;
    if (const HResult hr = layout_for(Slot::logo_first, TextRole::logo, k_logo_first, k_layout_width, s, first);
        failed(hr)) {
      return hr;
    }
    if (const HResult hr = layout_for(Slot::logo_second, TextRole::logo, k_logo_second, k_layout_width, s, second);
        failed(hr)) {
      return hr;
    }
    first->draw(cr, 26.0, 44.0, accent_);
    second->draw(cr, 26.0 + first->width_with_trailing_whitespace() + 6.0, 44.0, k_white);
    return k_ok;
  }
  if (logo_outline_scale_ != s) {
    if (const HResult hr = build_logo_outlines(s); failed(hr)) return hr;
  }
  if (logo_outline_failed_) return k_ok;
  for (std::size_t i = 0; i < logo_outlines_.size(); ++i) {
    const LogoOutline& outline = logo_outlines_[i];
    cairo_save(cr);
    cairo_translate(cr, outline.x, outline.y);
    cairo_new_path(cr);
    cairo_append_path(cr, outline.path.get());
    cairo_restore(cr);
    set_colour(cr, i == 0 ? accent_ : k_white);
    // The same path is filled and then stroked 1.4 wide with round joins, in the same colour,
    // which thickens the letters.
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 1.4);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
  }
  return k_ok;
}

void Renderer::draw_icons(cairo_t* cr, const PaintState& state, double s) const {
  const std::pair<RectF, float> cells[2] = {{{920, 0, 960, 36}, state.settings_level},
                                            {{960, 0, 1000, 36}, state.minimize_level}};
  for (const auto& [cell, level] : cells) {
    // A hovered settings or minimize cell gets white at 10% times its level.
    if (level > 0.0F) {
      cairo_rectangle(cr, cell.left, cell.top, cell.right - cell.left, cell.bottom - cell.top);
      set_colour(cr, white(0.1 * level));
      cairo_fill(cr);
    }
  }
  if (state.close_level > 0.0F) {
    cairo_rectangle(cr, 1000, 0, 40, 36);
    set_colour(cr, rgb(232, 17, 35, state.close_level));
    cairo_fill(cr);
  }

  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_miter_limit(cr, 10.0);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  gear_path(cr, 939.5, 18.5);
  set_colour(cr, white(0.86));
  cairo_set_line_width(cr, 0.7);
  cairo_stroke(cr);

  // The minimize bar sits on whole pixels at every scale.
  const double bar_top = std::round(17.5 * s) / s;
  const double bar_height = std::max(std::round(s), 1.0) / s;
  cairo_rectangle(cr, 974.0, bar_top, 11.0, bar_height);
  // The bar reuses the gear's source colour, which is still set.
  cairo_fill(cr);

  cairo_move_to(cr, 1019.5 - 5.0, 18.5 - 5.0);
  cairo_line_to(cr, 1019.5 + 5.0, 18.5 + 5.0);
  cairo_move_to(cr, 1019.5 + 5.0, 18.5 - 5.0);
  cairo_line_to(cr, 1019.5 - 5.0, 18.5 + 5.0);
  // The cross brightens toward full white as the close button's hover level rises to 1.
  set_colour(cr, white(0.86 + 0.14 * state.close_level));
  cairo_set_line_width(cr, 1.0);
  cairo_stroke(cr);
}

// The cache is keyed on text, width and scale. Otherwise the sizes 16, 15, 14 and 13 are laid out
// in that order at the measure width, and the first that fits `available` is taken. If none fits,
// status_12 is used without measuring it.
HResult Renderer::choose_status_role(const std::string& text, double available, double s, TextRole& out) {
  if (status_choice_.valid && status_choice_.text == text && status_choice_.width == available &&
      status_choice_.scale == s) {
    out = status_choice_.role;
    return k_ok;
  }
  TextRole chosen = TextRole::status_12;
  for (const TextRole role : {TextRole::status_16, TextRole::status_15, TextRole::status_14, TextRole::status_13}) {
    TextLayout measure;
    if (const HResult hr = TextLayout::create(*fonts_, fonts_->format(role), text, k_status_measure_width, s, measure);
        failed(hr)) {
      return hr;
    }
    if (measure.fits(available)) {
      chosen = role;
      break;
    }
  }
  status_choice_ = {text, available, s, chosen, true};
  out = chosen;
  return k_ok;
}

HResult Renderer::draw_live_content(cairo_t* cr, const ViewModel& view, const PaintState& state, double s) {
  double right_limit = k_progress_right;
  if (!view.detail_1.empty()) {
    TextLayout* percentage = nullptr;
    if (const HResult hr = layout_for(Slot::percentage, TextRole::percentage, view.detail_1, 200.0, s, percentage);
        failed(hr)) {
      return hr;
    }
    percentage->draw(cr, 600.0, 405.0, k_white);
    // The status line must end 24 DIPs before the percentage's width measured back from 800. For
    // example, a width of 40 gives a right limit of 736 and leaves 708 for the status text.
    right_limit = 800.0 - percentage->width() - 24.0;
  }

  if (!view.status_text.empty()) {
    const std::string text = widen_separators(view.status_text);
    const double available = right_limit - 28.0;
    TextRole role = TextRole::status_16;
    if (const HResult hr = choose_status_role(text, available, s, role); failed(hr)) return hr;
    TextLayout* status = nullptr;
    if (const HResult hr = layout_for(Slot::status_line, role, text, available, s, status); failed(hr)) return hr;
    double top = 404.0;
    if (role != TextRole::status_16) {
      // A smaller format keeps the baseline of the 16-DIP text.
      if (status_a_scale_ != s) {
        TextLayout a;
        if (const HResult hr =
                TextLayout::create(*fonts_, fonts_->format(TextRole::status_16), "A", k_status_measure_width, s, a);
            failed(hr)) {
          return hr;
        }
        status_a_baseline_ = a.baseline();
        status_a_scale_ = s;
      }
      // The top moves by the difference between the baseline of an "A" in the 16-DIP format and
      // this layout's baseline. That "A" baseline is cached per scale.
      top += status_a_baseline_ - status->baseline();
    }
    status_top_ = top;
    status->draw(cr, 28.0, top, view.is_error ? rgb(255, 107, 107) : k_white);
  }

  fill_rounded(cr, {k_progress_left, k_progress_top, k_progress_right, k_progress_bottom}, 3.0, 3.0, white(0.13));
  // Progress is clamped to 0..1, e.g. 0.5 fills 386 DIPs. Fills of 0.05 DIP or less are skipped,
  // and the corner radius never exceeds half the fill.
  const double fill = std::clamp(static_cast<double>(state.progress), 0.0, 1.0) * (k_progress_right - k_progress_left);
  if (fill > 0.05) {
    fill_rounded(cr, {k_progress_left, k_progress_top, k_progress_left + fill, k_progress_bottom},
                 std::min(fill / 2.0, 3.0), 3.0, accent_);
  }

  if (!view.detail_2.empty()) {
    TextLayout* detail = nullptr;
    if (const HResult hr =
            layout_for(Slot::detail_2, TextRole::detail_2, widen_separators(view.detail_2), k_layout_width, s, detail);
        failed(hr)) {
      return hr;
    }
    detail->draw(cr, 28.0, 453.0, rgb(205, 205, 210));
  }

  // This is the same rectangle hit_test uses for the primary target.
  fill_rounded(cr, {832, 400, 1012, 452}, 6.0, 6.0, state.button_color);
  if (!view.button_label.empty()) {
    TextLayout* label = nullptr;
    if (const HResult hr = layout_for(Slot::button_label, TextRole::button_label, view.button_label, 180.0, s, label);
        failed(hr)) {
      return hr;
    }
    // The label's layout is 180 wide from x 832, which is the button's own width.
    label->draw(cr, 832.0, k_button_label_baseline - label->baseline(), white(view.button_enabled ? 1.0 : 0.5));
  }

  // Runs every frame; layout_for reuses the cached slot while nothing changed, and link_rects_
  // follow the scale.
  if (const HResult hr = update_links(s); failed(hr)) return hr;
  // update_links has just built this slot, so it is read directly.
  TextLayout* links = &slots_[static_cast<std::size_t>(Slot::links)].layout;
  std::vector<TextRange> underlined;
  // Only the hovered link is underlined, and "Repair files" only when it is shown.
  if (view.show_repair && state.hover == HitTarget::repair) underlined.push_back(k_repair_range);
  if (state.hover == HitTarget::folder) underlined.push_back(k_folder_range);
  links->set_underlines(underlined);
  cairo_save(cr);
  if (!view.show_repair) {
    // Only "Change folder" shows, in its usual place.
    const RectF& folder = link_rects_[1];
    // The clip runs from the folder link's left edge, starting 4 DIPs above its rectangle, to the
    // scene's right and bottom edges. Text left of it, "Repair files" and the separator, is
    // therefore cut away.
    cairo_rectangle(cr, folder.left, folder.top - 4.0, scene_width(s) / s - folder.left,
                    scene_height(s) / s - (folder.top - 4.0));
    cairo_clip(cr);
  }
  links->draw(cr, 838.0, 462.0, rgb(170, 170, 178));
  cairo_restore(cr);
  return k_ok;
}

// The target must match the scene exactly, because the scene is copied in bytes. Drawing then
// happens in DIPs through scale(s, s).
HResult Renderer::paint(Image& target, const ViewModel& view, const PaintState& state) {
  if (!fonts_ || !current_.valid) return k_fail;
  const Image& scene = current_.pixels;
  if (target.width != scene.width || target.height != scene.height || target.pixels.size() != scene.pixels.size()) {
    return k_invalid_data;
  }
  const double s = current_.scale;
  std::memcpy(target.pixels.data(), scene.pixels.data(), scene.pixels.size());

  const SurfacePtr surface = image_surface(target);
  // The logo surface is made once and kept across frames until release_target_resources drops it.
  if (!logo_surface_ && logo_) logo_surface_ = image_surface(*logo_);
  const ContextPtr context(cairo_create(surface.get()));
  cairo_t* cr = context.get();
  cairo_scale(cr, s, s);

  draw_icons(cr, state, s);
  if (const HResult hr = draw_caption(cr, s); failed(hr)) return hr;
  if (const HResult hr = draw_logo(cr, s); failed(hr)) return hr;
  if (!logo_) {
    if (const HResult hr = draw_server_line(cr, s); failed(hr)) return hr;
  }
  if (const HResult hr = draw_live_content(cr, view, state, s); failed(hr)) return hr;

  if (state.draw_border) {
    // An inset of half a device pixel with a stroke one device pixel wide puts the border exactly
    // on the outermost pixel ring. At s = 2 the inset is 0.25 DIP.
    const double half = 0.5 / s;
    cairo_rectangle(cr, half, half, scene.width / s - 2.0 * half, scene.height / s - 2.0 * half);
    set_colour(cr, white(0.16));
    cairo_set_line_width(cr, 1.0 / s);
    cairo_stroke(cr);
  }
  // The status is read before the flush and returned after it.
  const HResult hr = context_status(cr);
  cairo_surface_flush(surface.get());
  return hr;
}

void Renderer::release_target_resources() { logo_surface_.reset(); }

HitTarget Renderer::hit_test(double x, double y, const ViewModel& view) const {
  // The caption buttons occupy the top 36 DIPs, matching draw_icons' cells. The primary button
  // counts only when enabled and repair only when shown, while the folder link always counts. The
  // link rectangles are those from the last update_links.
  if (y >= 0.0 && y < 36.0) {
    if (x >= 1000.0 && x < 1040.0) return HitTarget::close;
    if (x >= 960.0 && x < 1000.0) return HitTarget::minimize;
    if (x >= 920.0 && x < 960.0) return HitTarget::settings;
  }
  if (view.button_enabled && RectF{832, 400, 1012, 452}.contains(x, y)) return HitTarget::primary;
  if (view.show_repair && link_rects_[0].contains(x, y)) return HitTarget::repair;
  if (link_rects_[1].contains(x, y)) return HitTarget::folder;
  return HitTarget::none;
}

}  // namespace vx::ui
