// One application window in GTK: a toplevel with one web view showing a page of the own origin,
// the bridge's script message handler, and, for a transparent window without a compositor, the
// cut to its page's outline. Its operations run through the window front (shell/window_front.h).
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/context.h"
#include "shell/gtk/breath_layer.h"
#include "shell/window_front.h"

namespace shell {
class App;
}

namespace shell::gtk {

struct Options;

class GtkShellWindow final : public WindowFront {
 public:
  // `app` answers the page's calls. Made on the main thread, and kept for the process's life:
  // GTK's callbacks hold its address.
  GtkShellWindow(MainLoopCalls& calls, App& app, WindowConfig config, WindowEventSink sink)
      : WindowFront(calls), app_(app), config_(std::move(config)), sink_(std::move(sink)) {}

  Status build(WebKitWebContext* context, const Options& options, const Icon& icon);

  const std::string& label() const override { return config_.label; }
  // The view; null once the window is gone. Main thread.
  WebKitWebView* view() const { return view_; }
  // Cuts the window to the page's last outline, or takes the cut away (see apply_shape).
  void apply_shape();
  // Draws the breathing mark the page's last outline names, or stops drawing one.
  void apply_breath();
  // Has the screen reader say the text, as a notification of this window (window_announce.h).
  // A window that is not shown says it once it is. Main thread.
  void announce(const std::string& text);

 private:
  bool alive() const override { return window_ != nullptr; }
  Status show_impl() override;
  Status hide_impl() override;
  Status unminimize_impl() override;
  Status set_focus_impl() override;
  Status close_impl() override;
  void request_close_impl() override;
  Status set_position_impl(LogicalPosition position) override;
  Status set_size_impl(LogicalSize size) override;
  Status start_dragging_impl() override;
  Result<bool> is_visible_impl() const override;
  Result<bool> is_focused_impl() const override;
  Result<PhysicalPosition> outer_position_impl() const override;
  Result<PhysicalPosition> inner_position_impl() const override;
  Result<PhysicalSize> outer_size_impl() const override;
  Result<PhysicalSize> inner_size_impl() const override;
  Result<double> scale_factor_impl() const override;
  Result<std::optional<Monitor>> current_monitor_impl() const override;
  Result<NativeHandle> native_handle_impl() const override;
  Status set_on_all_workspaces_impl(bool on) override;
  void run_script_impl(const std::string& script) override;
  Result<std::vector<Monitor>> available_monitors_impl() const override;
  Result<std::optional<Monitor>> primary_monitor_impl() const override;
  Result<PhysicalPosition> cursor_position_impl() const override;

  int scale() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1; }
  void send(WindowEvent& event);
  void on_message(const std::string& text);
  void answer(uint64_t id, Result<json> result);
  static void on_shape_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void on_announce_message(WebKitUserContentManager*, WebKitJavascriptResult*,
                                  gpointer self);
  static gboolean on_notice_done(gpointer self);

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer);

  App& app_;
  WindowConfig config_;
  WindowEventSink sink_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::optional<PhysicalPosition> last_position_;
  // The place set_position last asked for, until the user drags the window: a window manager
  // places a window it maps by its own policy (openbox centres it), so it is moved there again
  // once mapped, when the manager honours a move.
  std::optional<std::pair<int, int>> asked_position_;
  // A move the X server has not reported yet: until it does, the window's position is the one
  // asked for (the server's answer trails the request by a round trip through the manager).
  bool move_pending_ = false;
  // A window that is not resizable keeps the size its definition or set_size gave it.
  int fixed_width_ = 0, fixed_height_ = 0;
  // A size set_size asked for that the X server has not reported yet: until it does, the
  // window's size is the one asked for (a page that resizes and then places the window
  // places it for its new size).
  bool resize_pending_ = false;
  // The page's outline as it last told it, and the size the window was last cut for.
  std::string outline_;
  int shaped_width_ = 0, shaped_height_ = 0;
  // The page's breathing mark, in a transparent window.
  std::unique_ptr<BreathLayer> breath_;
  // The invisible notification label over the view, the text it is to say once the window is
  // shown, and the timer that hides it again after it spoke.
  GtkWidget* notice_ = nullptr;
  std::string pending_notice_;
  guint notice_timer_ = 0;
};

}  // namespace shell::gtk
