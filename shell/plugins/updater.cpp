/*
 * Drives an update in two steps requested by the page. A check downloads the manifest and keeps a
 * newer version's offer under a number; the install takes that number back, downloads the archive
 * into memory, verifies its signature and signed version, and then has the same bytes installed.
 * Both downloads run through http_get, whose curl callbacks share one Transfer for limits,
 * progress and the cause of an abort. The work runs on the application's pool, so a mutex guards
 * the offers and a flag admits one install at a time. initialize must run before either command,
 * because it completes the settings and parses the key.
 */
#include "shell/plugins/updater.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>

#include "platform/ascii.h"
#include "platform/base64.h"
#include "shell/curl_handle.h"
#include "shell/update_install.h"

namespace shell::plugins {
namespace {

// 1 << 20 is 1,048,576 bytes (1 MiB). It bounds the downloaded manifest, the local settings file
// and the parser's input.
constexpr size_t kMaxManifest = 1 << 20;         // bytes
// 1 GiB. This also bounds memory, since the archive is held whole in Transfer::body.
constexpr size_t kMaxArchive = size_t(1) << 30;  // bytes
// The platform key of this build in the manifest's "platforms".
constexpr std::string_view kPlatform = "linux-x86_64";
constexpr std::string_view kNotInstalled =
    "install: this copy of Talvo does not run from an installed folder";

// The state of one http_get call, which the curl callbacks reach through their void pointer. The
// caller sets the limit, the stall time and the hooks, http_get sets the clocks, and the callbacks
// fill in the rest. Use a new one for each request: http_get does not clear the body or the flags.
struct Transfer {
  std::string body;
  // At the default of 0 the first byte of a body already ends the transfer, so a caller must set
  // it.
  size_t limit = 0;
  // Like past_deadline and stalled, set just before a callback aborts, so that http_get can name
  // the real cause.
  bool too_large = false;
  std::optional<uint64_t> length;  // Content-Length of the final answer
  bool started = false;
  std::function<void(std::optional<uint64_t>)> on_start;
  std::function<void(size_t)> on_chunk;
  std::chrono::steady_clock::time_point deadline;
  // A transfer that receives no byte for this long ends ("stalled"), however long it may take in
  // all.
  std::chrono::milliseconds stall{};
  std::chrono::steady_clock::time_point last_progress;
  // Starts below any real count, so the first progress call sees a change even at 0 bytes and
  // starts the stall clock.
  curl_off_t received = -1;
  bool past_deadline = false;
  bool stalled = false;
};

// A non-zero return makes curl abort the transfer. The deadline is tested first, so it is the
// cause reported when both times have run out. With a stall time of 30 s and the last byte seen at
// second 10, the first call at or after second 40 ends the transfer.
int on_progress(void* self, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (now_received != t->received) {
    t->received = now_received;
    t->last_progress = now;
  }
  if (now >= t->deadline) {
    t->past_deadline = true;
    return 1;  // ends the transfer
  }
  // A stall time of zero, the default, turns this test off.
  if (t->stall.count() > 0 && now - t->last_progress >= t->stall) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// curl calls this for each header line, status lines and redirect answers included. The length is
// built digit by digit: "Content-Length: 1024" gives 1, 10, 102, 1024. The return value must equal
// the bytes received, since curl takes any other count as a failure.
size_t on_header(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  try {
    std::string_view line(data, size * n);
    // Without the reset, a redirect's own length would survive when the final answer gives none,
    // and http_get would report a complete body as incomplete.
    if (line.starts_with("HTTP/")) t->length.reset();  // a new answer (after a redirect)
    constexpr std::string_view name = "content-length:";
    if (line.size() > name.size() && ascii::istarts_with(line, name)) {
      uint64_t v = 0;
      bool digits = false;
      for (char c : line.substr(name.size())) {
        if (c >= '0' && c <= '9') {
          v = v * 10 + uint64_t(c - '0');
          digits = true;
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
          // One foreign character voids the whole value: "12x" stores nothing.
          digits = false;
          break;
        }
      }
      if (digits) t->length = v;
    }
  } catch (...) {
    // An exception must not unwind through curl's C code, so here and in on_body it becomes a
    // short count instead.
    return 0;  // ends the transfer
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  try {
    const size_t len = size * n;
    // Tested before appending, so the body never grows past the limit, while one of exactly that
    // size passes. With 1,040,000 bytes held and a limit of 1,048,576, a chunk of 16,384 would
    // make 1,056,384 and is refused.
    if (t->body.size() + len > t->limit) {
      t->too_large = true;
      return 0;
    }
    // The headers come before the body, so the length is settled by the time on_start receives it.
    if (!t->started) {
      t->started = true;
      if (t->on_start) t->on_start(t->length);
    }
    t->body.append(data, len);
    if (t->on_chunk) t->on_chunk(len);
    return len;
  } catch (...) {
    return 0;
  }
}

// "6 h", "30 min", "45 s", "300 ms".
std::string describe(std::chrono::milliseconds d) {
  // Picks the largest unit that divides the time exactly, so nothing is rounded: 5,400,000 ms is
  // no whole number of hours and reads "90 min", and 1,500 ms stays "1500 ms".
  if (d.count() % 3600000 == 0) return fmt::format("{} h", d.count() / 3600000);
  if (d.count() % 60000 == 0) return fmt::format("{} min", d.count() / 60000);
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// GET of a whole body within `deadline`, with the optional progress hooks; fails on anything
// but a 2xx answer, and when no byte arrives for the transfer's stall time.
Result<std::string> http_get(const std::string& url, Transfer& t,
                             std::chrono::milliseconds deadline) {
  const CurlEasy curl(curl_easy_init());
  if (!curl) return fail("cannot start a request");
  // Zero-filled, so an empty first character later shows that curl left no detailed message.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  // This list covers the URL itself, the next one the targets of redirects.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which do not suit a program with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
  // Answers of 400 and above become errors, so a server's error page is not taken for a manifest
  // or an archive.
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  // The deadline and the stall time are kept by the progress callback, which curl calls at
  // least once a second.
  t.deadline = std::chrono::steady_clock::now() + deadline;
  t.last_progress = std::chrono::steady_clock::now();
  // curl leaves the progress callback uncalled unless this option is 0.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);
  const CURLcode rc = curl_easy_perform(curl.get());
  // The callbacks' flags are read before rc, because curl itself would report just an aborted
  // callback or a write error.
  if (t.too_large) return fail(fmt::format("{}: answer too large", url));
  if (t.past_deadline)
    return fail(fmt::format("{}: not finished within {}", url, describe(deadline)));
  if (t.stalled) return fail(fmt::format("{}: stalled: no data for {}", url, describe(t.stall)));
  if (rc != CURLE_OK) {
    return fail(fmt::format("{}: {}", url, error[0] ? error : curl_easy_strerror(rc)));
  }
  // Without a Content-Length this comparison is skipped.
  if (t.length && *t.length != t.body.size())
    return fail(fmt::format("{}: incomplete download", url));
  // The body belongs to the caller's Transfer, so without the move up to 1 GiB would be copied.
  return std::move(t.body);
}

// Checks the version first, then this platform's entry. `out` receives the whole document, because
// check also reads the date and notes from it; it is filled even when a later test fails.
Result<UpdaterPlugin::Offer> parse_manifest(const std::string& text, json& out) {
  auto parsed = parse_outside_json(text, {.max_bytes = kMaxManifest});
  if (!parsed && parsed.error() == kNotValidJson) return fail("update manifest: not JSON");
  if (!parsed) return fail("update manifest: " + parsed.error());
  out = std::move(*parsed);
  if (!out.is_object() || !out.contains("version") || !out["version"].is_string()) {
    return fail("update manifest: no version");
  }
  UpdaterPlugin::Offer offer;
  offer.version = out["version"].get<std::string>();
  // "v1.4.0" becomes "1.4.0", the spelling check_signed_version later compares with.
  if (offer.version.starts_with('v')) offer.version.erase(0, 1);
  if (!SemVer::parse(offer.version))
    return fail(fmt::format("update manifest: invalid version {}", offer.version));
  const json* platforms = out.contains("platforms") ? &out["platforms"] : nullptr;
  if (!platforms || !platforms->is_object() || !platforms->contains(kPlatform)) {
    return fail(fmt::format("update manifest: nothing for {}", kPlatform));
  }
  const json& p = (*platforms)[std::string(kPlatform)];
  if (!p.is_object() || !p.contains("url") || !p["url"].is_string() || !p.contains("signature") ||
      !p["signature"].is_string()) {
    return fail(fmt::format("update manifest: {} needs a url and a signature", kPlatform));
  }
  offer.url = p["url"].get<std::string>();
  if (!offer.url.starts_with("https://") && !offer.url.starts_with("http://")) {
    return fail("update manifest: the archive's url is not http or https");
  }
  // The signature file's text, Base64-encoded as the key is.
  auto signature = base64::decode_string(p["signature"].get<std::string>());
  // Only the encoding is tested here; the signature can be verified once the archive has been
  // downloaded.
  if (!signature) return fail("update manifest: the signature is not Base64");
  offer.signature = std::move(*signature);
  return offer;
}

// The archive's version as its signature's trusted comment names it. The publisher signs
// "talvo-<version>-<platform>.tar.gz" with minisign, whose trusted comment is
// "timestamp:<t>\tfile:<name>" (and "\thashed" for the prehashed form); the manifest around it
// is not signed, so the version it offers must be the signed one, and newer than this one.
Status check_signed_version(std::string_view comment, std::string_view offered,
                            const SemVer& running) {
  // If several fields begin with "file:", the last one counts.
  std::optional<std::string_view> file;
  while (!comment.empty()) {
    const size_t tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (field.starts_with("file:")) file = field.substr(5);
    // The last field has no tab after it. Going on would compute npos + 1, which wraps to 0,
    // removes nothing and loops forever.
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  constexpr std::string_view prefix = "talvo-";
  const std::string suffix = fmt::format("-{}.tar.gz", kPlatform);
  std::string_view version;
  // The size test keeps prefix and suffix from overlapping and leaves at least one character for
  // the version. In "talvo-1.5.0-linux-x86_64.tar.gz", 31 characters less 6 and 20 leave "1.5.0".
  if (file && file->size() > prefix.size() + suffix.size() && file->starts_with(prefix) &&
      file->ends_with(suffix)) {
    version = file->substr(prefix.size(), file->size() - prefix.size() - suffix.size());
    if (version.starts_with('v')) version.remove_prefix(1);
  }
  const auto semver = SemVer::parse(version);
  if (!semver) {
    return fail(
        fmt::format("signature: the trusted comment names no Talvo archive for {}", kPlatform));
  }
  // Compares the signed version, so an old archive with a valid signature is refused even when the
  // manifest announces it as new.
  if (compare(*semver, running) <= 0) {
    return fail(
        fmt::format("install: the signed archive is version {}, not newer than the "
                    "running {}",
                    version, running.to_string()));
  }
  // Compares text, not precedence, so versions differing only in build metadata are told apart.
  // Both sides have already lost a leading "v".
  if (version != offered) {
    return fail(fmt::format("signature: the archive is signed as version {}, not the offered {}",
                            version, offered));
  }
  return {};
}

}  // namespace

// Lenient: missing or mistyped entries are passed over without an error. The endpoints keep their
// order, which is the order check tries them in.
UpdaterConfig updater_config(const json& plugins) {
  UpdaterConfig c;
  if (!plugins.is_object() || !plugins.contains("updater")) return c;
  const json& u = plugins["updater"];
  if (u.contains("endpoints") && u["endpoints"].is_array()) {
    for (const auto& e : u["endpoints"]) {
      if (e.is_string()) c.endpoints.push_back(e.get<std::string>());
    }
  }
  if (u.contains("pubkey") && u["pubkey"].is_string()) c.pubkey = u["pubkey"].get<std::string>();
  return c;
}

// Strict, unlike updater_config: both keys must be present as strings, and any other key is an
// error rather than being ignored.
Result<UpdaterConfig> updater_config_file(const std::filesystem::path& file) {
  const std::string what = fmt::format("update settings {}", file.string());
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("{}: cannot read the file", what));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.size() > kMaxManifest) return fail(fmt::format("{}: too large", what));
  auto parsed = parse_outside_json(text, {.max_bytes = kMaxManifest});
  if (!parsed && parsed.error() == kNotValidJson) return fail(fmt::format("{}: not JSON", what));
  if (!parsed) return fail(fmt::format("{}: {}", what, parsed.error()));
  json j = std::move(*parsed);
  if (!j.is_object()) return fail(fmt::format("{}: not a JSON object", what));
  for (const auto& [key, value] : j.items()) {
    if (key != "updater_endpoint" && key != "updater_pubkey") {
      return fail(fmt::format(
          "{}: \"{}\" is not read at run time (only updater_endpoint and updater_pubkey)", what,
          key));
    }
    if (!value.is_string()) return fail(fmt::format("{}: \"{}\" must be a text", what, key));
  }
  if (!j.contains("updater_endpoint") || !j.contains("updater_pubkey")) {
    return fail(fmt::format("{}: needs updater_endpoint and updater_pubkey", what));
  }
  UpdaterConfig c;
  const std::string endpoint = j["updater_endpoint"].get<std::string>();
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
    return fail(fmt::format("{}: updater_endpoint is not an http or https URL", what));
  }
  c.endpoints = {endpoint};
  c.pubkey = j["updater_pubkey"].get<std::string>();
  // Parsed just to refuse a bad key early; the configuration keeps the text, and initialize parses
  // it again.
  if (auto key = minisign::parse_public_key_base64(c.pubkey); !key) {
    return fail(fmt::format("{}: {}", what, key.error()));
  }
  return c;
}

UpdaterPlugin::UpdaterPlugin(UpdaterConfig config) : config_(std::move(config)) {}

// The context's settings apply only if the constructor received neither endpoints nor a key. A
// configuration with one of the two is kept as it is, not mixed with the context's.
Status UpdaterPlugin::initialize(App& app) {
  if (config_.endpoints.empty() && config_.pubkey.empty()) {
    auto from_context = updater_config(app.context().plugins);
    config_.endpoints = std::move(from_context.endpoints);
    config_.pubkey = std::move(from_context.pubkey);
  }
  // A key that does not parse fails every update, not the application's start.
  if (auto key = minisign::parse_public_key_base64(config_.pubkey)) {
    key_ = *key;
  } else {
    key_error_ = key.error();
  }
  // What an install killed halfway left (a staging folder of tens of MiB) goes at the next
  // start, off the main thread.
  if (auto where = root()) {
    // The path is captured by value, because `where` ends with this block while the task may run
    // later.
    app.pool().spawn([where = *where] { updates::clear_leftovers(where); });
  }
  return {};
}

// True means the command was recognised, even if it is answered with a rejection. The pool tasks
// hold `this` and a reference to `app`, so both must outlive them.
bool UpdaterPlugin::handle(App& app, std::string_view command, Invoke& call,
                           std::optional<uint32_t>) {
  if (command == "check") {
    app.pool().spawn([this, &app, responder = call.responder] { check(app, responder); });
    return true;
  }
  if (command == "download_and_install") {
    static constexpr ArgSpec kInstall[] = {{"rid", ArgType::U64},
                                           {"onEvent", ArgType::Object, kOptional}};
    static constexpr ArgSpec kChannel[] = {{"__channel", ArgType::U64}};
    if (!accept_args(call, kInstall)) return true;
    if (const json& on_event = Args(call.args).value("onEvent"); !on_event.is_null()) {
      if (auto ok = check_args(call.command, kChannel, on_event, "onEvent"); !ok) {
        call.responder.reject(ok.error());
        return true;
      }
    }
    // One install at a time: a second request while one runs is refused at once.
    if (installing_.exchange(true)) {
      // exchange sets the flag and reads its old value in one step, so two simultaneous requests
      // cannot both pass. The refused one leaves the flag to the running install.
      call.responder.reject("install: an update is already being installed");
      return true;
    }
    app.pool().spawn(
        [this, &app, window = call.window, args = call.args, responder = call.responder] {
          auto done = download_and_install(app, window, args);
          // Free before the answer, so the page's next request after it is not refused.
          installing_ = false;
          if (done)
            responder.resolve(nullptr);
          else
            responder.reject(done.error());
        });
    return true;
  }
  return false;
}

// Only a failed download moves on to the next endpoint. The first one that delivers a body
// decides: a bad manifest rejects, and a version that is not newer resolves with null. If all
// fail, the last error is reported.
void UpdaterPlugin::check(App& app, const Responder& responder) {
  if (config_.endpoints.empty()) return responder.reject("no update endpoint is configured");
  std::string last_error;
  for (const auto& endpoint : config_.endpoints) {
    Transfer t;
    t.limit = kMaxManifest;
    t.stall = config_.stall_deadline;
    auto body = http_get(endpoint, t, config_.manifest_deadline);
    if (!body) {
      last_error = body.error();
      continue;
    }
    json manifest;
    auto offer = parse_manifest(*body, manifest);
    if (!offer) return responder.reject(offer.error());
    const SemVer& running = app.context().package.version;
    // The parse result is dereferenced untested because parse_manifest has already parsed this
    // same string.
    if (compare(*SemVer::parse(offer->version), running) <= 0) return responder.resolve(nullptr);
    uint64_t rid;
    {
      std::lock_guard lock(mutex_);
      rid = next_rid_++;
      // The page gets just the number, so the url and signature used later are the ones kept here.
      offers_[rid] = *offer;
    }
    json answer = json::object();
    answer["rid"] = rid;
    answer["currentVersion"] = running.to_string();
    answer["version"] = offer->version;
    answer["date"] = manifest.contains("pub_date") && manifest["pub_date"].is_string()
                         ? manifest["pub_date"]
                         : json(nullptr);
    answer["body"] = manifest.contains("notes") && manifest["notes"].is_string() ? manifest["notes"]
                                                                                 : json(nullptr);
    // Whether this copy can install it at all, known before anything is downloaded.
    answer["installable"] = root().has_value();
    return responder.resolve(std::move(answer));
  }
  responder.reject(last_error);
}

// Tests that need no network come first: the offer, the key and the install folder. A failure
// leaves the offer in place, so the page can try again with the same rid; success removes it.
Status UpdaterPlugin::download_and_install(App& app, const std::string& window, const json& args) {
  const uint64_t rid = Args(args).u64("rid");
  std::optional<uint64_t> channel;
  if (const json& on_event = Args(args).value("onEvent"); !on_event.is_null()) {
    channel = Args(on_event).u64("__channel");
  }
  Offer offer;
  {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) return fail("unknown update; check again");
    // Copied so that the lock is not held during the download and a check can store offers
    // meanwhile.
    offer = it->second;
  }
  if (!key_) return fail(key_error_);
  const auto root = this->root();
  if (!root) return fail(std::string(kNotInstalled));
  // Does nothing when the page passed no onEvent. For channel 7 the event is named "__channel:7".
  auto send = [&](const json& message) {
    if (channel) app.emit_to(window, fmt::format("__channel:{}", *channel), message);
  };
  Transfer t;
  t.limit = kMaxArchive;
  t.stall = config_.stall_deadline;
  t.on_start = [&](std::optional<uint64_t> length) {
    send({{"event", "Started"},
          {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
  };
  t.on_chunk = [&](size_t n) { send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
  auto archive = http_get(offer.url, t, config_.download_deadline);
  if (!archive) return fail(fmt::format("download: {}", archive.error()));
  // An empty body may start no transfer; this still gives the page a "Started" before "Finished".
  if (!t.started) send({{"event", "Started"}, {"data", {{"contentLength", 0}}}});
  // Marks the end of the download alone. Verification and installation follow, and their outcome
  // is the command's answer.
  send({{"event", "Finished"}});
  // The bytes that were verified are the bytes that are installed, as the version they are
  // signed as.
  auto comment = minisign::verify(*key_, offer.signature, *archive);
  if (!comment) return fail(comment.error());
  if (auto ok = check_signed_version(*comment, offer.version, app.context().package.version); !ok)
    return fail(ok.error());
  auto installed = updates::install_archive(*root, offer.version, *archive,
                                            {.start_deadline = config_.start_deadline});
  if (!installed) return fail(installed.error());
  {
    std::lock_guard lock(mutex_);
    offers_.erase(rid);
  }
  return {};
}

// A configured folder takes precedence over the detected one. With neither, check answers
// installable as false and download_and_install refuses before downloading.
std::optional<std::filesystem::path> UpdaterPlugin::root() const {
  return config_.install_root ? config_.install_root : updates::install_root();
}

std::shared_ptr<UpdaterPlugin> updater(UpdaterConfig config) {
  return std::make_shared<UpdaterPlugin>(std::move(config));
}

}  // namespace shell::plugins
