/*
 * Assembles the desktop application and runs it until it yields an exit code. run parses the
 * command line, answers --help and --version before building anything, picks a window host and
 * hands it with the options to build, which registers the plug-ins, managed state and hooks and
 * makes the context on a separate thread. The start-up, window and run hooks share one
 * BackendState through shared pointers. Signals reach the event loop through a process-wide pipe,
 * read by a watcher thread that the application owns.
 */
#include "src/lib.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "config/context.h"
#include "config/deployment.h"
#include "platform/facilities.h"
#include "platform/platform.h"
#include "shell/gtk/window_host.h"
#include "shell/headless.h"
#include "shell/plugins/autostart.h"
#include "shell/plugins/deep_link.h"
#include "shell/plugins/http.h"
#include "shell/plugins/log.h"
#include "shell/plugins/single_instance.h"
#include "shell/plugins/sql.h"
#include "shell/plugins/updater.h"
#include "src/audio.h"
#include "src/command_table.h"
#include "src/commands/norik.h"
#include "src/control.h"
#include "src/lifecycle.h"
#include "src/log_targets.h"
#include "src/migrations.h"
#include "src/sidecar.h"

namespace lib {

namespace {

// 8388608 bytes. The error text in build_context_on_thread spells out 8MiB and has to change with
// it.
constexpr size_t kContextStack = size_t{8} * 1024 * 1024;

// Hand-over between build_context_on_thread and its thread. It needs no lock: the caller fills
// make before the thread starts and reads the other fields only after joining it.
struct ContextJob {
  shell::Context context;
  std::function<shell::Context()> make;
  bool ok = false;
  std::string cause;
};

// An exception leaving a thread's start routine would end the process through std::terminate, so
// both handlers turn it into a cause, ok stays false, and the joining caller reports it.
void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = job->make();
    job->ok = true;
  } catch (const std::exception& e) {
    job->cause = e.what();
  } catch (...) {
    job->cause = "unknown exception";
  }
  return nullptr;
}

// The signal handler only writes a byte to a pipe; the watcher thread reads it. A watcher's
// stop writes the other byte to wake it.
int g_signal_pipe[2] = {-1, -1};
constexpr char kSignalled = 1;
constexpr char kStopping = 0;

// Runs in signal context, where locking, allocating or logging could deadlock; write is
// async-signal-safe.
void on_signal(int /*signo*/) {
  char c = kSignalled;
  [[maybe_unused]] auto n = write(g_signal_pipe[1], &c, 1);
}

}  // namespace

// The static initialiser keeps its errno: after a failed pipe, later calls return the same error
// without trying again. After a success each call starts another watcher on the same pipe.
shell::Status watch_exit_signals(shell::App& app) {
  static const int install_error = [] {
    // The pipe comes before the handlers, which would otherwise write to descriptor -1. O_CLOEXEC
    // keeps both ends out of programs this process executes.
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return errno;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    return 0;
  }();
  if (install_error != 0)
    return shell::fail(std::string("signal pipe: ") + std::strerror(install_error));
  return app.threads().start("talvo-signals", [&app](std::stop_token stop) {
    // The read below blocks without a timeout, so a stop request alone would not end it and
    // joining the thread would hang. The stop flag is set before callbacks run, so a watcher that
    // reads its own stop byte already sees stop_requested.
    std::stop_callback wake(stop, [] {
      char c = kStopping;
      [[maybe_unused]] auto n = write(g_signal_pipe[1], &c, 1);
    });
    for (;;) {
      char c = kStopping;
      ssize_t n = read(g_signal_pipe[0], &c, 1);
      // A handler that interrupts this read makes it fail with EINTR, as SA_RESTART is not set;
      // the byte it wrote is read on a later turn.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || stop.stop_requested()) return;
      // A stray stop byte of an earlier application's watcher is skipped.
      if (c != kSignalled) continue;
      core_log::lib()->info("signal received; exiting");
      app.exit(0);
      return;
    }
  });
}

shell::Result<Options> parse_options(std::span<char* const> argv) {
  Options options;
  const char* verbose = std::getenv("TALVO_VERBOSE");
  // Unset, empty and "0" leave it off; other text turns it on, so TALVO_VERBOSE=false does too.
  options.verbose = verbose && *verbose && std::string_view(verbose) != "0";
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    options.args.emplace_back(arg);
    if (i == 0) continue;
    if (arg == "--help" || arg == "-h") options.help = true;
    if (arg == "--version") options.version = true;
    if (arg == "--headless") options.headless = true;
    if (arg == "--verbose") options.verbose = true;
    if (arg == "--sim") {
      if (!platform::sim_available()) return shell::fail("this build does not accept --sim");
      options.sim = true;
    }
    if (arg == "--test-automation") {
      if (!platform::sim_available())
        return shell::fail("this build does not accept --test-automation");
      options.automation = true;
    }
    if (arg == "--control") {
      if (!platform::sim_available()) return shell::fail("this build does not accept --control");
      if (i + 1 >= argv.size()) return shell::fail("--control needs a socket path");
      // Stepping i here keeps the value from being tested as an option: in "--control --sim" the
      // path is "--sim" and sim stays off. The emplace_back at the top of the loop then misses the
      // value, so the next line adds it to keep args complete.
      options.control_path = argv[++i];
      options.args.emplace_back(options.control_path);
    }
    if (arg == "--update-settings") {
      if (!platform::sim_available())
        return shell::fail("this build does not accept --update-settings");
      if (i + 1 >= argv.size()) return shell::fail("--update-settings needs a file");
      options.update_settings = argv[++i];
      options.args.emplace_back(options.update_settings);
    }
  }
  return options;
}

shell::Context build_context_on_thread(std::function<shell::Context()> make) {
  ContextJob job;
  job.make = std::move(make);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  // job lives on this stack frame and the thread writes into it, so this function must not return
  // before the join. The pthread calls return their error number instead of setting errno, hence
  // strerror(rc).
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  // Linux allows 15 characters in a thread name; this one has 14.
  pthread_setname_np(thread, "create-context");
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 job.cause.c_str());
    std::exit(101);
  }
  // job.context is a member, not a local variable, so it would not be moved without std::move.
  return std::move(job.context);
}

shell::Result<std::unique_ptr<shell::App>> build(const Options& options,
                                                 std::unique_ptr<shell::WindowHost> host) {
  if (options.sim) platform::select(platform::Kind::Sim);
  // The desktop's facilities are made now, before the toolkit opens its display connection.
  (void)platform::facilities();

  // 1-3: migrations, backend state, the recorder.
  auto migration_list = migrations::all();
  auto state = std::make_shared<sidecar::BackendState>();
  auto recorder = audio::AudioRecorder::create();
  auto cancel = std::make_shared<commands::NorikAuthCancel>();

  shell::plugins::UpdaterConfig updater;  // empty: the deployment's endpoint and key
  if (!options.update_settings.empty()) {
    auto from_file = shell::plugins::updater_config_file(options.update_settings);
    if (!from_file) return shell::fail(from_file.error());
    updater = std::move(*from_file);
  }

  // 4: plug-ins, in order.
  shell::Builder builder;
  std::error_code cwd_error;
  // The error_code overload reports a failure, such as a deleted working directory, instead of
  // throwing; the plug-in then gets an empty string.
  auto cwd = std::filesystem::current_path(cwd_error);
  builder
      .plugin(shell::plugins::single_instance(
          [](shell::App& app, const std::vector<std::string>& args, const std::string& dir) {
            lifecycle::handle_second_instance(app, args, dir);
          },
          {.args = options.args, .cwd = cwd_error ? std::string() : cwd.string()}))
      .plugin(shell::plugins::log(
          {.stdout_target = true,
           .stdout_level = options.verbose ? shell::log::Level::trace : shell::log::Level::info,
           .file_name = "Talvo",
           .global = shell::log::Level::info,
           .overrides = {{core_log::kLib, shell::log::Level::debug}}}))
      .plugin(shell::plugins::sql({{"sqlite:talvo.db", std::move(migration_list)}}))
      .plugin(shell::plugins::http(config::http_scopes()))
      .plugin(shell::plugins::deep_link(options.args))
      .plugin(shell::plugins::updater(std::move(updater)))
      .plugin(shell::plugins::autostart(
          {.kind = options.sim ? shell::plugins::AutostartKind::LaunchAgent
                               : shell::plugins::AutostartKind::XdgAutostart}));

  // 5: managed state, in order.
  builder.manage<sidecar::BackendState>(state)
      .manage<audio::AudioRecorder>(recorder)
      .manage<commands::NorikAuthCancel>(cancel);

  // 6-8: the start-up hook, the command dispatcher, the window-event handler.
  builder.setup([recorder, state](shell::App& app) { lifecycle::setup_app(app, recorder, state); })
      .invoke_handler(dispatch_command)
      .on_window_event([state](shell::App& app, const shell::WindowPtr& w, shell::WindowEvent& e) {
        lifecycle::handle_window_event(app, *state, w, e);
      });
  if (host) builder.window_host(std::move(host));

  // 9-10: the context on its own thread, then the application.
  auto context = build_context_on_thread();
  auto app = builder.build(std::move(context));
  if (!app) return shell::fail("error while building the application: " + app.error());
  return app;
}

std::string usage_text() {
  std::string text =
      "Usage: talvo [options] [talvo://link]\n"
      "Voice typing for the desktop.\n"
      "\n"
      "Options:\n"
      "  --help, -h           show this text and exit\n"
      "  --version            show the version and exit\n"
      "  --headless           run without windows (no display needed)\n"
      "  --verbose            show the debug lines on the terminal too (the log file always\n"
      "                       has them); TALVO_VERBOSE=1 does the same\n";
  // parse_options refuses these options by the same check, so the help lists them just when they
  // are accepted.
  if (platform::sim_available()) {
    text +=
        "\nTest options (development builds):\n"
        "  --sim                use the simulated desktop instead of this machine's\n"
        "  --test-automation    let WebKitWebDriver drive the web views\n"
        "  --control <socket>   answer control requests on a Unix socket\n"
        "  --update-settings <file>\n"
        "                       take the updater's endpoint and key from this file\n";
  }
  return text;
}

// Exit codes: 2 for a refused command line, 1 when the window host or the control channel cannot
// start, 101 when the build fails; otherwise 0 for --help and --version, or the event loop's own
// code.
int run(std::span<char* const> argv) {
  auto options = parse_options(argv);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::printf("%s %s\n", config::kProductName, config::kVersion);
    return 0;
  }
  std::unique_ptr<shell::WindowHost> host;
  if (options->headless) {
    host = std::make_unique<shell::HeadlessWindowHost>();
  } else {
    auto gtk = shell::gtk::create_window_host(
        {.automation = options->automation, .mock_microphone = options->sim});
    if (!gtk) {
      std::fprintf(stderr, "%s (start with --headless to run without windows)\n",
                   gtk.error().c_str());
      return 1;
    }
    host = std::move(*gtk);
  }
  auto app = build(*options, std::move(host));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 101;
  }
  auto& a = **app;
  // build returns only the application, so the state it managed is looked up by type. The
  // run-event handler dereferences it unchecked, so build must go on managing it.
  auto state = a.try_state<sidecar::BackendState>();
  if (auto watching = watch_exit_signals(a); !watching)
    core_log::lib()->warn("exit signals are not watched: {}", watching.error());
  // Declared after app, so it is destroyed before the application it was started with, on the
  // early return as well.
  std::unique_ptr<control::Server> control_server;
  if (!options->control_path.empty()) {
    control::add_shell_verbs(control::verbs());
    control::add_sim_verbs(control::verbs());
    auto server = control::Server::start(a, options->control_path);
    if (!server) {
      std::fprintf(stderr, "control channel: %s\n", server.error().c_str());
      return 1;
    }
    control_server = std::move(*server);
  }
  core_log::lib()->info("Talvo {} starting", a.context().version);
  int code = a.run([state](shell::App& app, shell::RunEvent event) {
    lifecycle::handle_run_event(app, *state, event);
  });
  if (control_server) control_server->stop();
  core_log::lib()->info("Talvo exited with code {}", code);
  shell::log::flush();
  return code;
}

}  // namespace lib
