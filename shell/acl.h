// The per-window permission sets as data: capabilities name windows (glob patterns) and
// permissions; permissions list plug-in commands (with an optional scope number) or include
// other permissions. Loading flattens them into one grant per (command, permission, window).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.h"
#include "shell/glob.h"
#include "shell/json.h"
#include "shell/result.h"

namespace shell {

class Acl final : public AccessControl {
 public:
  struct Record {
    std::string command;     // "plugin:sql|select"
    std::string permission;  // the permission that grants it ("sql:default")
    std::string window;      // window-label pattern
    std::optional<uint32_t> scope;
  };

  // Parses and flattens the document; unknown permissions, include cycles and bad scope
  // references are errors.
  [[nodiscard]] static Result<std::shared_ptr<const Acl>> parse(std::string_view text);

  std::vector<Grant> grants(std::string_view command, std::string_view window) const override;
  const std::vector<Record>& records() const { return records_; }
  // A command scope by number: {"allow": [{"url": ...}...], "deny": [...]}, or null.
  const json& scope(uint32_t number) const;

 private:
  std::vector<Record> records_;
  json scopes_ = json::object();
};

}  // namespace shell
