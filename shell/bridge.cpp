#include "shell/bridge.h"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "bridge_js.inc"  // kBridgeScript: shell/bridge.js, generated at build time

namespace shell::bridge {
namespace {

std::string dump(const json& value) {
  // Invalid UTF-8 from native strings is replaced rather than thrown on.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void write_string(const std::string& s, std::string& out) {
  if (is_plain_text(s)) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += dump(json(s));
  }
}

void write_json(const json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      write_string(it.key(), out);
      out += ':';
      write_json(it.value(), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      write_json(item, out);
    }
    out += ']';
  } else if (value.is_string()) {
    write_string(value.get_ref<const std::string&>(), out);
  } else {
    out += dump(value);
  }
}

// About the text's length, so that a recording's text is written without growing the buffer.
size_t text_size(const json& value) {
  size_t n = 8;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      n += it.key().size() + text_size(it.value());
  } else if (value.is_array()) {
    for (const auto& item : value) n += text_size(item);
  } else if (value.is_string()) {
    n += value.get_ref<const std::string&>().size();
  }
  return n;
}

}  // namespace

bool is_plain_text(std::string_view s) {
  unsigned bad = 0;
  for (unsigned char c : s)
    bad |= unsigned(c < 0x20) | unsigned(c >= 0x7f) | unsigned(c == '"') | unsigned(c == '\\');
  return bad == 0;
}

std::string to_json_text(const json& value) {
  std::string out;
  out.reserve(text_size(value));
  write_json(value, out);
  return out;
}

std::string init_script(std::string_view label) {
  std::string script(kBridgeScript);
  const std::string placeholder = "@LABEL@";
  auto at = script.find(placeholder);
  if (at != std::string::npos)
    script.replace(at, placeholder.size(), dump(json(std::string(label))));
  return script;
}

bool is_own_origin(std::string_view uri) {
  std::string_view origin = kOrigin;
  if (!uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string page_url(std::string_view path) {
  if (path.empty() || path.front() != '/') return fmt::format("{}/{}", kOrigin, path);
  return fmt::format("{}{}", kOrigin, path);
}

std::expected<Message, ParseError> parse_message(std::string_view text) {
  // A key given twice in one object would silently keep the last value; such a message is
  // refused instead (JSON.stringify never writes one).
  bool duplicate = false;
  std::vector<std::set<std::string>> keys;
  json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == json::parse_event_t::key) {
      if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
    } else if (event == json::parse_event_t::object_end && !keys.empty()) {
      keys.pop_back();
    }
    return true;
  };
  // A page's message may carry a recording as Base64; anything past this is not a message.
  constexpr JsonLimits kLimits{.max_bytes = size_t(64) << 20, .max_depth = kMaxJsonDepth};
  if (auto bounded = check_json_bounds(text, kLimits); !bounded) {
    return std::unexpected(ParseError{"bridge message refused: " + bounded.error(), 0});
  }
  json doc = json::parse(text, track, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(ParseError{"bridge message is not a JSON object", 0});
  }
  Message m;
  auto id = doc.find("id");
  if (id == doc.end() || !id->is_number_unsigned() || id->get<uint64_t>() == 0) {
    return std::unexpected(ParseError{"bridge message has no positive integer id", 0});
  }
  m.id = id->get<uint64_t>();
  if (duplicate) return std::unexpected(ParseError{"bridge message has a key given twice", m.id});
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return std::unexpected(ParseError{"bridge message has no command name", m.id});
  }
  m.cmd = cmd->get<std::string>();
  auto args = doc.find("args");
  if (args != doc.end()) {
    if (!args->is_object()) {
      return std::unexpected(
          ParseError{fmt::format("arguments of {} are not an object", m.cmd), m.id});
    }
    m.args = std::move(*args);
  }
  return m;
}

std::string answer_script(uint64_t id, const Result<json>& result) {
  return answer_script_for_text(
      id, bool(result), result ? to_json_text(*result) : to_json_text(json(result.error())));
}

std::string answer_script_for_text(uint64_t id, bool ok, std::string_view text) {
  return fmt::format("window.__TALVO_BRIDGE__&&window.__TALVO_BRIDGE__.__answer({},{},{});", id,
                     ok ? "true" : "false", text);
}

std::string event_script(std::string_view event, const json& payload) {
  return fmt::format("window.__TALVO_BRIDGE__&&window.__TALVO_BRIDGE__.__event({},{});",
                     to_json_text(json(std::string(event))), to_json_text(payload));
}

}  // namespace shell::bridge
