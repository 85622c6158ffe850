/*
 * Runs HTTP requests for pages through libcurl, in steps tied together by a request number. fetch
 * checks method, URL, scope, headers and body and stores a Request; fetch_send runs transfer on
 * the pool and is answered with the response head; fetch_read_body waits for the end and returns
 * the body as Base64. The cancel commands set flags that the libcurl callbacks poll. requests_ is
 * guarded by the plug-in's mutex_, the progress of one request by its own mutex, and no code here
 * holds both at once. Cookies live in a share that the transfers have in common.
 */
#include "shell/plugins/http.h"

#include <fmt/format.h>
#include <glib.h>

#include <condition_variable>
#include <optional>

#include "platform/ascii.h"
#include "platform/base64.h"
#include "shell/log.h"
#include "shell/trace.h"

namespace shell::plugins {
namespace {

// Redirects followed before giving up (the common client default).
constexpr int kMaxRedirects = 10;

std::string scope_error(std::string_view url) {
  return fmt::format("url not allowed on the configured scope: {}", url);
}

// ---- request validation --------------------------------------------------------------------

bool is_token(std::string_view s) {
  // Control characters, spaces, non-ASCII bytes and separators are refused; a line break or a
  // colon in a method or header name would change the structure of the request.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127 ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(char(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_header_value(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there. A CR
  // or LF in a value would start a new header line.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Header bytes that are not UTF-8 are read as Latin-1, as browsers read them, so that every
// answer is valid JSON text.
std::string header_text(std::string_view s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return std::string(s);
  std::string out;
  // A Latin-1 byte is also its Unicode code point, so two UTF-8 bytes are enough: 0xE9 becomes
  // 0xC3 0xA9, the top two bits in the first byte and the low six in the second.
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

}  // namespace

// Shared by requests_ and the pool tasks through shared_ptr, so removing the entry from the map
// does not take the state away from a running transfer.
struct HttpPlugin::Request {
  uint64_t rid = 0;
  std::string method;
  ParsedUrl url;
  UrlScope scope;  // the caller's scope, for the redirects
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;

  // Atomic because the libcurl callbacks poll them without taking the mutex, while cancel calls
  // set them from outside the transfer.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> body_cancelled{false};

  // Guards sent, done, error, received and body_taken; cv announces the end of the transfer or a
  // cancel.
  std::mutex mutex;
  std::condition_variable cv;
  bool sent = false;  // fetch_send has been called
  bool done = false;  // the transfer has ended
  std::string error;  // why it ended early, if it did
  std::string received;
  bool body_taken = false;  // fetch_read_body has handed the body out
  bool too_large = false;   // the answer passed kMaxHttpAnswerBytes

  // Per hop, on the transfer thread only.
  long status = 0;
  std::string status_text;
  json response_headers = json::array();
  bool redirecting = false;
  bool location = false;  // this head carries a Location header
  // Once true, `send` has been resolved; a later failure goes into `error` and comes out of
  // fetch_read_body.
  bool head_answered = false;
  Responder send;
  CURL* easy = nullptr;
};

namespace {

// libcurl hands over one complete header line per call. The status line starts a head, the fields
// fill it, and at the blank line the decision falls: skip a 1xx head, mark a redirect, or resolve
// fetch_send. Each path returns the full length, since any other value aborts the transfer.
size_t read_header(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<HttpPlugin::Request*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: a fresh head (after 1xx answers and redirects).
    r->response_headers = json::array();
    r->location = false;
    // The text follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found". HTTP/2 has no
    // such text, so it stays empty and reason_phrase supplies one when the head is answered.
    auto sp = line.find(' ');
    auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    r->status_text = sp2 == std::string_view::npos ? "" : header_text(trim(line.substr(sp2 + 1)));
    return line.size();
  }
  if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return line.size();
    r->status = status;
    r->redirecting = r->location && (status == 301 || status == 302 || status == 303 ||
                                     status == 307 || status == 308);
    if (!r->redirecting && !r->head_answered) {
      trace("http_head");
      r->head_answered = true;
      char* effective = nullptr;
      curl_easy_getinfo(r->easy, CURLINFO_EFFECTIVE_URL, &effective);
      r->send.resolve(
          json{{"status", status},
               {"statusText", r->status_text.empty() ? reason_phrase(status) : r->status_text},
               {"headers", r->response_headers},
               {"url", effective ? effective : r->url.text},
               {"rid", r->rid}});
    }
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    if (ascii::iequals(trim(line.substr(0, colon)), "Location")) r->location = true;
    r->response_headers.push_back(
        {header_text(trim(line.substr(0, colon))), header_text(trim(line.substr(colon + 1)))});
  }
  return line.size();
}

// libcurl's callbacks are called from C: no exception may leave them. A failing callback
// answers 0, which aborts the transfer (it then fails as a write error).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  try {
    return read_header(data, size, count, user);
  } catch (const std::exception& e) {
    log::get("shell::http")->error("reading a response header failed: {}", e.what());
  } catch (...) {
    log::get("shell::http")->error("reading a response header failed");
  }
  return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<HttpPlugin::Request*>(user);
  if (r->cancelled || r->body_cancelled) return 0;  // aborts the transfer
  // The body of a redirect is dropped but reported as consumed; a shorter count would abort the
  // transfer before the next hop.
  if (r->redirecting) return size * count;
  try {
    std::lock_guard lock(r->mutex);
    if (r->received.size() + size * count > kMaxHttpAnswerBytes) {
      r->too_large = true;
      // Swapping with a new string gives the memory back at once; clear would usually keep the
      // capacity.
      std::string().swap(r->received);
      return 0;  // aborts the transfer
    }
    r->received.append(data, size * count);
  } catch (...) {  // out of memory for the body
    return 0;
  }
  return size * count;
}

// A non-zero answer aborts the transfer. libcurl also calls this while no data flows, so a cancel
// takes effect on a stalled connection as well.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* r = static_cast<HttpPlugin::Request*>(user);
  return (r->cancelled || r->body_cancelled) ? 1 : 0;
}

}  // namespace

HttpPlugin::HttpPlugin(HttpScopes scopes) : scopes_(std::move(scopes)) {
  static std::once_flag once;
  // The global set-up is done once per process, however many plug-in objects are made, and before
  // the first other libcurl call here.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  share_.reset(curl_share_init());
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
  // curl_share_setopt is variadic and cannot convert a lambda; the unary plus turns it into the
  // plain function pointer libcurl expects. Transfers on several pool threads use the one cookie
  // store, so lock and unlock have to pick the same mutex for a kind of data.
  curl_share_setopt(
      share_.get(), CURLSHOPT_LOCKFUNC,
      +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<HttpPlugin*>(user)->share_mutex_[data % 8].lock();
      });
  curl_share_setopt(
      share_.get(), CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
        static_cast<HttpPlugin*>(user)->share_mutex_[data % 8].unlock();
      });
}

HttpPlugin::~HttpPlugin() = default;

void HttpPlugin::on_exit(App& /*app*/) {
  std::lock_guard lock(mutex_);
  // Only marks the requests: a running transfer ends at its next callback, and a request not yet
  // sent is refused by fetch_send.
  for (auto& [rid, r] : requests_) r->cancelled = true;
}

namespace {

constexpr ArgSpec kFetch[] = {{"clientConfig", ArgType::Object}};
constexpr ArgSpec kClientConfig[] = {{"method", ArgType::String, kOptional},
                                     {"url", ArgType::String},
                                     {"headers", ArgType::StringPairs, kOptional},
                                     {"data", ArgType::String, kOptional}};
constexpr ArgSpec kRid[] = {{"rid", ArgType::U64}};

}  // namespace

Result<json> HttpPlugin::fetch(std::string_view command, const json& args,
                               std::optional<std::string> bytes, std::optional<uint32_t> scope) {
  const auto& config = args["clientConfig"];
  if (auto ok = check_args(command, kClientConfig, config, "clientConfig"); !ok)
    return fail(ok.error());
  Args in(config);
  auto request = std::make_shared<Request>();
  request->method = in.opt_str("method").value_or("GET");
  // Upper case, so that "post" becomes "POST" and meets the exact comparisons in transfer.
  for (auto& c : request->method)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!is_token(request->method)) return fail(fmt::format("invalid method {}", request->method));
  const auto text = in.str("url");
  auto url = parse_url(text);
  if (!url) return fail(url.error());
  // The scope is checked on the parsed URL, before anything reaches the network.
  auto it = scope ? scopes_.find(*scope) : scopes_.end();
  // A call without a scope, or with one that has no entry, is refused just like a URL outside its
  // scope.
  if (it == scopes_.end() || !it->second.allows(*url)) return fail(scope_error(text));
  request->url = std::move(*url);
  request->scope = it->second;
  if (const json& headers = in.value("headers"); !headers.is_null()) {
    for (const auto& h : headers) {
      auto name = h[0].get<std::string>();
      auto value = h[1].get<std::string>();
      if (!is_token(name)) return fail(fmt::format("invalid header name {}", name));
      if (!is_header_value(value)) return fail(fmt::format("invalid value of header {}", name));
      request->headers.emplace_back(std::move(name), std::move(value));
    }
  }
  // The body comes as Base64 in `data`, or as the call's raw bytes (a large body).
  if (auto data = in.opt_str("data")) {
    if (bytes) return fail("the body is given both as data and as bytes");
    auto body = base64::decode_string(*data);
    if (!body) return fail("data is not valid Base64");
    request->body = std::move(*body);
  } else if (bytes) {
    request->body = std::move(*bytes);
  }
  request->rid = next_rid_++;
  trace("http_fetch_made", long(request->rid));
  std::lock_guard lock(mutex_);
  requests_[request->rid] = request;
  return request->rid;
}

std::shared_ptr<HttpPlugin::Request> HttpPlugin::find(uint64_t rid, std::string& error) {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(rid);
  if (it == requests_.end()) {
    error = fmt::format("request {} not found", rid);
    return nullptr;
  }
  return it->second;
}

// Runs on a pool thread and returns only after the last hop. Each pass of the loop sends one
// request with the same handle; a redirect changes url, and where needed method, headers and body,
// for the next pass. Anything else leaves through finish.
void HttpPlugin::transfer(const std::shared_ptr<Request>& r, const Responder& responder) {
  trace("http_transfer", long(r->body ? r->body->size() : 0));
  r->send = responder;
  const CurlEasy easy(curl_easy_init());
  r->easy = easy.get();
  // Before the head has been answered, an end of the transfer rejects fetch_send; afterwards that
  // call is settled and the error waits in the request for fetch_read_body. done is set under the
  // lock, so a reader about to wait cannot miss it.
  auto finish = [&](std::string error) {
    if (!r->head_answered)
      responder.reject(error.empty() ? "connection closed before the answer" : error);
    {
      std::lock_guard lock(r->mutex);
      r->done = true;
      r->error = std::move(error);
    }
    r->cv.notify_all();
  };
  if (!easy) return finish("out of memory");

  std::string method = r->method;
  // The transfer takes the body (megabytes for a recording): not copied, and let go with it.
  std::optional<std::string> body = std::move(r->body);
  auto headers = r->headers;
  ParsedUrl url = r->url;
  char error_buffer[CURL_ERROR_SIZE];
  for (int hop = 0;; ++hop) {
    // Clears the options of the previous hop, which point to its header list and body, but keeps
    // open connections for reuse.
    curl_easy_reset(easy.get());
    CurlList list;
    bool has_type = false, has_expect = false;
    for (const auto& [name, value] : headers) {
      has_type |= ascii::iequals(name, "Content-Type");
      has_expect |= ascii::iequals(name, "Expect");
      // "Name;" sends a header with an empty value; "Name: value" everything else.
      std::string line = name;
      line += value.empty() ? ";" : ": ";
      line += value;
      list.reset(curl_slist_append(list.release(), line.c_str()));
    }
    // A name with a colon and no value makes libcurl leave out its own header: here "Expect:
    // 100-continue", and below the form type it would add to a POST body.
    if (!has_expect) list.reset(curl_slist_append(list.release(), "Expect:"));
    if (body && !has_type) list.reset(curl_slist_append(list.release(), "Content-Type:"));

    CURL* e = easy.get();
    error_buffer[0] = 0;
    // libcurl gets the parsed handle that belongs to the URL checked against the scope, so the
    // text is not parsed a second time and perhaps read differently.
    curl_easy_setopt(e, CURLOPT_CURLU, url.handle.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);            // followed here, each hop checked
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not ours
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the cookie engine, over the shared jar
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, r.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, r.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, r.get());
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (body || method == "POST" || method == "PUT" || method == "PATCH") {
      // A POST, PUT or PATCH without a body still says "Content-Length: 0", as browsers do;
      // servers may refuse such a request without a length.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body ? body->size() : 0));
      // libcurl does not copy these bytes, so body has to live until the transfer returns; the
      // size set before lets it contain NUL bytes. The option also makes the method POST, which is
      // why the others, even a GET with a body, need CUSTOMREQUEST.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : "");
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    r->redirecting = false;
    trace("http_perform");
    CURLcode rc = curl_easy_perform(e);
    trace("http_performed");
    // An abort by a callback also shows up as an error code, so the flags are looked at first to
    // report the real reason.
    if (r->cancelled) return finish("Request cancelled");
    if (r->body_cancelled) return finish("body cancelled");
    if (r->too_large) {
      return finish(
          fmt::format("the answer of {} is larger than {} bytes", url.text, kMaxHttpAnswerBytes));
    }
    if (rc != CURLE_OK) {
      return finish(fmt::format("error sending request for url ({}): {}", url.text,
                                error_buffer[0] ? error_buffer : curl_easy_strerror(rc)));
    }
    if (!r->redirecting) return finish("");

    // A redirect: the next URL must be in the same scope as the first.
    char* location = nullptr;
    // libcurl resolves a relative Location against the current URL, so this one is absolute even
    // though following is off.
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    if (!location)
      return finish(fmt::format("redirect without a usable location from url ({})", url.text));
    std::string next_text = location;
    // hop starts at 0: the tenth request is hop 9, and a redirect in answer to it ends the fetch
    // here.
    if (hop + 1 >= kMaxRedirects)
      return finish(fmt::format("too many redirects for url ({})", r->url.text));
    auto next = parse_url(next_text);
    if (!next) return finish(next.error());
    if (!r->scope.allows(*next)) return finish(scope_error(next_text));
    // 303, and 301/302 after a POST, continue as GET without the body.
    if ((r->status == 303 && method != "HEAD") ||
        ((r->status == 301 || r->status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
      std::erase_if(headers, [](const auto& h) {
        return ascii::iequals(h.first, "Content-Type") || ascii::iequals(h.first, "Content-Length");
      });
    }
    // Credentials stay with the origin they were meant for.
    if (next->scheme != url.scheme || next->host != url.host || next->port != url.port) {
      // Removed from the local list for good: a later hop back to the first origin does not send
      // them either. A change from https to http on the same host counts as another origin too.
      std::erase_if(headers, [](const auto& h) {
        return ascii::iequals(h.first, "Authorization") || ascii::iequals(h.first, "Cookie") ||
               ascii::iequals(h.first, "Proxy-Authorization");
      });
    }
    url = std::move(*next);
  }
}

bool HttpPlugin::handle(App& app, std::string_view command, Invoke& call,
                        std::optional<uint32_t> scope) {
  if (command == "fetch") {
    if (accept_args(call, kFetch))
      call.responder.answer(fetch(call.command, call.args, std::move(call.bytes), scope));
    return true;
  }
  if (command != "fetch_send" && command != "fetch_read_body" && command != "fetch_cancel" &&
      command != "fetch_cancel_body") {
    return false;
  }
  if (!accept_args(call, kRid)) return true;
  std::string error;
  auto request = find(Args(call.args).u64("rid"), error);
  if (!request) {
    call.responder.reject(error);
    return true;
  }
  const auto& responder = call.responder;
  if (command == "fetch_send") {
    bool again;
    {
      // Test and set under one lock: of two simultaneous fetch_send calls only one starts a
      // transfer.
      std::lock_guard lock(request->mutex);
      again = request->sent;
      request->sent = true;
    }
    if (again) {
      responder.reject(fmt::format("request {} was already sent", request->rid));
      return true;
    }
    if (request->cancelled) {
      std::lock_guard lock(mutex_);
      requests_.erase(request->rid);
      responder.reject("Request cancelled");
      return true;
    }
    app.pool().spawn([this, request, responder] { transfer(request, responder); });
    return true;
  }
  if (command == "fetch_read_body") {
    app.pool().spawn([this, request, responder] {
      std::unique_lock lock(request->mutex);
      // A request that was not sent has no transfer that could end the wait below.
      if (!request->sent)
        return responder.reject(fmt::format("request {} was not sent", request->rid));
      request->cv.wait(
          lock, [&] { return request->done || request->body_cancelled || request->cancelled; });
      std::string error = request->body_cancelled ? "body cancelled"
                          : request->cancelled    ? "Request cancelled"
                                                  : request->error;
      // A second read that found the request before the first one removed it gets this error; a
      // later one is told that the request was not found.
      if (error.empty() && request->body_taken) error = "body already read";
      request->body_taken = true;
      std::string body = std::move(request->received);
      // Released before mutex_ is taken, so that the two locks are not nested.
      lock.unlock();
      {
        std::lock_guard map_lock(mutex_);
        requests_.erase(request->rid);
      }
      if (!error.empty()) return responder.reject(error);
      responder.resolve(base64::encode(body));
    });
    return true;
  }
  // fetch_cancel and fetch_cancel_body: the running transfer stops at its next callback.
  bool sent;
  {
    // The flag is set under the lock, although it is atomic, so that a reader between its check
    // and its wait cannot miss the notification.
    std::lock_guard lock(request->mutex);
    (command == "fetch_cancel" ? request->cancelled : request->body_cancelled) = true;
    sent = request->sent;
  }
  request->cv.notify_all();
  // A cancelled request that was never sent stays, so that sending it reports the cancel.
  if (command == "fetch_cancel_body" || sent) {
    std::lock_guard lock(mutex_);
    requests_.erase(request->rid);
  }
  responder.resolve(nullptr);
  return true;
}

std::shared_ptr<HttpPlugin> http(HttpScopes scopes) {
  return std::make_shared<HttpPlugin>(std::move(scopes));
}

}  // namespace shell::plugins
