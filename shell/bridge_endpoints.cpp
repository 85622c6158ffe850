/*
 * Answers page requests to the bridge's endpoints and keeps the texts that pages fetch later by
 * id. serve_endpoint first checks the calling window and its origin, then passes the request on to
 * be run as a call, a fetch or a release; the window label in the request decides which texts it
 * can reach. HeldValues guards its one list with a mutex and hands out shared pointers, so a text
 * being read outlives its removal. bytes_of_pieces joins decoded Base64 and held texts into one
 * byte string.
 */
#include "shell/bridge_endpoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/base64.h"
#include "platform/huge_pages.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/log.h"

namespace shell::bridge {
namespace {

EndpointAnswer refusal(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text)};
}

// A failed command still answers with status 200 and "ok":false, so the page can tell it from a
// refused request, which carries a 4xx status and plain text.
std::string invoke_answer(const Result<json>& result) {
  return fmt::format(R"({{"ok":{},"value":{}}})", result ? "true" : "false",
                     result ? to_json_text(*result) : to_json_text(json(result.error())));
}

// A held id written as the page writes it: decimal digits, no sign, not 0.
std::optional<uint64_t> held_id(std::string_view text) {
  uint64_t id = 0;
  // from_chars takes no leading blank or sign for an unsigned type and reports overflow as an
  // error. It stops at the first non-digit, so the end check is what turns down "12x".
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size() || id == 0) return std::nullopt;
  return id;
}

void serve_call(App& app, EndpointRequest request,
                const std::function<void(EndpointAnswer)>& finish) {
  if (request.method != "POST") return finish(refusal(405, "a call is posted"));
  const size_t end = request.body.find('\n');
  if (end == std::string::npos) {
    return finish(refusal(400, "a call is its message, a line feed and its bytes"));
  }
  auto message = parse_message(std::string_view(request.body).substr(0, end));
  if (!message) return finish(refusal(400, message.error().message));
  if (!message->bytes.is_null()) {
    return finish(refusal(400, "a posted call carries its bytes after the line feed"));
  }
  // The parsed message owns its strings, so its line can be cut off here, which leaves just the
  // call's bytes. A body that ends at the line feed gives empty bytes, not absent ones.
  request.body.erase(0, end + 1);
  Invoke call{std::move(request.window), std::move(message->cmd), std::move(message->args),
              Responder([finish](Result<json> r) {
                finish({200, "application/json", invoke_answer(r)});
              }),
              std::move(request.body)};
  // Copied before the call is moved away. The copy shares the call's channel, so the reject below
  // is ignored when the handler answered before it threw.
  Responder responder = call.responder;
  try {
    app.handle_invoke(std::move(call));
  } catch (const std::exception& e) {
    responder.reject(e.what());
  }
}

void serve_held(const App& app, const EndpointRequest& request, std::string_view id_text,
                const std::function<void(EndpointAnswer)>& finish) {
  if (request.method != "GET") return finish(refusal(405, "a held text is fetched with GET"));
  // A malformed id, an unknown one and one held for another window end in the same 404.
  const auto id = held_id(id_text);
  auto text = id ? app.held_values().find(request.window, *id) : nullptr;
  if (!text) return finish(refusal(404, "no such held text"));
  finish({200, "text/plain; charset=utf-8", *text});
}

// The body lists the ids, separated by blanks.
void serve_release(App& app, const EndpointRequest& request,
                   const std::function<void(EndpointAnswer)>& finish) {
  if (request.method != "POST") return finish(refusal(405, "a release is posted"));
  std::vector<uint64_t> ids;
  std::string_view rest = request.body;
  // The whole list is parsed before the first release, so one bad id leaves the texts held.
  // Repeated blanks are skipped: "3  7" gives 3, then an empty stretch, then 7.
  while (!rest.empty()) {
    const size_t blank = std::min(rest.find(' '), rest.size());
    if (blank > 0) {
      const auto id = held_id(rest.substr(0, blank));
      if (!id) return finish(refusal(400, "a release lists held ids separated by blanks"));
      ids.push_back(*id);
    }
    rest.remove_prefix(std::min(blank + 1, rest.size()));
  }
  for (uint64_t id : ids) app.held_values().release(request.window, id);
  finish({200, "application/json", "null"});
}

}  // namespace

uint64_t HeldValues::hold(std::string_view window, std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lock(mutex_);
  const uint64_t id = next_++;
  entries_.push_back({std::string(window), id, std::move(shared)});
  // The window's oldest texts go while it holds too many, never the one just held.
  for (;;) {
    size_t count = 0, bytes = 0;
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->window != window) continue;
      if (oldest == entries_.end()) oldest = it;
      ++count;
      bytes += it->text->size();
    }
    // Four texts of 10 MiB make 40 MiB, over the limit of 32: the oldest goes, and the next pass
    // counts 30 MiB and stops. A lone text of 40 MiB stays, because a count of 1 ends the loop
    // whatever the size.
    if (count <= 1 || (count <= kMaxCount && bytes <= kMaxBytes)) break;
    log::get("shell::bridge")
        ->warn("window {}: held text {} let go unreleased ({} held, {} bytes)", window, oldest->id,
               count, bytes);
    entries_.erase(oldest);
  }
  return id;
}

std::shared_ptr<const std::string> HeldValues::find(std::string_view window, uint64_t id) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.id == id && e.window == window) return e.text;
  return nullptr;
}

void HeldValues::release(std::string_view window, uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id && e.window == window; });
}

size_t HeldValues::count(std::string_view window) const {
  std::lock_guard lock(mutex_);
  return size_t(std::ranges::count(entries_, window, &Entry::window));
}

Result<std::string> bytes_of_pieces(const HeldValues& held, std::string_view window,
                                    const json& pieces, huge_pages::Spare<std::string>* room) {
  if (!pieces.is_array()) return fail("a call's bytes are not a list of pieces");
  // Each piece as bytes, or as a held text to copy as it is or to decode.
  struct Piece {
    std::string bytes;
    std::shared_ptr<const std::string> text;
    bool decode = false;
  };
  std::vector<Piece> parts;
  parts.reserve(pieces.size());
  size_t size = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const json& p = pieces[i];
    Piece part;
    if (p.is_string()) {
      auto bytes = base64::decode_string(p.get_ref<const std::string&>());
      if (!bytes) return fail(fmt::format("piece {} of a call's bytes is not valid Base64", i));
      part.bytes = std::move(*bytes);
      size += part.bytes.size();
    } else {
      // Anything but an object gets end() for both, so the test below refuses it before either
      // iterator is read. A negative or fractional id fails is_number_unsigned.
      auto id = p.is_object() ? p.find("held") : p.end();
      auto as = p.is_object() ? p.find("as") : p.end();
      if (id == p.end() || !id->is_number_unsigned() || as == p.end() || !as->is_string() ||
          (*as != "text" && *as != "base64")) {
        return fail(fmt::format(
            R"(piece {} of a call's bytes is neither Base64 nor {{"held": id, "as": "text" or "base64"}})",
            i));
      }
      // Holding the pointer keeps the text alive until it is copied below, even when another
      // thread releases it meanwhile.
      part.text = held.find(window, id->get<uint64_t>());
      if (!part.text) {
        return fail(
            fmt::format("piece {} of a call's bytes names held text {}, which window {} "
                        "does not hold",
                        i, id->get<uint64_t>(), window));
      }
      part.decode = *as == "base64";
      // An encoded text counts with its padding: "TQ==" adds 3 here but decodes to 1 byte. The
      // length returned by the write below cuts the string to what was written.
      size += part.decode ? part.text->size() / 4 * 3 : part.text->size();
    }
    parts.push_back(std::move(part));
  }
  // Written in place, a held text decoded straight into the bytes (a recording is megabytes):
  // every byte is written once, nothing zero-filled first.
  std::string out = huge_pages::room_for(room ? room->take(size) : std::string(), size);
  // The write callback can return only a length, so a decoding error is carried out in this
  // string.
  std::string failure;
  out.resize_and_overwrite(size, [&](char* dst, size_t) {
    size_t at = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto& part = parts[i];
      const std::string& from = part.text ? *part.text : part.bytes;
      if (!part.decode) {
        std::copy_n(from.data(), from.size(), dst + at);
        at += from.size();
        continue;
      }
      auto n = base64::decode_to(from, reinterpret_cast<uint8_t*>(dst + at));
      if (!n) {
        failure = fmt::format("held text of piece {} is not valid Base64", i);
        return size_t{0};
      }
      at += *n;
    }
    return at;
  });
  if (!failure.empty()) return fail(std::move(failure));
  return out;
}

bool is_endpoint_path(std::string_view path) { return path.starts_with(kEndpointPrefix); }

void serve_endpoint(App& app, EndpointRequest request,
                    const std::function<void(EndpointAnswer)>& finish) {
  if (request.window.empty() || !is_own_origin(request.page_uri)) {
    return finish(refusal(403, "bridge endpoints serve only the application's own pages"));
  }
  // An absent header passes. Origin is compared whole, while Referer may go on with a path after
  // the origin.
  if ((request.origin && *request.origin != kOrigin) ||
      (request.referer && !is_own_origin(*request.referer))) {
    return finish(refusal(403, "bridge endpoints serve only the application's own page origin"));
  }
  // The prefix is cut by length and not checked, so callers must pass only paths that
  // is_endpoint_path accepts. "/__talvo__/held/7" leaves "held/7", and serve_held then gets "7".
  const std::string_view rest = std::string_view(request.path).substr(kEndpointPrefix.size());
  if (rest == "invoke") return serve_call(app, std::move(request), finish);
  if (rest == "release") return serve_release(app, request, finish);
  constexpr std::string_view kHeld = "held/";
  if (rest.starts_with(kHeld)) return serve_held(app, request, rest.substr(kHeld.size()), finish);
  finish(refusal(404, "no such bridge endpoint"));
}

}  // namespace shell::bridge
