/*
 * Turns page commands into application events: emit and emit_to hand the payload to the App, then
 * resolve with null. listen and unlisten keep no state here; they check their arguments and
 * resolve. A known command makes handle return true even when its arguments are refused, and false
 * is left for names it does not know.
 */
#include "shell/plugins/event.h"

namespace shell::plugins {
namespace {

// For emit and emit_to, the values are read only after this check has passed.
constexpr ArgSpec kEmit[] = {{"event", ArgType::String}, {"payload", ArgType::Any}};
constexpr ArgSpec kEmitTo[] = {
    {"target", ArgType::String}, {"event", ArgType::String}, {"payload", ArgType::Any}};
constexpr ArgSpec kListen[] = {{"event", ArgType::String}};

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }

  bool handle(App& app, std::string_view command, Invoke& call,
              std::optional<uint32_t> /*scope*/) override {
    Args args(call.args);
    if (command == "emit") {
      if (!accept_args(call, kEmit)) return true;
      app.emit(args.str("event"), args.value("payload"));
      call.responder.resolve(nullptr);
      return true;
    }
    if (command == "emit_to") {
      if (!accept_args(call, kEmitTo)) return true;
      app.emit_to(args.str("target"), args.str("event"), args.value("payload"));
      call.responder.resolve(nullptr);
      return true;
    }
    if (command == "listen" || command == "unlisten") {
      // Every event of a window reaches its page; the page's module filters by name.
      if (!accept_args(call, kListen)) return true;
      call.responder.resolve(nullptr);
      return true;
    }
    return false;
  }
};

}  // namespace

std::shared_ptr<Plugin> event() { return std::make_shared<EventPlugin>(); }

}  // namespace shell::plugins
