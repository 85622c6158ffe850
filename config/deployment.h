// The deployment settings of this build (config/deployment.json, or the file given to CMake as
// TALVO_DEPLOYMENT_FILE), and what follows from them: the HTTP plug-in's URL scope, whose
// product host is taken from the product API base so the two always agree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/plugins/http.h"

namespace config {

struct Deployment {
  std::string_view product_api_base;   // the product API server, e.g. "https://api.example.com"
  std::string_view identity_base_url;  // the identity platform
  std::string_view client_id;          // this application's client id at the identity platform
  std::string_view updater_endpoint;   // the update manifest's URL
  std::string_view updater_pubkey;     // the update-signing public key (Base64 minisign text)
};

const Deployment& deployment();

// The allowed URLs of the main window's HTTP scope, in order: "http://localhost:*/*",
// "http://127.0.0.1:*/*", and the product API server's scheme and host with any path.
std::vector<std::string> http_allowed_urls();

// The HTTP plug-in's command scopes 1 to 5 (fetch, fetch_cancel, fetch_send, fetch_read_body,
// fetch_cancel_body), all holding the allowed URLs above and no denied ones.
shell::plugins::HttpScopes http_scopes();

}  // namespace config
