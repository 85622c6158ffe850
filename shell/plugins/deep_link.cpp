/*
 * Picks deep-link URLs out of the launch command line and passes URL-open events to a handler.
 * initialize stores the application and the configured schemes, so it has to run first: before it,
 * get_current matches nothing and on_open_url registers nothing. Without a "deep-link" section the
 * scheme list just stays empty.
 */
#include "shell/plugins/deep_link.h"

namespace shell::plugins {

Status DeepLinkPlugin::initialize(App& app) {
  app_ = &app;
  const json& settings = app.context().plugins;
  if (settings.contains("deep-link")) {
    const json& d = settings["deep-link"];
    if (d.contains("desktop") && d["desktop"].contains("schemes")) {
      for (const auto& s : d["desktop"]["schemes"]) {
        if (!s.is_string()) return fail("deep-link: a scheme is not a string");
        schemes_.push_back(s.get<std::string>());
      }
    }
  }
  return {};
}

Result<std::optional<std::vector<std::string>>> DeepLinkPlugin::get_current() const {
  std::vector<std::string> urls;
  for (size_t i = 1; i < args_.size(); ++i) {
    for (const auto& scheme : schemes_) {
      if (args_[i].size() > scheme.size() && args_[i].starts_with(scheme) &&
          args_[i][scheme.size()] == ':') {
        urls.push_back(args_[i]);
        // One match is enough; a scheme listed twice would otherwise add the URL twice.
        break;
      }
    }
  }
  if (urls.empty()) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>{std::move(urls)};
}

void DeepLinkPlugin::on_open_url(std::function<void(const std::vector<std::string>&)> handler) {
  if (!app_) return;
  app_->listen(kDeepLinkEvent, [handler = std::move(handler)](const json& payload) {
    if (!payload.is_array()) return;
    std::vector<std::string> urls;
    for (const auto& u : payload) {
      if (!u.is_string()) return;
      urls.push_back(u.get<std::string>());
    }
    handler(urls);
  });
}

std::shared_ptr<DeepLinkPlugin> deep_link(std::vector<std::string> launch_args) {
  return std::make_shared<DeepLinkPlugin>(std::move(launch_args));
}

}  // namespace shell::plugins
