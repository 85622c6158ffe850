// Test double of the local backend. It reads its environment like the real one:
//   TALVO_HTTP_ADDR          "host:port" to listen on (loopback only)
//   TALVO_AUTH_BEARER_TOKEN  every request must carry "Authorization: Bearer <token>"
// prints "talvo-backend listening <host>:<port>" once listening, answers the local requests of
// the web interface over HTTP/1.1 (one request per connection) and exits on SIGTERM.
//
// Switches for the tests (environment, since the core starts it without arguments):
//   FAKE_BACKEND_PRELUDE=text        lines printed before the announcement ("\n" separated)
//   FAKE_BACKEND_ANNOUNCE_DELAY_MS=n announce n ms after listening
//   FAKE_BACKEND_ANNOUNCE_PORT=n     announce this port instead of the real one (e.g. 0)
//   FAKE_BACKEND_NO_ANNOUNCE=1       never announce
//   FAKE_BACKEND_IGNORE_SIGTERM=1    ignore SIGTERM (only SIGKILL ends it)
//   FAKE_BACKEND_EPILOGUE=text       lines printed after the announcement
//
// Test control (same bearer token), shared with the service stand-ins (tools/services):
//   POST /_stand-in/script, GET /_stand-in/requests, POST /_stand-in/reset
//   GET /_stand-in/model                 the model state
//   POST /_stand-in/model {...}          set any of: phase, model, pct, size, paused, target,
//        candidate, step_pct (progress per status request), test_outcome ("installed" or
//        "downgrade"), downgrade_target, fail_at_pct (the download fails there), die_at_pct
//        (the process exits there, mid-download, without answering)
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/fake_backend/backend.h"
#include "tools/services/stand_in.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void print_lines(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Sleeps in small steps so that SIGTERM still ends the process promptly.
void pause_ms(long ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!g_stop && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main() {
  const std::string addr = env("TALVO_HTTP_ADDR").value_or("");
  const std::string token = env("TALVO_AUTH_BEARER_TOKEN").value_or("");
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || token.empty()) {
    std::fprintf(stderr,
                 "fake_backend: TALVO_HTTP_ADDR and TALVO_AUTH_BEARER_TOKEN are required\n");
    return 2;
  }
  const std::string host = addr.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") {
    std::fprintf(stderr, "fake_backend: only the loopback address is served\n");
    return 2;
  }

  std::signal(SIGPIPE, SIG_IGN);
  if (env("FAKE_BACKEND_IGNORE_SIGTERM") == "1") {
    std::signal(SIGTERM, SIG_IGN);
  } else {
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
  }

  httplib::Server server;
  server.set_keep_alive_max_count(1);  // one request per connection, as the core's client expects
  auto backend = fake_backend::install(server, token);
  int port = std::atoi(addr.substr(colon + 1).c_str());
  if (!stand_in::bind_loopback(server, port)) {
    std::fprintf(stderr, "fake_backend: cannot listen on %s\n", addr.c_str());
    return 1;
  }
  std::thread listener = stand_in::serve(server);

  if (auto prelude = env("FAKE_BACKEND_PRELUDE")) print_lines(*prelude);
  if (env("FAKE_BACKEND_NO_ANNOUNCE") != "1") {
    if (auto delay = env("FAKE_BACKEND_ANNOUNCE_DELAY_MS")) pause_ms(std::stol(*delay));
    const std::string shown = env("FAKE_BACKEND_ANNOUNCE_PORT").value_or(std::to_string(port));
    print_lines("talvo-backend listening 127.0.0.1:" + shown);
  }
  if (auto epilogue = env("FAKE_BACKEND_EPILOGUE")) print_lines(*epilogue);

  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server.stop();
  listener.join();
  return 0;
}
