/*
 * Draws the icon with cairo at any pixel size from one 64-unit design, then either encodes it as
 * PNG bytes or turns several sizes into GDK pixbufs for GTK's default window icon. draw_icon hands
 * back a surface its caller must destroy.
 */
#include "shell/icon.hpp"

#include <cairo.h>
#include <gtk/gtk.h>

namespace kestrune::shell {
namespace {

cairo_surface_t* draw_icon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  // Coordinates below are on a 64 × 64 grid; size 16 scales by 0.25, so one drawing serves every
  // size.
  cairo_scale(cr, size / 64.0, size / 64.0);

  // The rounded square.
  const double r = 12, x0 = 2, y0 = 2, x1 = 62, y1 = 62;
  cairo_new_sub_path(cr);
  // Four quarter arcs of radius 12, clockwise from the top right; cairo_arc joins each to the last
  // with a straight edge.
  cairo_arc(cr, x1 - r, y0 + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, G_PI / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x0 + r, y0 + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0x1f / 255.0, 0x6f / 255.0, 0x78 / 255.0);
  cairo_fill(cr);

  // The letter, as strokes: no font needed.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 7);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, 22, 15);
  cairo_line_to(cr, 22, 49);
  cairo_stroke(cr);
  cairo_move_to(cr, 44, 15);
  cairo_line_to(cr, 25, 32);
  cairo_line_to(cr, 44, 49);
  cairo_stroke(cr);

  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return surface;
}

}  // namespace

std::string app_icon_png(int size) {
  cairo_surface_t* surface = draw_icon(size);
  std::string out;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        // Each chunk cairo writes is appended to the string passed as the closure.
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(surface);
  return out;
}

void set_default_window_icon() {
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 64, 128}) {
    cairo_surface_t* surface = draw_icon(size);
    // A size whose conversion fails is left out of the list.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size)) {
      icons = g_list_append(icons, pixbuf);
    }
    cairo_surface_destroy(surface);
  }
  gtk_window_set_default_icon_list(icons);
  // GTK keeps its own references to the pixbufs, so ours and the list are freed here.
  g_list_free_full(icons, g_object_unref);
}

}  // namespace kestrune::shell
