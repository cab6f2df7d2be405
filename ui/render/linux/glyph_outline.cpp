/*
 * Builds Cairo paths for each glyph run of a Pango layout, walking the runs with Pango's layout
 * iterator. Each run's glyphs are placed along a pen that adds the extra advance after every
 * glyph, outlined in pixel space on a 1×1 scratch context, and then divided by the layout's scale
 * into DIPs. Run origins are rounded to whole pixels before that conversion. The output vector is
 * replaced only when every run succeeded.
 */
#include "ui/render/glyph_outline.h"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <cmath>

#include "text_impl.h"
#include "ui/render/image.h"

namespace vx::ui {
namespace {

double pixels(int pango_units) { return static_cast<double>(pango_units) / PANGO_SCALE; }

// The font's cap height (OS/2 table) in DIPs at `size` DIPs; 0 when the font has none.
double cap_height(cairo_scaled_font_t* font, double size) {
  // Only FreeType-backed scaled fonts give access to the OS/2 table.
  if (cairo_scaled_font_get_type(font) != CAIRO_FONT_TYPE_FT) return 0.0;
  FT_Face face = cairo_ft_scaled_font_lock_face(font);
  if (face == nullptr) return 0.0;
  double cap = 0.0;
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  // sCapHeight is read only from version 2 on; 0xFFFF is rejected as well. Example: 1434 units,
  // 2048 per em, size 16 → about 11.2 DIPs.
  if (os2 != nullptr && os2->version >= 2 && os2->version != 0xFFFF && face->units_per_EM != 0) {
    cap = static_cast<double>(os2->sCapHeight) * size / face->units_per_EM;
  }
  // Each lock of the face must be paired with this unlock, on every path that reached the lock.
  cairo_ft_scaled_font_unlock_face(font);
  return cap;
}

}  // namespace

HResult GlyphOutliner::outline(const TextLayout& layout, double extra_advance, std::vector<GlyphRunOutline>& runs) {
  const TextLayout::Impl* text = layout.impl();
  if (text == nullptr) return k_fail;
  const double s = text->scale;

  // A scratch context: the outlines come out in its (pixel) user space and are scaled to DIPs afterwards.
  SurfacePtr scratch(cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1));
  ContextPtr cr(cairo_create(scratch.get()));
  // cairo_create returns a context in an error state rather than null, so this status check covers
  // a failed allocation.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return k_out_of_memory;

  std::vector<GlyphRunOutline> result;
  PangoLayoutIter* iter = pango_layout_get_iter(text->layout);
  HResult status = k_ok;
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
    // In a do-while, continue jumps to the condition, so the iterator still advances past the line
    // end.
    if (run == nullptr) continue;  // the end of a line
    PangoRectangle logical{};
    pango_layout_iter_get_run_extents(iter, nullptr, &logical);
    const double origin_x = pixels(text->offset + logical.x);
    const double origin_y = pixels(pango_layout_iter_get_baseline(iter));

    cairo_scaled_font_t* font = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(run->item->analysis.font));
    if (font == nullptr) {
      status = k_fail;
      break;
    }
    std::vector<cairo_glyph_t> glyphs;
    double pen = 0.0;
    for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
      const PangoGlyphInfo& info = run->glyphs->glyphs[i];
      // Empty and unknown glyphs are left out of the path but still move the pen, so the spacing
      // after them is kept.
      if (info.glyph != PANGO_GLYPH_EMPTY && (info.glyph & PANGO_GLYPH_UNKNOWN_FLAG) == 0) {
        glyphs.push_back({info.glyph, pen + pixels(info.geometry.x_offset), pixels(info.geometry.y_offset)});
      }
      // extra_advance is in DIPs and becomes pixels through s. Example: three glyphs of 10 px,
      // extra 0.5 DIP, scale 2 → pen 33 px, advance 16.5 DIPs.
      pen += pixels(info.geometry.width) + extra_advance * s;
    }
    // cairo_glyph_path adds to the current path, so clearing it keeps one run's outline out of the
    // next.
    cairo_new_path(cr.get());
    cairo_set_scaled_font(cr.get(), font);
    cairo_glyph_path(cr.get(), glyphs.data(), static_cast<int>(glyphs.size()));
    PathPtr path(cairo_copy_path(cr.get()));
    if (path == nullptr || path->status != CAIRO_STATUS_SUCCESS) {
      status = k_out_of_memory;
      break;
    }
    // Each path element is a header followed by header.length − 1 points; only the points are
    // scaled, while the headers are stepped over.
    for (int i = 0; i < path->num_data; i += path->data[i].header.length) {
      for (int j = 1; j < path->data[i].header.length; ++j) {
        path->data[i + j].point.x /= s;
        path->data[i + j].point.y /= s;
      }
    }
    GlyphRunOutline outline;
    outline.path = std::move(path);
    outline.origin_x = std::round(origin_x) / s;
    outline.origin_y = std::round(origin_y) / s;
    outline.advance = pen / s;
    outline.cap_height = cap_height(font, text->format.size);
    result.push_back(std::move(outline));
  } while (pango_layout_iter_next_run(iter));
  // Reached after a break as well, so the iterator is freed on every path.
  pango_layout_iter_free(iter);
  if (status != k_ok) return status;
  runs = std::move(result);
  return k_ok;
}

}  // namespace vx::ui
