#include "shell/bridge_endpoints.h"

#include <fmt/format.h>

#include "shell/app.h"
#include "shell/bridge.h"

namespace shell::bridge {
namespace {

EndpointAnswer refusal(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text)};
}

std::string invoke_answer(const Result<json>& result) {
  return fmt::format("{{\"ok\":{},\"value\":{}}}", result ? "true" : "false",
                     result ? to_json_text(*result) : to_json_text(json(result.error())));
}

}  // namespace

bool is_endpoint_path(std::string_view path) { return path.starts_with(kEndpointPrefix); }

void serve_endpoint(App& app, EndpointRequest request, std::function<void(EndpointAnswer)> finish) {
  if (request.window.empty() || !is_own_origin(request.page_uri)) {
    return finish(refusal(403, "bridge endpoints serve only the application's own pages"));
  }
  if ((request.origin && *request.origin != kOrigin) ||
      (request.referer && !is_own_origin(*request.referer))) {
    return finish(refusal(403, "bridge endpoints serve only the application's own page origin"));
  }
  const std::string_view rest = std::string_view(request.path).substr(kEndpointPrefix.size());
  if (rest != "invoke") return finish(refusal(404, "no such bridge endpoint"));
  if (request.method != "POST") return finish(refusal(405, "a call is posted"));
  const size_t end = request.body.find('\n');
  if (end == std::string::npos) {
    return finish(refusal(400, "a call is its message, a line feed and its bytes"));
  }
  auto message = parse_message(std::string_view(request.body).substr(0, end));
  if (!message) return finish(refusal(400, message.error().message));
  request.body.erase(0, end + 1);
  Invoke call{std::move(request.window), std::move(message->cmd), std::move(message->args),
              Responder([finish](Result<json> r) {
                finish({200, "application/json", invoke_answer(r)});
              }),
              std::move(request.body)};
  Responder responder = call.responder;
  try {
    app.handle_invoke(std::move(call));
  } catch (const std::exception& e) {
    responder.reject(e.what());
  }
}

}  // namespace shell::bridge
