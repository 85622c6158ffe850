// Start-up: assembles the application (plug-ins in order, managed state, hooks, dispatcher,
// context) and runs its event loop.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/context.h"
#include "shell/app.h"

namespace lib {

struct Options {
  bool help = false;      // --help, -h: print the usage and exit
  bool version = false;   // --version: print the version and exit
  bool headless = false;  // windows as records, no display needed
  bool sim = false;       // the simulated desktop instead of this machine's facilities
  // --verbose, or TALVO_VERBOSE set (not "0"): the terminal shows the debug lines too (the sound
  // libraries' probing among them); without it only info and above, as the log file keeps all.
  bool verbose = false;
  // Test options (refused without the simulated desktop): let WebKitWebDriver drive the web
  // views; listen for control requests on this socket path.
  bool automation = false;
  std::string control_path;
  // Test option: a file with the updater's endpoint and key (the update stand-in's), in place of
  // the deployment's (docs/updates.md).
  std::string update_settings;
  std::vector<std::string> args;  // the whole command line, the executable first
};

// Reads the command line. Unknown arguments are kept (a deep link, options for a running
// instance); the test options are refused by builds without the simulated desktop.
[[nodiscard]] shell::Result<Options> parse_options(std::span<char* const> argv);

// Steps 1 to 10 of start-up: everything up to a built application. A failure is the fatal
// message; the caller ends the process with code 101.
[[nodiscard]] shell::Result<std::unique_ptr<shell::App>> build(
    const Options& options, std::unique_ptr<shell::WindowHost> host);

// Builds the context on its own thread with an 8 MiB stack. Exits the process with code 101
// when the thread cannot be started or the context fails (printing the cause).
shell::Context build_context_on_thread(
    std::function<shell::Context()> make = config::generated_context);

// SIGTERM and SIGINT end the event loop with code 0: the handlers are installed once per
// process, and a watcher thread owned by the application (joined when it is destroyed) asks
// the application to exit.
[[nodiscard]] shell::Status watch_exit_signals(shell::App& app);

// The text of --help.
std::string usage_text();

// The whole start-up and the event loop; returns the process's exit code.
int run(std::span<char* const> argv);

}  // namespace lib
