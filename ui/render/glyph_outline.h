// Glyph outlines of laid-out text, for drawing a word as filled and stroked paths (the emulated black weight).
#pragma once

#include <cairo.h>

#include <memory>
#include <vector>

#include "ui/render/error.h"
#include "ui/render/text.h"

namespace vx::ui {

struct PathDeleter {
  void operator()(cairo_path_t* path) const { cairo_path_destroy(path); }
};
using PathPtr = std::unique_ptr<cairo_path_t, PathDeleter>;

// The outline of one glyph run.
struct GlyphRunOutline {
  PathPtr path;             // in DIPs, relative to the run's baseline origin; append with cairo_append_path
  double origin_x = 0.0;    // the baseline origin from the layout's origin, DIPs, snapped to whole pixels
  double origin_y = 0.0;    //   (round(scale × v) ÷ scale)
  double advance = 0.0;     // sum of the glyph advances including the extra advances, DIPs
  double cap_height = 0.0;  // the font's cap height at the format's size, DIPs (0 when the font has none)
};

class GlyphOutliner {
 public:
  // Outlines every glyph run of `layout` in visual order, adding `extra_advance` DIPs after each glyph.
  // Underlines are ignored. A single word of one font gives exactly one run; anything else is the caller's
  // concern. k_fail when the layout is empty or an outline cannot be made.
  static HResult outline(const TextLayout& layout, double extra_advance, std::vector<GlyphRunOutline>& runs);
};

}  // namespace vx::ui
