#include "shell/plugins/event.h"

#include <fmt/format.h>

namespace shell::plugins {
namespace {

Result<std::string> string_arg(const json& args, const char* key, std::string_view command) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) {
    return fail(fmt::format("invalid args `{}` for command `{}`: expected a string", key, command));
  }
  return it->get<std::string>();
}

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }

  bool handle(App& app, std::string_view command, Invoke& call,
              std::optional<uint32_t> /*scope*/) override {
    const json payload = call.args.contains("payload") ? call.args["payload"] : json();
    if (command == "emit") {
      auto event = string_arg(call.args, "event", command);
      if (!event) return call.responder.reject(event.error()), true;
      app.emit(*event, payload);
      call.responder.resolve(nullptr);
      return true;
    }
    if (command == "emit_to") {
      auto target = string_arg(call.args, "target", command);
      auto event = string_arg(call.args, "event", command);
      if (!target) return call.responder.reject(target.error()), true;
      if (!event) return call.responder.reject(event.error()), true;
      app.emit_to(*target, *event, payload);
      call.responder.resolve(nullptr);
      return true;
    }
    if (command == "listen" || command == "unlisten") {
      // Every event of a window reaches its page; the page's module filters by name.
      auto event = string_arg(call.args, "event", command);
      if (!event) return call.responder.reject(event.error()), true;
      call.responder.resolve(nullptr);
      return true;
    }
    return false;
  }
};

}  // namespace

std::shared_ptr<Plugin> event() { return std::make_shared<EventPlugin>(); }

}  // namespace shell::plugins
