/*
 * Answers page requests from a sorted table of brotli-compressed files. serve turns the path into
 * a key with resolve_key, fetches the body, and derives the content type from the key rather than
 * from the requested path. Lookups go through find, which relies on the table's order, and bodies
 * are decompressed anew on each load, with nothing cached.
 */
#include "shell/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/ascii.h"

namespace shell::assets {

const Entry* EmbeddedAssets::find(std::string_view key) const {
  // lower_bound gives the first key not less than the wanted one, which may be a different key or
  // the end, hence both tests below. An unsorted table would make existing keys seem absent.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

Result<std::string> EmbeddedAssets::load(std::string_view key) const {
  const Entry* e = find(key);
  if (!e) return fail(fmt::format("asset {} not found", key));
  std::string out(e->raw_size, '\0');
  // Passed in as the room available and set by the decoder to the bytes written. Too small a
  // raw_size makes the decoder fail, and too large a one shows up as a difference from got.
  size_t got = out.size();
  auto rc = BrotliDecoderDecompress(e->size, e->data, &got, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || got != e->raw_size) {
    return fail(fmt::format("asset {} failed to decompress", key));
  }
  return out;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  auto r = load(key);
  // An absent key and a damaged block both become nullopt here; callers that need the reason use
  // load.
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::vector<std::string> EmbeddedAssets::keys() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.emplace_back(e.key);
  return out;
}

std::string resolve_key(const AssetSource& assets, std::string_view path) {
  std::string p = path.empty() ? std::string("index.html") : std::string(path);
  // The order decides when several exist: "settings" is tried as "settings", "settings.html", then
  // "settings/index.html".
  for (std::string candidate : {p, p + ".html", p + "/index.html"}) {
    if (assets.contains(candidate)) return candidate;
  }
  // Returned without a lookup, so if this key is absent too, the failure appears when serve loads
  // it.
  return "/index.html";
}

std::string content_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},     {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".otf", "font/otf"},         {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".map", "application/json"}, {".wav", "audio/wav"},         {".mp3", "audio/mpeg"},
  };
  auto slash = key.rfind('/');
  // Only the last path segment is searched, so the dot in "v1.2/readme" is not taken for an
  // extension.
  auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = ascii::lower(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

Result<Response> serve(const AssetSource& assets, std::string_view path, std::string_view csp) {
  Response r;
  r.key = resolve_key(assets, path);
  // Embedded assets are loaded directly to keep the decompression error, which get would reduce to
  // "not found".
  if (const auto* embedded = dynamic_cast<const EmbeddedAssets*>(&assets)) {
    auto body = embedded->load(r.key);
    if (!body) return fail(body.error());
    r.body = std::move(*body);
  } else {
    auto body = assets.get(r.key);
    if (!body) return fail(fmt::format("asset {} not found", r.key));
    r.body = std::move(*body);
  }
  r.mime = content_type(r.key);
  if (r.mime == "text/html") r.csp = std::string(csp);
  return r;
}

}  // namespace shell::assets
