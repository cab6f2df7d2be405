#include "ui/render/glyph_outline.h"

namespace vx::ui {

HResult GlyphOutliner::outline(const TextLayout&, double, std::vector<GlyphRunOutline>&) { return k_fail; }

}  // namespace vx::ui
