#include "shell/bridge.h"

#include <emmintrin.h>
#include <fmt/format.h>

#include <set>
#include <vector>

#include "bridge_js.inc"  // kBridgeScript: shell/bridge.js, generated at build time
#include "shell/app.h"
#include "shell/bridge_endpoints.h"
#include "shell/trace.h"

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

// The id of a message written as JSON.stringify writes the bridge's calls ({"id":N,...}), read
// from the text itself: a message refused before it is parsed is still answered.
uint64_t leading_id(std::string_view text) {
  constexpr std::string_view kStart = R"({"id":)";
  if (!text.starts_with(kStart)) return 0;
  uint64_t id = 0;
  size_t i = kStart.size();
  for (; i < text.size() && i < kStart.size() + 16 && text[i] >= '0' && text[i] <= '9'; ++i)
    id = id * 10 + uint64_t(text[i] - '0');
  return i < text.size() && text[i] == ',' ? id : 0;
}

// The characters a string literal escapes, among 16: quote, backslash and 0x00..0x1f.
inline unsigned literal_escapes16(const char* p) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_set1_epi8(0x1f);
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('"')), _mm_cmpeq_epi8(c, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_max_epu8(c, control), control));
  return unsigned(_mm_movemask_epi8(hit));
}

inline bool literal_escapes(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// Calls `escape(i)` for each character of `s` that a string literal escapes, in order.
template <typename F>
void for_each_escape(std::string_view s, F&& escape) {
  size_t i = 0;
  for (; i + 16 <= s.size(); i += 16) {
    for (unsigned bits = literal_escapes16(s.data() + i); bits; bits &= bits - 1)
      escape(i + size_t(__builtin_ctz(bits)));
  }
  for (; i < s.size(); ++i) {
    if (literal_escapes(s[i])) escape(i);
  }
}

// The length of the text as a string literal, its quotes included.
size_t literal_size(std::string_view text) {
  size_t n = text.size() + 2;
  for_each_escape(text, [&](size_t i) {
    // A control character becomes \u00XX; a quote or backslash gets one before it.
    n += static_cast<unsigned char>(text[i]) < 0x20 ? 5 : 1;
  });
  return n;
}

}  // namespace

void append_string_literal(std::string& out, std::string_view text) {
  out.reserve(out.size() + literal_size(text));
  out += '"';
  size_t done = 0;
  for_each_escape(text, [&](size_t i) {
    out.append(text.data() + done, i - done);
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(code, sizeof code);
    }
    done = i + 1;
  });
  out.append(text.data() + done, text.size() - done);
  out += '"';
}

bool is_plain_text(std::string_view s) {
  // 16 characters a step (a recording's Base64 is megabytes, read on the main loop): adding 0x60
  // maps 0x20..0x7e to -128..-34 as signed bytes, so a character outside shows as greater
  // than -34.
  const char* p = s.data();
  size_t i = 0;
  const __m128i shift = _mm_set1_epi8(0x60), top = _mm_set1_epi8(-34);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  __m128i bad16 = _mm_setzero_si128();
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    bad16 = _mm_or_si128(bad16, _mm_cmpgt_epi8(_mm_add_epi8(c, shift), top));
    bad16 =
        _mm_or_si128(bad16, _mm_or_si128(_mm_cmpeq_epi8(c, quote), _mm_cmpeq_epi8(c, backslash)));
  }
  unsigned bad = unsigned(_mm_movemask_epi8(bad16));
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    bad |= unsigned(c < 0x20) | unsigned(c >= 0x7f) | unsigned(c == '"') | unsigned(c == '\\');
  }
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
  // The script names its window by a quoted placeholder, so that it stays valid JavaScript.
  const std::string placeholder = "\"@LABEL@\"";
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
  // refused instead (JSON.stringify never writes one). The top-level id is kept as it is read,
  // so that a message refused further on is still answered.
  bool duplicate = false;
  std::vector<std::set<std::string>> keys;
  bool id_next = false;
  uint64_t seen_id = 0;
  json::parser_callback_t track = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == json::parse_event_t::key) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!keys.empty() && !keys.back().insert(key).second) duplicate = true;
      id_next = depth == 1 && key == "id";
      return true;
    } else if (event == json::parse_event_t::value && id_next && depth == 1) {
      if (parsed.is_number_unsigned() && seen_id == 0) seen_id = parsed.get<uint64_t>();
    } else if (event == json::parse_event_t::object_end && !keys.empty()) {
      keys.pop_back();
    }
    id_next = false;
    return true;
  };
  // A page's message may carry a recording as Base64; anything past this is not a message.
  constexpr JsonLimits kLimits{.max_bytes = size_t(64) << 20, .max_depth = kMaxJsonDepth};
  auto parsed = parse_outside_json(text, kLimits, track);
  if (!parsed) {
    return std::unexpected(ParseError{"bridge message refused: " + parsed.error(),
                                      seen_id ? seen_id : leading_id(text)});
  }
  json& doc = *parsed;
  if (!doc.is_object()) {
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
  auto bytes = doc.find("bytes");
  if (bytes != doc.end()) {
    if (!bytes->is_array()) {
      return std::unexpected(
          ParseError{fmt::format("bytes of {} are not a list of pieces", m.cmd), m.id});
    }
    m.bytes = std::move(*bytes);
  }
  return m;
}

std::expected<Message, Refusal> receive(std::optional<std::string_view> page_uri,
                                        std::string_view text) {
  auto message = parse_message(text);
  // WebKit injects the bridge into the top frame only; that frame must show an own page.
  if (!page_uri || !is_own_origin(*page_uri)) {
    return std::unexpected(Refusal{
        message ? message->id : 0, "bridge calls are only served to the application's own pages",
        fmt::format("bridge call from {} refused", page_uri ? *page_uri : "(no page)")});
  }
  if (!message) {
    return std::unexpected(Refusal{message.error().id, message.error().message,
                                   "bridge message refused: " + message.error().message});
  }
  return std::move(*message);
}

void dispatch(App* app, std::string window, Message message, const Responder& responder) {
  if (!app) return responder.reject("the application is not ready");
  if (tracing()) trace(message.cmd.c_str(), static_cast<long long>(message.id));
  Invoke call{std::move(window), std::move(message.cmd), std::move(message.args), responder};
  if (!message.bytes.is_null()) {
    trace("pieces");
    auto bytes =
        bytes_of_pieces(app->held_values(), call.window, message.bytes, app->bytes_room().get());
    trace("pieces_done");
    if (!bytes) return responder.reject(bytes.error());
    call.bytes = std::move(*bytes);
  }
  try {
    app->handle_invoke(std::move(call));
  } catch (const std::exception& e) {
    responder.reject(e.what());
  }
}

std::string answer_script(uint64_t id, const Result<json>& result) {
  return answer_script_for_text(
      id, bool(result), result ? to_json_text(*result) : to_json_text(json(result.error())));
}

std::string answer_script_for_text(uint64_t id, bool ok, std::string_view text) {
  return fmt::format("window.__TALVO_BRIDGE__&&window.__TALVO_BRIDGE__.__answer({},{},{});", id,
                     ok ? "true" : "false", text);
}

std::string answer_text_script(uint64_t id, bool ok, std::string_view text, std::string_view key,
                               uint64_t held) {
  const std::string head = fmt::format(
      "window.__TALVO_BRIDGE__&&window.__TALVO_BRIDGE__.__answerText({},{},", id, ok ? 1 : 0);
  const std::string tail = fmt::format(",{},{});", to_json_text(json(std::string(key))), held);
  std::string script;
  script.reserve(head.size() + literal_size(text) + tail.size());
  script += head;
  append_string_literal(script, text);
  script += tail;
  return script;
}

std::string event_script(std::string_view event, const json& payload) {
  return fmt::format("window.__TALVO_BRIDGE__&&window.__TALVO_BRIDGE__.__event({},{});",
                     to_json_text(json(std::string(event))), to_json_text(payload));
}

}  // namespace shell::bridge
