/*
 * Reads minisign keys and signatures and checks them with OpenSSL. Both texts are split into lines
 * whose Base64 decodes to a fixed layout: 2 bytes of algorithm, 8 of key id, then the key or
 * signature. verify checks the shape, algorithm and key id first, then the signature over the
 * data, then the one over the trusted comment, and returns that comment only when both hold.
 */
#include "shell/minisign.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base64.h"
#include "shell/handle.h"

namespace shell::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
// The closing space belongs to the prefix: verify cuts off exactly this length, and the rest is
// the signed text.
constexpr std::string_view kTrusted = "trusted comment: ";

// The text's lines, a trailing line break (and carriage returns) dropped.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line break adds no line, but an
  // empty line before it counts.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Reads 64 bytes at `sig`, so callers check the decoded length first.
bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, std::string_view msg) {
  Handle<EVP_PKEY, EVP_PKEY_free> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  Handle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 hashes the message itself; OpenSSL offers it only through
  // the one-shot EVP_DigestVerify below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // Only 1 means a valid signature; 0 and negative results both count as failure.
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const uint8_t*>(msg.data()),
                          msg.size()) == 1;
}

Result<std::string> blake2b512(std::string_view data) {
  unsigned char out[64];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) != 1 ||
      len != 64) {
    return fail("signature: BLAKE2b-512 is not available");
  }
  // The raw digest bytes, not hex: this is the message that gets verified.
  return std::string(reinterpret_cast<char*>(out), 64);
}

}  // namespace

std::string PublicKey::id_text() const {
  std::string s;
  // The id is stored with its lowest byte first, so it prints backwards: 42 C0 ... D5 35 becomes
  // "35D5...C042".
  for (size_t i = key_id.size(); i-- > 0;) s += fmt::format("{:02X}", key_id[i]);
  return s;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  const auto l = lines(text);
  if (l.size() != 2 || !l[0].starts_with(kUntrusted)) {
    return fail("update key: not a minisign public key (two lines expected)");
  }
  const auto raw = base64::decode_string(l[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which makes the fixed offsets below
  // valid.
  if (!raw || raw->size() != 42) return fail("update key: malformed key line");
  if (raw->compare(0, 2, "Ed") != 0) return fail("update key: unsupported algorithm");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view encoded) {
  const auto text = base64::decode_string(encoded);
  if (!text) return fail("update key: not Base64");
  return parse_public_key(*text);
}

Result<std::string> verify(const PublicKey& key, std::string_view signature,
                           std::string_view data) {
  const auto l = lines(signature);
  if (l.size() != 4 || !l[0].starts_with(kUntrusted) || !l[2].starts_with(kTrusted)) {
    return fail("signature: malformed signature (four lines expected)");
  }
  const auto sig = base64::decode_string(l[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return fail("signature: malformed signature line");
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return fail("signature: unsupported signature algorithm");
  // Tells a wrong key apart from altered data; the id proves nothing by itself.
  if (std::memcmp(key.key_id.data(), sig->data() + 2, key.key_id.size()) != 0) {
    return fail(fmt::format("signature: made with another key than {}", key.id_text()));
  }
  const auto* sig_bytes = reinterpret_cast<const uint8_t*>(sig->data() + 10);
  bool ok;
  if (alg == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return fail(digest.error());
    ok = ed25519_verify(key.key, sig_bytes, *digest);
  } else {
    ok = ed25519_verify(key.key, sig_bytes, data);
  }
  if (!ok) return fail("signature: the update does not match its signature");
  const std::string_view trusted = l[2].substr(kTrusted.size());
  const auto global = base64::decode_string(l[3]);
  if (!global || global->size() != 64)
    return fail("signature: malformed trusted comment signature");
  // Signature bytes first, then the comment without its prefix: a 20-byte comment makes an 84-byte
  // message.
  const std::string signed_comment = sig->substr(10, 64) + std::string(trusted);
  if (!ed25519_verify(key.key, reinterpret_cast<const uint8_t*>(global->data()), signed_comment)) {
    return fail("signature: the trusted comment does not match its signature");
  }
  return std::string(trusted);
}

}  // namespace shell::minisign
