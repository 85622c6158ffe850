// Development and test stand-in of the update server: serves the update manifest and one archive
// (bin/talvo, a small script that names its version), signed when the stand-in starts with a
// throwaway key made in memory (tools/services/update_signing.h). Switches spoil the offer the
// way a broken or hostile server would: a bad signature, a wrong key id, an edited trusted
// comment, a truncated download, an older version, an older archive offered as the newer one.
// Formats: docs/updates.md.
#pragma once

#include <httplib.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/services/stand_in.h"
#include "tools/services/update_signing.h"

namespace stand_in {

// How the offer is spoilt. "none" serves a sound update.
//   bad-signature   the signature covers other bytes than the archive served
//   wrong-key       signed with another key (another key id)
//   edited-comment  the trusted comment changed after signing
//   truncated       the download announces the whole archive and ends halfway
//   older           a sound update whose version is older than the offered one
//   relabelled      the offered version, with the older version's soundly signed archive
inline const std::vector<std::string> kUpdateTampers = {
    "none",      "bad-signature", "wrong-key",  "edited-comment",
    "truncated", "older",         "relabelled", "unrunnable"};

struct UpdateOptions {
  std::string origin;         // "http://127.0.0.1:8789"
  std::string manifest_path;  // "/latest.json"; the archive is served beside it
  std::string version;        // the version offered
  std::string older_version;  // the version the "older" and "relabelled" switches serve
  std::string tamper = "none";
  bool test_control = false;
};

class UpdateStandIn {
 public:
  UpdateStandIn(httplib::Server& server, UpdateOptions options);

  const UpdateKey& key() const { return key_; }
  TestControl& control() { return control_; }

  // Changes the offer; the error names a bad value. An empty version keeps the current one.
  [[nodiscard]] bool set(const std::string& version, const std::string& tamper, std::string& error);
  // The offer as the test control shows it: version, tamper, manifest and archive URLs, key.
  [[nodiscard]] ordered_json describe() const;

 private:
  struct Offer {
    std::string requested;  // the version asked for
    std::string version;    // as served in the manifest (differs for "older")
    std::string tamper;
    std::string archive_path;
    std::string archive;
    std::string manifest;
  };
  Offer make_offer(const std::string& version, const std::string& tamper) const;

  UpdateOptions options_;
  UpdateKey key_, other_key_;
  TestControl control_;
  mutable std::mutex mu_;
  Offer offer_;
};

}  // namespace stand_in
