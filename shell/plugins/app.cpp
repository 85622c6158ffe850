/*
 * Answers three queries about the application from its context. handle returns true once it has
 * resolved the call; for another command it returns false and leaves the responder untouched.
 */
#include "shell/plugins/app.h"

namespace shell::plugins {
namespace {

class AppPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }

  bool handle(App& app, std::string_view command, Invoke& call,
              std::optional<uint32_t> /*scope*/) override {
    const auto& c = app.context();
    if (command == "version") {
      call.responder.resolve(c.version);
    } else if (command == "name") {
      call.responder.resolve(c.product_name);
    } else if (command == "identifier") {
      call.responder.resolve(c.identifier);
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

std::shared_ptr<Plugin> app() { return std::make_shared<AppPlugin>(); }

}  // namespace shell::plugins
