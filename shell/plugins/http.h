// The HTTP plug-in over libcurl: the page's native fetch in five commands (fetch, fetch_send,
// fetch_read_body, fetch_cancel, fetch_cancel_body), one cookie jar for the process, and the
// calling window's URL scope checked before any network activity, redirects included.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "shell/app.h"
#include "shell/curl_handle.h"
#include "shell/url_pattern.h"

namespace shell::plugins {

// URL scopes by the grant's scope number.
using HttpScopes = std::map<uint32_t, UrlScope>;

// The largest answer body the plug-in takes (16 MiB). The page's requests get JSON answers of a
// few kilobytes (a transcript, a model's status, tokens); the body goes to the page as Base64, so
// a body without a bound would be held three times over by the two processes. A larger answer
// ends its transfer with an error.
inline constexpr size_t kMaxHttpAnswerBytes = size_t(16) << 20;

class HttpPlugin final : public Plugin {
 public:
  explicit HttpPlugin(HttpScopes scopes);
  ~HttpPlugin() override;
  std::string_view name() const override { return "http"; }
  // fetch runs on the calling thread (no network); the others on the blocking pool.
  bool handle(App& app, std::string_view command, Invoke& call,
              std::optional<uint32_t> scope) override;
  // Cancels every transfer still running.
  void on_exit(App& app) override;

  struct Request;

 private:
  Result<json> fetch(std::string_view command, const json& args, std::optional<std::string> bytes,
                     std::optional<uint32_t> scope);
  std::shared_ptr<Request> find(uint64_t rid, std::string& error);
  void transfer(const std::shared_ptr<Request>& request, const Responder& responder);

  HttpScopes scopes_;
  CurlShare share_;  // the cookie jar (a share handle over the cookies)
  std::mutex share_mutex_[8];
  std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<Request>> requests_;
  std::atomic<uint64_t> next_rid_{1};
};

std::shared_ptr<HttpPlugin> http(HttpScopes scopes);

}  // namespace shell::plugins
