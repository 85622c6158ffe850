/*
 * Assembles an application from a Builder and runs it: windows, plug-ins, events, the tray and
 * calls from pages. build() wires the parts together, run() drives the window host's loop with
 * start-up and shutdown steps around it, and handle_invoke() passes a page's call to a plug-in or
 * to the application's own handler. mutex_ guards the lists of windows, plug-ins and listeners
 * once the application runs. Methods copy what they need under it and call outside code after
 * releasing it, so that such code can call back into App.
 */
#include "shell/app.h"

#include <fmt/format.h>

#include "shell/headless.h"
#include "shell/log.h"
#include "shell/plugins/app.h"
#include "shell/plugins/event.h"
#include "shell/plugins/window.h"

namespace shell {
namespace {
auto logger() { return log::get("shell::app"); }
}  // namespace

Builder::Builder() : state_(std::make_shared<StateRegistry>()) {}

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}
Builder& Builder::window_host(std::unique_ptr<WindowHost> host) {
  host_ = std::move(host);
  return *this;
}

// Moves the plug-ins, hooks and host out of the builder, so a builder is good for one application.
// The state registry is shared instead.
Result<std::unique_ptr<App>> Builder::build(Context context) {
  std::unique_ptr<App> app(new App());
  // Must come before the next line, which moves context away.
  app->paths_ = Paths(context.identifier);
  app->context_ = std::move(context);
  app->plugins_ = std::move(plugins_);
  app->state_ = state_;
  app->setup_ = std::move(setup_);
  app->invoke_ = std::move(invoke_);
  app->window_event_ = std::move(window_event_);
  app->host_ = host_ ? std::move(host_) : std::make_unique<HeadlessWindowHost>();
  app->pool_ = std::make_unique<BlockingPool>();
  // Kept apart from plugins_: they get no initialize() call here and do not appear in
  // plugin_names().
  app->core_plugins_ = {plugins::event(), plugins::window(), plugins::app()};
  // The host is attached first, so plug-ins find it in place when they initialize.
  app->host_->attach(*app);
  for (const auto& p : app->plugins_) {
    if (auto s = p->initialize(*app); !s) {
      return fail(fmt::format("plugin {} failed to initialize: {}", p->name(), s.error()));
    }
  }
  return app;
}

App::~App() {
  // Jobs still running and the application's own threads hold references to it: the jobs
  // finish first (one may still start a thread), then every thread is stopped and joined.
  if (pool_) pool_->wait_idle();
  threads_->stop_and_join();
}

void App::create_configured_windows() {
  for (const auto& config : context_.windows) {
    if (!config.create) continue;
    if (auto w = create_window(config); !w) {
      logger()->error("create window {} failed: {}", config.label, w.error());
    }
  }
}

Result<WindowPtr> App::create_window(const WindowConfig& config) {
  auto w = host_->create_window(config, [this](const WindowPtr& window, WindowEvent& event) {
    on_window_event(window, event);
  });
  if (!w) return w;
  std::lock_guard lock(mutex_);
  // A new window replaces the entry with the same label, so window() finds one match at most.
  std::erase_if(windows_, [&](const WindowPtr& x) { return x->label() == config.label; });
  windows_.push_back(*w);
  return w;
}

void App::on_window_event(const WindowPtr& window, WindowEvent& event) {
  // The application's handler runs before the removal, so it can still look up a window that is
  // being destroyed.
  if (window_event_) window_event_(*this, window, event);
  if (event.kind == WindowEventKind::Destroyed) {
    std::lock_guard lock(mutex_);
    // Compares the object and not the label: a late event from a replaced window must not remove
    // its successor.
    std::erase_if(windows_, [&](const WindowPtr& x) { return x.get() == window.get(); });
  }
}

int App::run(RunEventHandler on_run_event) {
  run_event_ = std::move(on_run_event);
  // The start-up order is fixed: configured windows, on_ready of the plug-ins, the Ready event,
  // then the setup hook, which can therefore rely on all of them. The Exit steps run after the
  // host's loop has returned.
  int code = host_->run([this] {
    create_configured_windows();
    for (const auto& p : plugins_snapshot()) p->on_ready(*this);
    if (run_event_) run_event_(*this, RunEvent::Ready);
    if (setup_) setup_(*this);
  });
  if (run_event_) run_event_(*this, RunEvent::Exit);
  for (const auto& p : plugins_snapshot()) p->on_exit(*this);
  log::flush();
  return code;
}

void App::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    // Only the first call counts; later ones return here and their exit code is ignored.
    if (exiting_) return;
    exiting_ = true;
  }
  // From another thread this only posts the event, and quit() follows without waiting for it to be
  // handled.
  run_on_main([this] {
    if (run_event_) run_event_(*this, RunEvent::ExitRequested);
  });
  host_->quit(code);
}

// The plug-in is listed only after it has initialized, so a failed one never receives calls. This
// does not call on_ready().
Status App::add_plugin(std::shared_ptr<Plugin> plugin) {
  if (auto s = plugin->initialize(*this); !s) return s;
  std::lock_guard lock(mutex_);
  plugins_.push_back(std::move(plugin));
  return {};
}

std::vector<std::shared_ptr<Plugin>> App::plugins_snapshot() const {
  std::lock_guard lock(mutex_);
  return plugins_;
}

std::vector<std::string> App::plugin_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(plugins_.size());
  for (const auto& p : plugins_) names.emplace_back(p->name());
  return names;
}

std::optional<WindowPtr> App::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return std::nullopt;
}

std::vector<WindowPtr> App::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

void App::emit(const std::string& event, const json& payload) {
  for (const auto& w : windows()) w->deliver_event(event, payload);
  std::vector<EventListener> fns;
  {
    std::lock_guard lock(mutex_);
    // The copies let a listener add or remove listeners while it runs. One that is removed during
    // an emit may still be called for that event.
    for (const auto& l : listeners_) {
      if (l.event == event) fns.push_back(l.fn);
    }
  }
  for (const auto& fn : fns) fn(payload);
}

// Reaches only the window with this label, not the listeners added by listen(). An unknown label
// is ignored.
void App::emit_to(const std::string& label, const std::string& event, const json& payload) {
  if (auto w = window(label)) (*w)->deliver_event(event, payload);
}

uint64_t App::listen(const std::string& event, EventListener listener) {
  std::lock_guard lock(mutex_);
  auto id = next_listener_++;
  listeners_.push_back({id, event, std::move(listener)});
  return id;
}

void App::unlisten(uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id; });
}

// On the main thread fn has finished when this returns; from any other thread it is only queued.
void App::run_on_main(std::function<void()> fn) {
  if (host_->on_main_thread()) {
    fn();
  } else {
    host_->post(std::move(fn));
  }
}

Status App::install_tray(TrayConfig config) {
  auto tray = host_->create_tray(std::move(config));
  if (!tray) return fail(tray.error());
  std::lock_guard lock(mutex_);
  // Drops the reference to an earlier tray, which lives on while a caller still holds it from
  // tray().
  tray_ = std::move(*tray);
  return {};
}

std::shared_ptr<Tray> App::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

// Splits "plugin:sql|select" into the plug-in "sql" and the command "select". Commands without the
// prefix go straight to the application's handler and are not checked against the permission sets.
void App::handle_invoke(Invoke call) {
  constexpr std::string_view prefix = "plugin:";
  if (std::string_view(call.command).starts_with(prefix)) {
    std::string_view rest = std::string_view(call.command).substr(prefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) {
      call.responder.reject(command_not_found(call.command));
      return;
    }
    auto plugin_name = rest.substr(0, bar);
    auto command = rest.substr(bar + 1);
    std::vector<AccessControl::Grant> grants;
    // The lookup takes the full name with its prefix, as the records store it. Without permission
    // sets the list stays empty and the call is refused.
    if (context_.acl) grants = context_.acl->grants(call.command, call.window);
    if (grants.empty()) {
      call.responder.reject(command_not_allowed(plugin_name, command, call.window));
      return;
    }
    std::optional<uint32_t> scope;
    for (const auto& g : grants) {
      // The last grant with a scope wins, and one without a scope does not reset it: scopes 3,
      // none, 5 pass on 5.
      if (g.scope) scope = g.scope;
    }
    // Core plug-ins come first, so an added plug-in of the same name cannot take their calls.
    auto candidates = core_plugins_;
    for (auto& p : plugins_snapshot()) candidates.push_back(std::move(p));
    for (const auto& p : candidates) {
      if (p->name() == plugin_name) {
        // A plug-in that returns false must leave the responder unanswered, because the call is
        // rejected below.
        if (p->handle(*this, command, call, scope)) return;
        break;
      }
    }
    call.responder.reject(fmt::format("plugin command {} is not supported", call.command));
    return;
  }
  if (invoke_ && invoke_(*this, call)) return;
  call.responder.reject(command_not_found(call.command));
}

std::string command_not_found(std::string_view command) {
  return fmt::format("command {} not found", command);
}

std::string command_not_allowed(std::string_view plugin, std::string_view command,
                                std::string_view window) {
  return fmt::format("{}.{} not allowed on window \"{}\"", plugin, command, window);
}

}  // namespace shell
