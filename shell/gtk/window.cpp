#include "shell/gtk/window.h"

#include <cmath>

#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/glib_handle.h"
#include "shell/gtk/bridge_endpoints.h"
#include "shell/gtk/compat.h"
#include "shell/gtk/window_announce.h"
#include "shell/gtk/window_host.h"
#include "shell/gtk/window_shape.h"
#include "shell/log.h"
#include "shell/trace.h"

namespace shell::gtk {
namespace {

auto logger() { return log::get("shell::gtk"); }

// A transparent window's page background. With a compositor the page's own transparent parts
// show the desktop behind the window. Without one nothing can show through (an X server shows
// the cleared pixels of a 32-bit window as black anyway): the page is laid on opaque black, into
// which the pages' dark, translucent surfaces blend. Follows the compositor starting and stopping.
void paint_page_background(WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(view);
  GdkScreen* screen = gtk_widget_get_screen(widget);
  bool see_through =
      gdk_screen_is_composited(screen) &&
      gtk_widget_get_visual(gtk_widget_get_toplevel(widget)) == gdk_screen_get_rgba_visual(screen);
  logger()->debug("page background: {}", see_through ? "see-through" : "opaque");
  GdkRGBA colour{0, 0, 0, see_through ? 0.0 : 1.0};
  webkit_web_view_set_background_color(view, &colour);
  gtk_widget_queue_draw(widget);
}

// The page leaves a part of its window that the X server exposes (another window moved off it)
// unpainted when only that part is drawn, so the window shows black there until the page
// changes; a drawing of the whole window paints it. A drawing of less than the window's visible
// region is therefore followed by one of the whole window.
gboolean on_partial_draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  GdkRectangle clip{};
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window || !gdk_cairo_get_clip_rectangle(cr, &clip)) return FALSE;
  cairo_region_t* visible = gdk_window_get_visible_region(window);
  cairo_rectangle_int_t whole{};
  cairo_region_get_extents(visible, &whole);
  cairo_region_destroy(visible);
  if (clip.width < whole.width || clip.height < whole.height) gtk_widget_queue_draw(widget);
  return FALSE;
}

// The window a view belongs to, for the screen's signals connected on the view.
constexpr const char* kShellWindowKey = "talvo-shell-window";

void on_composited_changed(GdkScreen*, gpointer view) {
  paint_page_background(WEBKIT_WEB_VIEW(view));
  if (auto* w = static_cast<GtkShellWindow*>(g_object_get_data(G_OBJECT(view), kShellWindowKey)))
    w->apply_shape();
}

Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int s = gdk_monitor_get_scale_factor(m);
  Monitor out;
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  out.position = {g.x * s, g.y * s};
  out.size = {uint32_t(std::max(0, g.width * s)), uint32_t(std::max(0, g.height * s))};
  out.scale_factor = s;
  return out;
}

}  // namespace

Status GtkShellWindow::build(WebKitWebContext* context, const Options& options, const Icon& icon) {
  const bool automation = options.automation;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, config_.title.c_str());
  const int w = int(std::lround(config_.width)), h = int(std::lround(config_.height));
  gtk_window_set_default_size(win, w, h);
  fixed_width_ = w;
  fixed_height_ = h;
  gtk_window_set_resizable(win, config_.resizable);
  GdkGeometry geometry{};
  int hints = 0;
  if (config_.min_width || config_.min_height) {
    geometry.min_width = int(config_.min_width.value_or(0));
    geometry.min_height = int(config_.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config_.max_width || config_.max_height) {
    geometry.max_width = int(config_.max_width.value_or(G_MAXSHORT));
    geometry.max_height = int(config_.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(win, nullptr, &geometry, GdkWindowHints(hints));
  gtk_window_set_decorated(win, config_.decorations);
  gtk_window_set_skip_taskbar_hint(win, config_.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, config_.skip_taskbar);
  gtk_window_set_keep_above(win, config_.always_on_top);
  gtk_window_set_accept_focus(win, config_.focusable);
  gtk_window_set_focus_on_map(win, config_.focus);
  if (config_.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (config_.x && config_.y) gtk_window_move(win, int(*config_.x), int(*config_.y));
  if (icon.width && icon.rgba.size() == size_t(icon.width) * icon.height * 4) {
    GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                           int(icon.width), int(icon.height),
                                                           int(icon.width * 4)));
    gtk_window_set_icon(win, pixbuf.get());
  }
  if (config_.transparent) {
    // A 32-bit window needs a compositor to show through. Without one the X server draws it
    // itself, ignoring the window's shape (a black box around the cut), so there the window
    // keeps the screen's own visual and its page's outline is cut with the Shape extension.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
        visual && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  std::string script = bridge::init_script(config_.label);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(content.get(),
                   (std::string("script-message-received::") + bridge::kHandlerName).c_str(),
                   G_CALLBACK(on_script_message), this);
  compat::register_message_handler(content.get(), bridge::kHandlerName);
  if (config_.transparent) {
    WebKitUserScript* shape_script = webkit_user_script_new_for_world(
        kShapeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kShapeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), shape_script);
    webkit_user_script_unref(shape_script);
    g_signal_connect(content.get(),
                     (std::string("script-message-received::") + kShapeHandler).c_str(),
                     G_CALLBACK(on_shape_message), this);
    webkit_user_content_manager_register_script_message_handler_in_world(
        content.get(), kShapeHandler, kShapeWorld);
  }
  const std::string announce_script(kAnnounceScript);
  WebKitUserScript* live_regions = webkit_user_script_new_for_world(
      announce_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kAnnounceWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), live_regions);
  webkit_user_script_unref(live_regions);
  g_signal_connect(content.get(),
                   (std::string("script-message-received::") + kAnnounceHandler).c_str(),
                   G_CALLBACK(on_announce_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(
      content.get(), kAnnounceHandler, kAnnounceWorld);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                   content.get(), "is-controlled-by-automation", gboolean(automation), nullptr));
  content.reset();  // the view holds its own reference
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page may ask for the microphone (onboarding's probe); on_permission grants audio only.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (options.mock_microphone) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  if (!config_.hardware_acceleration) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (!config_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  // The view fills the window; over it lies the notification label, never drawn (opacity 0),
  // taking no input and no room.
  GtkWidget* layers = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(layers), GTK_WIDGET(view_));
  notice_ = gtk_label_new("");
  gtk_label_set_ellipsize(GTK_LABEL(notice_), PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(GTK_LABEL(notice_), 1);
  gtk_widget_set_opacity(notice_, 0.0);
  gtk_widget_set_halign(notice_, GTK_ALIGN_START);
  gtk_widget_set_valign(notice_, GTK_ALIGN_START);
  gtk_widget_set_no_show_all(notice_, TRUE);
  atk_object_set_role(gtk_widget_get_accessible(notice_), ATK_ROLE_NOTIFICATION);
  gtk_overlay_add_overlay(GTK_OVERLAY(layers), notice_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(layers), notice_, TRUE);
  // An overlay's page may hold a breathing mark, drawn over the view.
  if (config_.transparent) breath_ = std::make_unique<BreathLayer>(GTK_OVERLAY(layers));
  gtk_widget_show(layers);
  gtk_container_add(GTK_CONTAINER(window_), layers);
  if (config_.transparent) {
    g_object_set_data(G_OBJECT(view_), kShellWindowKey, this);
    paint_page_background(view_);
    // Disconnected when the view goes.
    g_signal_connect_object(gtk_widget_get_screen(window_), "composited-changed",
                            G_CALLBACK(on_composited_changed), view_, GConnectFlags(0));
  }

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "draw", G_CALLBACK(on_partial_draw), nullptr);

  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(window_);
  webkit_web_view_load_uri(view_, bridge::page_url(config_.url).c_str());
  if (config_.visible) {
    if (config_.focus) {
      gtk_window_present(win);
    } else {
      gtk_widget_show(window_);
    }
  }
  return {};
}

void GtkShellWindow::send(WindowEvent& event) {
  if (!sink_) return;
  try {
    sink_(shared_from_this(), event);
  } catch (const std::exception& e) {
    logger()->error("window event handler of {} failed: {}", config_.label, e.what());
  }
}

void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* w = static_cast<GtkShellWindow*>(self);
  logger()->info("window {}: page loaded", w->config_.label);
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  WindowEvent event{WindowEventKind::CloseRequested};
  w->send(event);
  return event.prevent_close ? TRUE : FALSE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  if (w->notice_timer_) g_source_remove(w->notice_timer_);
  w->notice_timer_ = 0;
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->notice_ = nullptr;
  WindowEvent event{WindowEventKind::Destroyed};
  w->send(event);
}

gboolean GtkShellWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  if (w->asked_position_ && w->window_) {
    gtk_window_move(GTK_WINDOW(w->window_), w->asked_position_->first, w->asked_position_->second);
  }
  if (!w->pending_notice_.empty()) w->announce(std::exchange(w->pending_notice_, {}));
  return FALSE;
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  if (!w->config_.resizable && w->window_) {
    // Without a window manager (or from automation) nothing else enforces the fixed size.
    int cw = 0, ch = 0;
    gtk_window_get_size(GTK_WINDOW(w->window_), &cw, &ch);
    if (cw != w->fixed_width_ || ch != w->fixed_height_) {
      gtk_window_resize(GTK_WINDOW(w->window_), w->fixed_width_, w->fixed_height_);
    }
  }
  if (w->resize_pending_ && w->window_ && gtk_widget_get_mapped(w->window_)) {
    int cw = 0, ch = 0;
    gtk_window_get_size(GTK_WINDOW(w->window_), &cw, &ch);
    if (cw == w->fixed_width_ && ch == w->fixed_height_) w->resize_pending_ = false;
  }
  if (w->move_pending_ && w->asked_position_ && gtk_widget_get_mapped(w->window_)) {
    GdkRectangle r{};
    if (GdkWindow* gdk = gtk_widget_get_window(w->window_)) gdk_window_get_frame_extents(gdk, &r);
    if (r.x == w->asked_position_->first && r.y == w->asked_position_->second)
      w->move_pending_ = false;
  }
  if (w->config_.transparent && w->window_) {
    int cw = 0, ch = 0;
    gtk_window_get_size(GTK_WINDOW(w->window_), &cw, &ch);
    if (cw != w->shaped_width_ || ch != w->shaped_height_) {
      w->shaped_width_ = cw;
      w->shaped_height_ = ch;
      w->apply_shape();
    }
  }
  auto position = w->outer_position();
  if (position && w->last_position_ != *position) {
    bool first = !w->last_position_;
    w->last_position_ = *position;
    if (!first) {
      WindowEvent event{WindowEventKind::Moved, *position};
      w->send(event);
      w->deliver_event("window://moved", {{"x", position->x}, {"y", position->y}});
    }
  }
  return FALSE;
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  WindowEvent event{WindowEventKind::Focused, {}, true};
  static_cast<GtkShellWindow*>(self)->send(event);
  return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  WindowEvent event{WindowEventKind::Unfocused, {}, false};
  static_cast<GtkShellWindow*>(self)->send(event);
  return FALSE;
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
  // The pages never leave the own origin and never open windows.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    if (!uri || !bridge::is_own_origin(uri)) {
      logger()->warn("navigation to {} refused", uri ? uri : "(none)");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Only the main window's microphone requests (audio alone: no camera, no screen) and the device
// list that goes with them are granted, and only to the application's own page. Everything
// else is denied.
gboolean GtkShellWindow::on_permission(WebKitWebView* view, WebKitPermissionRequest* request,
                                       gpointer self) {
  const char* uri = webkit_web_view_get_uri(view);
  const bool main = static_cast<GtkShellWindow*>(self)->config_.label == "main" && uri &&
                    bridge::is_own_origin(uri);
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    allow = main && webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media);
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    allow = main;
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void GtkShellWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                       gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  try {
    w->on_message(compat::message_text(result));
  } catch (const std::exception& e) {
    logger()->error("bridge message of {} failed: {}", w->config_.label, e.what());
  }
}

// Without a compositor a transparent window is cut to its page's outline: the page marks the
// boxes it draws, and the corners and gaps around them show the desktop instead of black. With
// a compositor the window keeps no shape and its transparent pixels show through.
void GtkShellWindow::apply_shape() {
  if (!window_) return;
  int cw = 0, ch = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &cw, &ch);
  auto boxes = parse_shape(outline_, cw, ch);
  if (!boxes) {
    logger()->warn("window {}: {}", config_.label, boxes.error());
    return;
  }
  // A window made while there was no compositor keeps its opaque visual and so its cut.
  GdkScreen* screen = gtk_widget_get_screen(window_);
  const bool see_through = gdk_screen_is_composited(screen) &&
                           gtk_widget_get_visual(window_) == gdk_screen_get_rgba_visual(screen);
  // GDK hands a toplevel's shape to the X server only when it next paints the window.
  gtk_widget_queue_draw(window_);
  if (boxes->empty() || see_through) {
    gtk_widget_shape_combine_region(window_, nullptr);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  for (const ShapeRect& r : shape_rects(*boxes)) {
    cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  logger()->debug("window {}: cut to {} boxes of its page", config_.label, boxes->size());
  gtk_widget_shape_combine_region(window_, region);
  cairo_region_destroy(region);
}

void GtkShellWindow::on_shape_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                      gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  w->outline_ = compat::message_text(result);
  w->apply_shape();
  w->apply_breath();
}

// The page's breathing mark, drawn by the shell (breath_layer.h), in the window's pixels.
void GtkShellWindow::apply_breath() {
  if (!breath_ || !window_ || !view_) return;
  auto breath = parse_breath(outline_);
  if (!breath) {
    logger()->warn("window {}: {}", config_.label, breath.error());
    breath_->set(std::nullopt, 1, 1);
    return;
  }
  // The page's viewport is the view (its zoom makes it smaller or larger than the window's).
  double sx = 1, sy = 1;
  if (*breath) {
    auto viewport = parse_outside_json(outline_, JsonLimits{});
    const double vw = viewport ? viewport->value("width", 0.0) : 0.0;
    const double vh = viewport ? viewport->value("height", 0.0) : 0.0;
    const int ww = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
    const int wh = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
    if (vw > 0 && vh > 0 && ww > 0 && wh > 0) {
      sx = ww / vw;
      sy = wh / vh;
    }
  }
  breath_->set(std::move(*breath), sx, sy);
}

void GtkShellWindow::on_announce_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                         gpointer self) {
  if (auto text = announcement_text(compat::message_text(result)))
    static_cast<GtkShellWindow*>(self)->announce(*text);
}

// The label is shown anew for each text: its showing is what the screen reader answers. It is
// hidden again a while later, so that nobody meets a stale notice when exploring the window.
void GtkShellWindow::announce(const std::string& text) {
  if (!notice_ || !window_) return;
  if (!gtk_widget_get_mapped(window_)) {
    pending_notice_ = text;
    return;
  }
  logger()->debug("window {}: announces {} bytes", config_.label, text.size());
  gtk_widget_hide(notice_);
  gtk_label_set_text(GTK_LABEL(notice_), text.c_str());
  gtk_widget_show(notice_);
  if (notice_timer_) g_source_remove(notice_timer_);
  notice_timer_ = g_timeout_add_seconds(10, on_notice_done, this);
}

gboolean GtkShellWindow::on_notice_done(gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  w->notice_timer_ = 0;
  if (w->notice_) gtk_widget_hide(w->notice_);
  return G_SOURCE_REMOVE;
}

void GtkShellWindow::answer(uint64_t id, Result<json> result) {
  trace("answer", static_cast<long long>(id));
  if (view_) deliver_answer(view_, &app_.held_values(), config_.label, id, std::move(result));
}

void GtkShellWindow::on_message(const std::string& text) {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  auto message = bridge::receive(uri ? std::optional<std::string_view>(uri) : std::nullopt, text);
  if (!message) {
    logger()->warn("{}", message.error().log);
    if (message.error().id) answer(message.error().id, fail(message.error().answer));
    return;
  }
  const uint64_t id = message->id;
  // The answer may come from any thread; it reaches the page on the main loop, while the
  // window lives.
  std::weak_ptr<WindowFront> weak = weak_from_this();
  Responder responder([weak, id](Result<json> r) {
    trace("answered", static_cast<long long>(id));
    auto self = weak.lock();
    if (!self) return;
    static_cast<GtkShellWindow&>(*self).post_while_alive(
        [id, r = std::move(r)](WindowFront& w) mutable {
          static_cast<GtkShellWindow&>(w).answer(id, std::move(r));
        });
  });
  bridge::dispatch(&app_, config_.label, std::move(*message), responder);
}

Status GtkShellWindow::show_impl() {
  gtk_widget_show(window_);
  return {};
}
Status GtkShellWindow::hide_impl() {
  gtk_widget_hide(window_);
  return {};
}
Status GtkShellWindow::unminimize_impl() {
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}
Status GtkShellWindow::set_focus_impl() {
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}
Status GtkShellWindow::close_impl() {
  gtk_widget_destroy(window_);
  return {};
}
void GtkShellWindow::request_close_impl() { gtk_window_close(GTK_WINDOW(window_)); }
Status GtkShellWindow::set_position_impl(LogicalPosition p) {
  asked_position_ = std::pair{int(std::lround(p.x)), int(std::lround(p.y))};
  move_pending_ = true;
  gtk_window_move(GTK_WINDOW(window_), asked_position_->first, asked_position_->second);
  return {};
}
Status GtkShellWindow::set_size_impl(LogicalSize size) {
  int w = int(std::lround(size.width)), h = int(std::lround(size.height));
  if (w <= 0 || h <= 0) return fail("window size must be positive");
  if (!config_.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    // GTK keeps a window that is not resizable, once its page has loaded, at its first size;
    // equal minimum and maximum hints keep the user from resizing it and let the page do so.
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = w;
    fixed.min_height = fixed.max_height = h;
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &fixed,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  fixed_width_ = w;
  fixed_height_ = h;
  resize_pending_ = true;
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  return {};
}
Status GtkShellWindow::start_dragging_impl() {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer device");
  asked_position_.reset();  // the user places the window now
  move_pending_ = false;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
  return {};
}
Result<bool> GtkShellWindow::is_visible_impl() const {
  return bool(gtk_widget_get_visible(window_));
}
Result<bool> GtkShellWindow::is_focused_impl() const {
  return bool(gtk_window_is_active(GTK_WINDOW(window_)));
}
Result<PhysicalPosition> GtkShellWindow::outer_position_impl() const {
  int sc = scale();
  if (move_pending_ && asked_position_)
    return PhysicalPosition{asked_position_->first * sc, asked_position_->second * sc};
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gdk, &r);
    return PhysicalPosition{r.x * sc, r.y * sc};
  }
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  return PhysicalPosition{x * sc, y * sc};
}
Result<PhysicalPosition> GtkShellWindow::inner_position_impl() const {
  int sc = scale(), x = 0, y = 0;
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
    gdk_window_get_origin(gdk, &x, &y);
  } else {
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  }
  return PhysicalPosition{x * sc, y * sc};
}

Result<PhysicalSize> GtkShellWindow::outer_size_impl() const {
  int sc = scale();
  if (GdkWindow* gdk = gtk_widget_get_window(window_); gdk && gtk_widget_get_visible(window_)) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gdk, &r);
    if (resize_pending_) {
      // The frame around the size asked for, which the server may not have yet: both extents
      // are the server's own at this moment.
      int x = 0, y = 0, width = 0, height = 0;
      gdk_window_get_geometry(gdk, &x, &y, &width, &height);
      r.width += fixed_width_ - width;
      r.height += fixed_height_ - height;
    }
    return PhysicalSize{uint32_t(r.width * sc), uint32_t(r.height * sc)};
  }
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return PhysicalSize{uint32_t(w * sc), uint32_t(h * sc)};
}
Result<PhysicalSize> GtkShellWindow::inner_size_impl() const {
  int w = 0, h = 0, sc = scale();
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return PhysicalSize{uint32_t(w * sc), uint32_t(h * sc)};
}
Result<double> GtkShellWindow::scale_factor_impl() const { return double(scale()); }
Result<std::vector<Monitor>> GtkShellWindow::available_monitors_impl() const {
  GdkDisplay* display = gdk_display_get_default();
  std::vector<Monitor> out;
  out.reserve(size_t(gdk_display_get_n_monitors(display)));
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    out.push_back(to_monitor(gdk_display_get_monitor(display, i)));
  }
  return out;
}
Result<std::optional<Monitor>> GtkShellWindow::primary_monitor_impl() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // X servers without a designated primary output (Xvfb) report none: use the first.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::optional<Monitor>{};
  return std::optional<Monitor>{to_monitor(m)};
}
Result<std::optional<Monitor>> GtkShellWindow::current_monitor_impl() const {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return std::optional<Monitor>{};
  GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk);
  if (!m) return std::optional<Monitor>{};
  return std::optional<Monitor>{to_monitor(m)};
}
Result<PhysicalPosition> GtkShellWindow::cursor_position_impl() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer device");
  int x = 0, y = 0, sc = scale();
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return PhysicalPosition{x * sc, y * sc};
}
Result<NativeHandle> GtkShellWindow::native_handle_impl() const {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk && compat::is_x11_window(gdk)) {
    return NativeHandle{NativeHandle::Kind::X11, uintptr_t(compat::x11_window_id(gdk))};
  }
  return NativeHandle{NativeHandle::Kind::Gtk, reinterpret_cast<uintptr_t>(window_)};
}
Status GtkShellWindow::set_on_all_workspaces_impl(bool on) {
  if (on) {
    gtk_window_stick(GTK_WINDOW(window_));
  } else {
    gtk_window_unstick(GTK_WINDOW(window_));
  }
  return {};
}
void GtkShellWindow::run_script_impl(const std::string& script) {
  compat::run_script(view_, script);
}

}  // namespace shell::gtk
