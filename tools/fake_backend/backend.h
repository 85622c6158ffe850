// The local backend test double's HTTP side: "/api/dictate", the model operations with a
// pretend model that walks every phase the screens show, "/api/debug/env", and the stand-ins'
// test control (tools/services) with "/_stand-in/model" to set the model state and script
// failures. Every request needs the bearer token.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

namespace fake_backend {

class Backend {
 public:
  virtual ~Backend() = default;
};

// Registers the endpoints on `server`; the result owns the state and must outlive the serving.
// `die` ends the process when a test scripted a death mid-download (default: exit at once).
[[nodiscard]] std::unique_ptr<Backend> install(httplib::Server& server, const std::string& token,
                                               std::function<void()> die = {});

}  // namespace fake_backend
