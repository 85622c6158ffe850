/*
 * A plug-in that overrides nothing but its name, so how its commands are answered is left to the
 * Plugin base class.
 */
#include "shell/plugins/named.h"

namespace shell::plugins {
namespace {

class UnavailablePlugin final : public Plugin {
 public:
  explicit UnavailablePlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace

std::shared_ptr<Plugin> unavailable(std::string name) {
  return std::make_shared<UnavailablePlugin>(std::move(name));
}

}  // namespace shell::plugins
