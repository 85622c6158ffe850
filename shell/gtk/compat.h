// Every GTK, WebKitGTK and AppIndicator version difference the GTK window host meets, in one place.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#ifdef GDK_WINDOWING_X11
#include <cairo-xlib.h>
#include <gdk/gdkx.h>
// Xlib's macros collide with our names (shell::Status, NativeHandle::Kind::None).
#undef Status
#undef None
#undef Bool
#endif

#include <string>

#include "shell/glib_handle.h"

namespace shell::gtk::compat {

// The text a page posted to a script message handler. The 4.1 API hands the signal a
// WebKitJavascriptResult; WebKitGTK 2.22+ exposes its JSCValue.
inline std::string message_text(WebKitJavascriptResult* result) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  JSCValue* value = webkit_javascript_result_get_js_value(result);
#pragma GCC diagnostic pop
  if (!value || !jsc_value_is_string(value)) return {};
  GCharPtr text(jsc_value_to_string(value));
  return text ? std::string(text.get()) : std::string();
}

// Runs a script in the page's main world, ignoring its result.
inline void run_script(WebKitWebView* view, const std::string& script) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
#else
  webkit_web_view_run_javascript(view, script.c_str(), nullptr, nullptr, nullptr);
#endif
}

// The script message handler "name" in the main world.
inline void register_message_handler(WebKitUserContentManager* manager, const char* name) {
  webkit_user_content_manager_register_script_message_handler(manager, name);
}

inline bool is_x11_window(GdkWindow* window) {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_WINDOW(window);
#else
  (void)window;
  return false;
#endif
}

inline unsigned long x11_window_id(GdkWindow* window) {
#ifdef GDK_WINDOWING_X11
  return GDK_WINDOW_XID(window);
#else
  (void)window;
  return 0;
#endif
}

// A surface that draws straight into a native window, without GDK's double buffering, in the
// window's logical pixels; null where the window system has none (then draw through
// gdk_window_begin_draw_frame).
inline cairo_surface_t* native_window_surface(GdkWindow* window) {
#ifdef GDK_WINDOWING_X11
  if (!GDK_IS_X11_WINDOW(window) || !gdk_window_has_native(window)) return nullptr;
  const int scale = gdk_window_get_scale_factor(window);
  cairo_surface_t* surface = cairo_xlib_surface_create(
      GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window),
      gdk_x11_visual_get_xvisual(gdk_window_get_visual(window)),
      gdk_window_get_width(window) * scale, gdk_window_get_height(window) * scale);
  cairo_surface_set_device_scale(surface, scale, scale);
  return surface;
#else
  (void)window;
  return nullptr;
#endif
}

}  // namespace shell::gtk::compat
