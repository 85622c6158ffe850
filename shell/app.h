// The application: plug-ins, managed state, windows, the event bus and the blocking pool, built
// once from a Builder and a Context. `App&` is the application handle every command and handler
// receives.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/bridge_endpoints.h"
#include "shell/command.h"
#include "shell/context.h"
#include "shell/json.h"
#include "shell/paths.h"
#include "shell/pool.h"
#include "shell/result.h"
#include "shell/state.h"
#include "shell/threads.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace shell {

class App;

enum class RunEvent { Ready, ExitRequested, Exit };

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The plug-in's name in command identifiers ("sql" in "plugin:sql|select").
  virtual std::string_view name() const = 0;
  // Runs while the application is built, in registration order; a failure fails the build.
  virtual Status initialize(App& /*app*/) { return {}; }
  // Runs a plug-in command ("select" for "plugin:sql|select") that the caller's window is
  // allowed to call; `scope` is the grant's scope number. Returns false for unknown commands.
  virtual bool handle(App& /*app*/, std::string_view /*command*/, Invoke& /*call*/,
                      std::optional<uint32_t> /*scope*/) {
    return false;
  }
  // Runs on the main thread after the windows exist, before the start-up hook.
  virtual void on_ready(App& /*app*/) {}
  // Runs on the main thread when the event loop ends.
  virtual void on_exit(App& /*app*/) {}
};

// The refusals of a call that runs nothing: a name that is no command, and a plug-in command
// the calling window's permission set does not grant. The page's list of command names carries
// them for the web tests' bridge.
std::string command_not_found(std::string_view command);
std::string command_not_allowed(std::string_view plugin, std::string_view command,
                                std::string_view window);

// Answers an own command; returns false when the name is not one of its commands.
using InvokeHandler = std::function<bool(App&, Invoke&)>;
using SetupHook = std::function<void(App&)>;
using WindowEventHandler = std::function<void(App&, const WindowPtr&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;
using EventListener = std::function<void(const json&)>;

class Builder {
 public:
  Builder();
  Builder& plugin(std::shared_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_->manage<T>(std::move(value));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& window_host(std::unique_ptr<WindowHost> host);

  // Builds the application: initialises every plug-in in order. The first failure is returned.
  [[nodiscard]] Result<std::unique_ptr<App>> build(Context context);

 private:
  std::vector<std::shared_ptr<Plugin>> plugins_;
  std::shared_ptr<StateRegistry> state_;
  SetupHook setup_;
  InvokeHandler invoke_;
  WindowEventHandler window_event_;
  std::unique_ptr<WindowHost> host_;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop until exit(); returns the exit code. Main thread.
  int run(RunEventHandler on_run_event);
  // Ends the event loop with a code; the exit event reaches the run handler first. Any thread.
  void exit(int code);

  const Context& context() const { return context_; }
  const Paths& paths() const { return paths_; }
  BlockingPool& pool() { return *pool_; }
  // The threads that hold the application beside the event loop (listeners, watchers): they
  // are stopped and joined when the application is destroyed. Any thread.
  ThreadGroup& threads() { return *threads_; }
  WindowHost& window_host() { return *host_; }

  template <class T>
  T& state() const {
    return state_->get<T>();
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return state_->try_get<T>();
  }
  template <class T>
  std::shared_ptr<T> plugin() const {
    for (const auto& p : plugins_snapshot()) {
      if (auto t = std::dynamic_pointer_cast<T>(p)) return t;
    }
    return nullptr;
  }

  // Registers a plug-in while running (the global-shortcut plug-in is installed by the
  // start-up hook). Runs its initialize; main thread.
  [[nodiscard]] Status add_plugin(std::shared_ptr<Plugin> plugin);
  std::vector<std::string> plugin_names() const;
  std::vector<std::shared_ptr<Plugin>> plugins_snapshot() const;

  // Windows
  std::optional<WindowPtr> window(std::string_view label) const;
  std::vector<WindowPtr> windows() const;
  // Creates a window from a definition (the tray rebuilds "main" this way). Main thread.
  [[nodiscard]] Result<WindowPtr> create_window(const WindowConfig& config);

  // Event bus: an application event to every window (and native listeners), or to one label.
  void emit(const std::string& event, const json& payload);
  void emit_to(const std::string& label, const std::string& event, const json& payload);
  // Native listeners of application events; returns an id for unlisten.
  uint64_t listen(const std::string& event, EventListener listener);
  void unlisten(uint64_t id);

  // Runs a function on the main thread (at once when already there). Any thread.
  void run_on_main(std::function<void()> fn);

  // Builds the tray icon through the window host and keeps it for the application's life. Main
  // thread.
  [[nodiscard]] Status install_tray(TrayConfig config);
  std::shared_ptr<Tray> tray() const;

  // The large answer texts held for the pages (shell/bridge_endpoints.h). Any thread.
  bridge::HeldValues& held_values() { return held_values_; }
  const bridge::HeldValues& held_values() const { return held_values_; }
  // Room for the next large call's bytes (a recording's upload), written ahead by whoever knows
  // it is coming (the recorder, while it records); shared, so that the writer may outlive the
  // application. Any thread.
  const std::shared_ptr<huge_pages::Spare<std::string>>& bytes_room() const { return bytes_room_; }

  // Entry of every command call from a page: plug-in commands are checked against the
  // window's grants; own commands go to the invoke handler. Answers exactly once.
  void handle_invoke(Invoke call);

 private:
  friend class Builder;
  App() = default;
  void on_window_event(const WindowPtr& window, WindowEvent& event);
  void create_configured_windows();

  Context context_;
  Paths paths_{""};
  std::vector<std::shared_ptr<Plugin>> plugins_;
  // The shell's own plug-ins (event, window, app): always present, not in plugin_names().
  std::vector<std::shared_ptr<Plugin>> core_plugins_;
  std::shared_ptr<Tray> tray_;
  std::shared_ptr<StateRegistry> state_;
  SetupHook setup_;
  InvokeHandler invoke_;
  WindowEventHandler window_event_;
  RunEventHandler run_event_;
  std::unique_ptr<WindowHost> host_;
  std::unique_ptr<BlockingPool> pool_;
  std::unique_ptr<ThreadGroup> threads_ = std::make_unique<ThreadGroup>();

  bridge::HeldValues held_values_;
  std::shared_ptr<huge_pages::Spare<std::string>> bytes_room_ =
      std::make_shared<huge_pages::Spare<std::string>>();

  mutable std::mutex mutex_;
  std::vector<WindowPtr> windows_;
  struct Listener {
    uint64_t id;
    std::string event;
    EventListener fn;
  };
  std::vector<Listener> listeners_;
  uint64_t next_listener_ = 1;
  bool exiting_ = false;
};

}  // namespace shell
