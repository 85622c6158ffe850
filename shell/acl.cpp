/*
 * Loads the permission document and answers which commands a window may call. parse() expands the
 * permissions of each local capability, following includes, and stores one record per command and
 * window pattern. After that the object is handed out as const, so grants() and scope() only read.
 * An empty answer from grants() means that the command is not allowed.
 */
#include "shell/acl.h"

#include <fmt/format.h>

#include <functional>
#include <set>

namespace shell {

Result<std::shared_ptr<const Acl>> Acl::parse(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("permission sets: not a JSON object");
  auto acl = std::make_shared<Acl>();
  if (doc.contains("scopes")) acl->scopes_ = doc["scopes"];
  // value() returns a copy; binding it to a const reference keeps it alive for the whole function,
  // including the calls to expand.
  const json& permissions = doc.value("permissions", json::object());
  if (!doc.contains("capabilities") || !doc["capabilities"].is_array()) {
    return fail("permission sets: no capabilities");
  }

  // Expands a permission into (command, granting permission, scope) rows.
  struct Row {
    std::string command, permission;
    std::optional<uint32_t> scope;
  };
  // Declared before it is assigned because the lambda calls itself through this variable, which it
  // captures by reference.
  std::function<Status(const std::string&, std::set<std::string>&, std::vector<Row>&)> expand;
  expand = [&](const std::string& name, std::set<std::string>& stack,
               std::vector<Row>& out) -> Status {
    if (!permissions.contains(name))
      return fail(fmt::format("permission sets: unknown permission {}", name));
    // The stack holds only the permissions now being expanded. A name comes off again when it is
    // done, so two branches may include the same permission and only a real cycle fails.
    if (!stack.insert(name).second)
      return fail(fmt::format("permission sets: {} includes itself", name));
    const json& p = permissions[name];
    for (const auto& c : p.value("commands", json::array())) {
      Row row{"", name, std::nullopt};
      if (c.is_string()) {
        row.command = c.get<std::string>();
      } else if (c.is_object() && c.contains("command") && c["command"].is_string()) {
        row.command = c["command"].get<std::string>();
        if (c.contains("scope")) {
          if (!c["scope"].is_number_unsigned())
            return fail(fmt::format("permission sets: bad scope in {}", name));
          row.scope = c["scope"].get<uint32_t>();
          // Scopes are keyed by their number as decimal text, so scope 7 is looked up as "7".
          // Checking here means that a record's scope always exists.
          if (!acl->scopes_.contains(std::to_string(*row.scope))) {
            return fail(
                fmt::format("permission sets: {} names the missing scope {}", name, *row.scope));
          }
        }
      } else {
        return fail(fmt::format("permission sets: bad command entry in {}", name));
      }
      out.push_back(std::move(row));
    }
    for (const auto& inc : p.value("includes", json::array())) {
      if (!inc.is_string()) return fail(fmt::format("permission sets: bad include in {}", name));
      // An included set's commands are granted by the including permission, as one set.
      std::vector<Row> rows;
      // Collected apart from out so that only the included rows are relabelled. As this happens at
      // each level, a record ends up with the permission that the capability names.
      if (auto s = expand(inc.get<std::string>(), stack, rows); !s) return s;
      for (auto& r : rows) {
        r.permission = name;
        out.push_back(std::move(r));
      }
    }
    stack.erase(name);
    return {};
  };

  for (const auto& cap : doc["capabilities"]) {
    if (cap.value("context", "local") != "local") continue;  // only the own pages hold grants
    for (const auto& perm : cap.value("permissions", json::array())) {
      if (!perm.is_string()) return fail("permission sets: bad permission name");
      std::vector<Row> rows;
      std::set<std::string> stack;
      if (auto s = expand(perm.get<std::string>(), stack, rows); !s) return fail(s.error());
      for (const auto& window : cap.value("windows", json::array())) {
        if (!window.is_string()) return fail("permission sets: bad window pattern");
        // Two commands and three window patterns give six records; a capability without windows
        // gives none.
        for (const auto& r : rows) {
          acl->records_.push_back({r.command, r.permission, window.get<std::string>(), r.scope});
        }
      }
    }
  }
  return std::shared_ptr<const Acl>(acl);
}

std::vector<AccessControl::Grant> Acl::grants(std::string_view command,
                                              std::string_view window) const {
  std::vector<Grant> out;
  for (const auto& r : records_) {
    // The command must match exactly, and only the window is a pattern. A command granted by
    // several permissions yields several grants.
    if (r.command == command && glob_match(r.window, window)) out.push_back({r.scope});
  }
  return out;
}

const json& Acl::scope(uint32_t number) const {
  // A static null lets an unknown number return a reference too. Other results refer into scopes_
  // and last as long as this object.
  static const json kNull;
  auto key = std::to_string(number);
  if (!scopes_.contains(key)) return kNull;
  return scopes_[key];
}

}  // namespace shell
