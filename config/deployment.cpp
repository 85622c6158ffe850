/*
 * Holds the build's generated settings in one object and derives from its product API base the URL
 * patterns, then the parsed scope for the HTTP plug-in.
 */
#include "config/deployment.h"

#include <stdexcept>

#include "deployment_settings.h"

namespace config {

const Deployment& deployment() {
  static const Deployment d{generated::kProductApiBase, generated::kIdentityBaseUrl,
                            generated::kClientId, generated::kUpdaterEndpoint,
                            generated::kUpdaterPubkey};
  return d;
}

std::vector<std::string> http_allowed_urls() {
  std::vector<std::string> urls{"http://localhost:*/*", "http://127.0.0.1:*/*"};
  auto base = shell::parse_url(deployment().product_api_base);
  // The build checks the setting's form; a base curl cannot parse is a build error.
  if (!base) throw std::runtime_error("product API base: " + base.error());
  std::string product = base->scheme + "://" + base->host;
  if (!base->default_port) product += ":" + std::to_string(base->port);
  urls.push_back(product + "/*");
  return urls;
}

shell::plugins::HttpScopes http_scopes() {
  auto scope = shell::UrlScope::from_allowed(http_allowed_urls());
  if (!scope) throw std::runtime_error(scope.error());
  shell::plugins::HttpScopes scopes;
  // Each command number gets its own copy of the one parsed scope.
  for (uint32_t n = 1; n <= 5; ++n) scopes[n] = *scope;
  return scopes;
}

}  // namespace config
