// The breathing mark of a window's page (breath.h), drawn by the shell: a small area over the web
// view, with an X window of its own so that a step repaints that area alone, without the page.
// While the page marks a breath and the window is shown, a timer draws a step every
// kBreathStepMs straight into the area (each step's picture made once and kept); it stops while
// the window is hidden and when the page takes the mark away. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "shell/gtk/breath.h"
#include "shell/handle.h"

namespace shell::gtk {

class BreathLayer {
 public:
  // Adds the layer to `overlay` (a GtkOverlay holding the web view), hidden.
  explicit BreathLayer(GtkOverlay* overlay);
  ~BreathLayer();
  BreathLayer(const BreathLayer&) = delete;
  BreathLayer& operator=(const BreathLayer&) = delete;

  // The page's breath, with page pixels `sx` and `sy` window pixels wide and high, or none. A
  // breath that comes after none starts at rest; one that changes keeps its phase.
  void set(std::optional<Breath> breath, double sx, double sy);

 private:
  using Surface = Handle<cairo_surface_t, cairo_surface_destroy>;

  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self);
  static void on_map(GtkWidget*, gpointer self);
  static void on_unmap(GtkWidget*, gpointer self);
  static gboolean on_tick(gpointer self);
  void start();
  void stop();
  void forget_pictures();
  int64_t step_now() const;
  void draw_step(int64_t step);
  cairo_surface_t* picture(int64_t step, cairo_surface_t* like);

  GtkWidget* area_ = nullptr;  // owned by the overlay
  std::optional<Breath> breath_;
  PixelRect rect_;
  double sx_ = 1, sy_ = 1;
  int64_t origin_us_ = 0;  // when the breath began (monotonic)
  int64_t drawn_step_ = -1;
  guint timer_ = 0;
  // What the steps draw into (the area's own window), and each step's picture within one period,
  // made when first drawn; empty when the period is no whole number of steps.
  Surface target_;
  std::vector<Surface> pictures_;
};

}  // namespace shell::gtk
