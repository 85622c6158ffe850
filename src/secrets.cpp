#include "src/secrets.h"

#include <fmt/format.h>

#include <cstdlib>
#include <span>

namespace secrets {
namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    size_t len = c < 0x80                   ? 1
                 : (c >= 0xC2 && c <= 0xDF) ? 2
                 : (c >= 0xE0 && c <= 0xEF) ? 3
                 : (c >= 0xF0 && c <= 0xF4) ? 4
                                            : 0;
    if (len == 0) return Utf8Fault{i, 1};
    // The valid range of the second byte depends on the first.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= n) return Utf8Fault{i, 0};
      unsigned char b = s[i + k];
      bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return Utf8Fault{i, k};
    }
    i += len;
  }
  return std::nullopt;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  auto fault = first_utf8_fault(bytes);
  if (!fault) return std::nullopt;
  if (fault->length == 0)
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length,
                     fault->index);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (auto fault = first_utf8_fault(bytes)) {
    out.append(bytes.substr(0, fault->index));
    out.append("\xEF\xBF\xBD");
    if (fault->length == 0) return out;
    bytes.remove_prefix(fault->index + fault->length);
  }
  out.append(bytes);
  return out;
}

namespace imp {

shell::Result<std::unique_ptr<platform::Keychain>> login_keychain(std::string_view name) {
  const char* home = std::getenv("HOME");
  if (!home)
    return shell::fail(
        fmt::format("keychain entry '{}': HOME: environment variable not found", name));
  if (utf8_error(home))
    return shell::fail(
        fmt::format("keychain entry '{}': HOME: environment variable was not valid unicode", name));
  auto keychain = platform::open_keychain(std::string(home) + std::string(kKeychainSuffix));
  if (!keychain)
    return shell::fail(fmt::format("keychain entry '{}': {}", name, keychain.error().message));
  return std::move(*keychain);
}

shell::Status set(std::string_view name, std::string_view value) {
  auto keychain = login_keychain(name);
  if (!keychain) return shell::fail(keychain.error());
  auto data = bytes_of(value);
  platform::KeychainResult<void> done;
  if (auto item = (*keychain)->find_generic_password(kService, name); item) {
    done = (*keychain)->modify_item_data(**item, data);
  } else {
    done = (*keychain)->add_generic_password(kService, name, data);
  }
  if (!done) return shell::fail(fmt::format("keychain set '{}': {}", name, done.error().message));
  return {};
}

shell::Result<std::optional<std::string>> get(std::string_view name) {
  auto keychain = login_keychain(name);
  if (!keychain) return shell::fail(keychain.error());
  auto item = (*keychain)->find_generic_password(kService, name);
  if (!item) {
    if (item.error().status == platform::keychain_status::kItemNotFound) return std::nullopt;
    return shell::fail(fmt::format("keychain get '{}': {}", name, item.error().message));
  }
  const auto& data = (*item)->data();
  std::string value(data.begin(), data.end());
  if (auto bad = utf8_error(value))
    return shell::fail(fmt::format("keychain get '{}': {}", name, *bad));
  return value;
}

shell::Status delete_(std::string_view name) {
  auto keychain = login_keychain(name);
  if (!keychain) return shell::fail(keychain.error());
  auto item = (*keychain)->find_generic_password(kService, name);
  if (!item) {
    if (item.error().status == platform::keychain_status::kItemNotFound) return {};
    return shell::fail(fmt::format("keychain delete '{}': {}", name, item.error().message));
  }
  // A failed deletion of a found item is reported too: the item is still there.
  if (auto done = (*keychain)->delete_item(**item); !done)
    return shell::fail(fmt::format("keychain delete '{}': {}", name, done.error().message));
  return {};
}

}  // namespace imp
}  // namespace secrets
