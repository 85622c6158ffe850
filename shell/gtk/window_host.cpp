#include "shell/gtk/window_host.h"

#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/glib_handle.h"
#include "shell/gtk/scheme.h"
#include "shell/gtk/tray.h"
#include "shell/gtk/window.h"
#include "shell/log.h"
#include "shell/window_front.h"

namespace shell::gtk {
namespace {

auto logger() { return log::get("shell::gtk"); }

// How often each web process measures its own memory footprint, and what it does with what it
// finds (see GtkWindowHost::attach): above the first fraction of the limit it gives back its
// caches and its allocator's free pages at every check, above the second it also drops its
// compiled scripts and collects its garbage at once.
constexpr double kMemoryCheckSeconds = 120;
constexpr unsigned kMemoryLimitMiB = 100;
constexpr double kMemoryReleaseAbove = 0.25;
constexpr double kMemoryReleaseHardAbove = 0.9;

// The application's windows, its scheme and GTK's main loop, on the thread that made it.
class GtkWindowHost final : public WindowHost {
 public:
  explicit GtkWindowHost(Options options)
      : options_(options), main_thread_(std::this_thread::get_id()) {}

  void attach(App& app) override;
  Result<WindowPtr> create_window(const WindowConfig& config, WindowEventSink sink) override;
  int run(std::function<void()> ready) override;
  void quit(int code) override;
  void post(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) override {
    return make_tray(std::move(config), app_ ? app_->context().identifier : "talvo");
  }

 private:
  // The label of the window showing this view; "" when none does.
  std::string label_of(WebKitWebView* view);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);

  Options options_;
  std::thread::id main_thread_;
  MainLoopCalls calls_{*this};
  App* app_ = nullptr;
  GObjectPtr<WebKitWebContext> context_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<GtkShellWindow>> windows_;
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_code_{0};
};

void GtkWindowHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* host = static_cast<GtkWindowHost*>(self);
  serve_scheme(request, *host->app_, *host,
               [host](WebKitWebView* view) { return host->label_of(view); });
}

std::string GtkWindowHost::label_of(WebKitWebView* view) {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (view && w->view() == view) return w->label();
  }
  return {};
}

WebKitWebView* GtkWindowHost::on_create_automation_view(WebKitAutomationSession*, gpointer self) {
  auto* host = static_cast<GtkWindowHost*>(self);
  std::lock_guard lock(host->mutex_);
  for (const auto& w : host->windows_) {
    if (w->label() == "main" && w->view()) return w->view();
  }
  for (const auto& w : host->windows_) {
    if (w->view()) return w->view();
  }
  return nullptr;
}

void GtkWindowHost::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                          gpointer self) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), self);
}

void GtkWindowHost::attach(App& app) {
  app_ = &app;
  // The pages' garbage collector marks on its own thread and the page's, without a helper per
  // core: for heaps of this size parallel marking saves nothing a user would notice, while each
  // collection of an idle page (its timers start one now and then) would start and wake that
  // many threads. The web processes inherit the setting; one the environment gives is kept.
  g_setenv("JSC_numberOfGCMarkers", "1", FALSE);
  // Nor do they need the script engine's optimising tiers (DFG and FTL above it): the pages
  // run short handlers, for which the baseline compiler is ample, while the optimising
  // compilations, made again and again as dictation after dictation runs the same handlers,
  // leave memory behind in the web process. With the top tier the overlay's grew by about twice
  // as much over its first 200 dictations; with the one below it, after warm-up, about 6 kB a
  // dictation against 4 kB without it, and each page held 6-9 MiB more. One the environment
  // gives is kept.
  g_setenv("JSC_useFTLJIT", "0", FALSE);
  g_setenv("JSC_useDFGJIT", "0", FALSE);
  // Each web process checks its own footprint by reading the whole of /proc/self/smaps, every
  // 30 s by default: for pages of this size about half of what a web process costs while the
  // application sits idle. Every 2 minutes is soon enough for two pages loaded once and never
  // navigated.
  // By default a web process gives back its caches and its allocator's free pages only once its
  // footprint passes a third of the machine's memory (up to 3 GiB), which these pages never
  // reach: from the 10th to the 100th short dictation the main window's kept 9-10 % more and
  // the overlay's 17-26 % more, which such a release gives back. Both hold more than 25 MiB once
  // loaded, so each releases at every check; the harder release, which also drops compiled
  // scripts, comes only past 90 MiB.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryCheckSeconds);
  webkit_memory_pressure_settings_set_memory_limit(pressure, kMemoryLimitMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, kMemoryReleaseAbove);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, kMemoryReleaseHardAbove);
  context_.reset(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr)));
  webkit_memory_pressure_settings_free(pressure);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, bridge::kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, bridge::kScheme);
  webkit_web_context_register_uri_scheme(context_.get(), bridge::kScheme, on_scheme_request, this,
                                         nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

Result<WindowPtr> GtkWindowHost::create_window(const WindowConfig& config, WindowEventSink sink) {
  if (!on_main_thread()) return fail("windows are created on the main thread");
  if (!context_) return fail("the backend is not attached to an application");
  auto window = std::make_shared<GtkShellWindow>(calls_, *app_, config, std::move(sink));
  if (auto s = window->build(context_.get(), options_, app_->context().default_icon); !s) {
    return fail(s.error());
  }
  std::lock_guard lock(mutex_);
  windows_.push_back(window);  // kept for the process's life: GTK callbacks hold its address
  return WindowPtr(window);
}

int GtkWindowHost::run(std::function<void()> ready) {
  calls_.loop_started();
  post([ready = std::move(ready)] {
    try {
      ready();
    } catch (const std::exception& e) {
      logger()->error("ready handler failed: {}", e.what());
    }
  });
  if (!quit_requested_) gtk_main();
  // Let queued answers and callbacks that still hold the application finish.
  for (int i = 0; i < 1000 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
  // Calls still waiting for the loop fail now instead of waiting forever.
  calls_.loop_ended();
  return exit_code_;
}

void GtkWindowHost::quit(int code) {
  exit_code_ = code;
  quit_requested_ = true;
  post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkWindowHost::post(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          logger()->error("main-loop job failed: {}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

Result<std::unique_ptr<WindowHost>> create_window_host(Options options) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  return std::unique_ptr<WindowHost>(new GtkWindowHost(options));
}

}  // namespace shell::gtk
