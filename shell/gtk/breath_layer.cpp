#include "shell/gtk/breath_layer.h"

#include <cmath>

#include "shell/gtk/compat.h"

namespace shell::gtk {

// The most steps of one period whose pictures are kept (a minute's breath at 10 steps a second).
constexpr int64_t kMaxPictures = 600;

BreathLayer::BreathLayer(GtkOverlay* overlay) {
  area_ = gtk_drawing_area_new();
  gtk_widget_set_halign(area_, GTK_ALIGN_START);
  gtk_widget_set_valign(area_, GTK_ALIGN_START);
  gtk_widget_set_no_show_all(area_, TRUE);
  // An X window of its own: a step is then drawn into it alone, outside the toplevel's frames
  // (which would draw the web view beneath it as well).
  g_signal_connect_after(area_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                           if (GdkWindow* window = gtk_widget_get_window(widget))
                             gdk_window_ensure_native(window);
                         }),
                         nullptr);
  g_signal_connect(area_, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(area_, "map", G_CALLBACK(on_map), this);
  g_signal_connect(area_, "unmap", G_CALLBACK(on_unmap), this);
  g_signal_connect(area_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* layer = static_cast<BreathLayer*>(self);
                     layer->stop();
                     layer->forget_pictures();
                     layer->area_ = nullptr;
                   }),
                   this);
  gtk_overlay_add_overlay(overlay, area_);
  // Clicks and drags on the mark reach the page beneath, as they did before.
  gtk_overlay_set_overlay_pass_through(overlay, area_, TRUE);
}

BreathLayer::~BreathLayer() {
  stop();
  if (area_) g_signal_handlers_disconnect_by_data(area_, this);
}

void BreathLayer::set(std::optional<Breath> breath, double sx, double sy) {
  if (!area_) return;
  forget_pictures();
  if (!breath) {
    breath_.reset();
    gtk_widget_hide(area_);  // stops the timer (unmap)
    return;
  }
  if (!breath_) origin_us_ = g_get_monotonic_time();
  breath_ = std::move(breath);
  sx_ = sx;
  sy_ = sy;
  rect_ = breath_area(*breath_, sx, sy);
  gtk_widget_set_margin_start(area_, std::max(0, rect_.x));
  gtk_widget_set_margin_top(area_, std::max(0, rect_.y));
  gtk_widget_set_size_request(area_, rect_.width, rect_.height);
  gtk_widget_show(area_);
  gtk_widget_queue_draw(area_);
}

void BreathLayer::forget_pictures() {
  pictures_.clear();
  target_.reset();
  drawn_step_ = -1;
}

int64_t BreathLayer::step_now() const {
  return (g_get_monotonic_time() - origin_us_) / (int64_t(kBreathStepMs) * 1000);
}

// Each step shows the breath at the start of its step, so the period is kept exactly however
// late a timer fires.
cairo_surface_t* BreathLayer::picture(int64_t step, cairo_surface_t* like) {
  const double period = breath_->period_ms;
  const auto steps = int64_t(std::lround(period / kBreathStepMs));
  const bool whole = steps > 0 && steps <= kMaxPictures && double(steps * kBreathStepMs) == period;
  const int64_t index = whole ? step % steps : 0;
  if (whole && size_t(index) < pictures_.size() && pictures_[size_t(index)])
    return pictures_[size_t(index)].get();
  Surface made(
      cairo_surface_create_similar(like, CAIRO_CONTENT_COLOR_ALPHA, rect_.width, rect_.height));
  cairo_t* cr = cairo_create(made.get());
  draw_breath(cr, *breath_, rect_, sx_, sy_, breath_at(*breath_, double(step * kBreathStepMs)));
  cairo_destroy(cr);
  if (!whole) {
    pictures_.clear();
    pictures_.push_back(std::move(made));
    return pictures_[0].get();
  }
  if (pictures_.size() != size_t(steps)) pictures_.resize(size_t(steps));
  pictures_[size_t(index)] = std::move(made);
  return pictures_[size_t(index)].get();
}

void BreathLayer::draw_step(int64_t step) {
  GdkWindow* window = gtk_widget_get_window(area_);
  if (!target_) target_.reset(compat::native_window_surface(window));
  if (target_) {
    cairo_t* cr = cairo_create(target_.get());
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, picture(step, target_.get()), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target_.get());
    gdk_display_flush(gdk_window_get_display(window));
    return;
  }
  // No surface of the window's own (not X11): through GDK's drawing of a frame.
  const cairo_rectangle_int_t whole{0, 0, gdk_window_get_width(window),
                                    gdk_window_get_height(window)};
  cairo_region_t* region = cairo_region_create_rectangle(&whole);
  GdkDrawingContext* context = gdk_window_begin_draw_frame(window, region);
  cairo_t* cr = gdk_drawing_context_get_cairo_context(context);
  draw_breath(cr, *breath_, rect_, sx_, sy_, breath_at(*breath_, double(step * kBreathStepMs)));
  gdk_window_end_draw_frame(window, context);
  cairo_region_destroy(region);
}

gboolean BreathLayer::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* layer = static_cast<BreathLayer*>(self);
  if (layer->breath_) {
    const int64_t step = layer->step_now();
    draw_breath(cr, *layer->breath_, layer->rect_, layer->sx_, layer->sy_,
                breath_at(*layer->breath_, double(step * kBreathStepMs)));
    layer->drawn_step_ = step;
  }
  return TRUE;
}

void BreathLayer::on_map(GtkWidget*, gpointer self) { static_cast<BreathLayer*>(self)->start(); }

void BreathLayer::on_unmap(GtkWidget*, gpointer self) {
  auto* layer = static_cast<BreathLayer*>(self);
  layer->stop();
  // The window may be made anew when it is mapped again.
  layer->target_.reset();
}

void BreathLayer::start() {
  if (timer_ || !breath_) return;
  timer_ = g_timeout_add(kBreathStepMs, on_tick, this);
}

void BreathLayer::stop() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
}

gboolean BreathLayer::on_tick(gpointer self) {
  auto* layer = static_cast<BreathLayer*>(self);
  GdkWindow* window = layer->area_ ? gtk_widget_get_window(layer->area_) : nullptr;
  if (!layer->breath_ || !window || !gdk_window_has_native(window)) {
    layer->timer_ = 0;
    return G_SOURCE_REMOVE;
  }
  const int64_t step = layer->step_now();
  if (step != layer->drawn_step_) {
    layer->drawn_step_ = step;
    layer->draw_step(step);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace shell::gtk
