// The deep-link plug-in: the URLs of the configured schemes ("deep-link" → "desktop" →
// "schemes" in the context) that the application was launched with, and the URL-open event
// "deep-link://new-url" (a list of URLs) while it runs. On Linux the scheme is registered by the
// installed desktop entry (config/talvo.desktop, MimeType x-scheme-handler/talvo).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace shell::plugins {

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

class DeepLinkPlugin final : public Plugin {
 public:
  // `launch_args`: this launch's command line, the executable first.
  explicit DeepLinkPlugin(std::vector<std::string> launch_args) : args_(std::move(launch_args)) {}
  std::string_view name() const override { return "deep-link"; }
  Status initialize(App& app) override;

  // The launch URLs of the configured schemes; nothing when the launch carried none.
  [[nodiscard]] Result<std::optional<std::vector<std::string>>> get_current() const;
  // Calls `handler` for every URL-open event whose payload is a list of URL strings; other
  // payloads are dropped.
  void on_open_url(std::function<void(const std::vector<std::string>&)> handler);

 private:
  App* app_ = nullptr;
  std::vector<std::string> args_;
  std::vector<std::string> schemes_;
};

std::shared_ptr<DeepLinkPlugin> deep_link(std::vector<std::string> launch_args);

}  // namespace shell::plugins
