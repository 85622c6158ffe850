/*
 * Serves one signed update offer over HTTP, a manifest and the archive it points to, and replaces
 * it when the control route or a reset asks. make_offer builds a complete offer from a version and
 * a tamper name, and set checks both before it swaps the result in. Handlers read the offer under
 * the same mutex as the swap, so none sees it half replaced. The two keys are made once per
 * object, so a client can keep the public key that describe reports across changes of offer.
 */
#include "tools/services/updates.h"

#include <algorithm>
#include <ctime>

#include "platform/base64.h"
#include "shell/update_install.h"

namespace stand_in {

// control_ reads options_ rather than the moved-from parameter, which works because options_ is
// declared before it. The handlers capture this, so the object must outlive the server's use of
// them.
UpdateStandIn::UpdateStandIn(httplib::Server& server, UpdateOptions options)
    : options_(std::move(options)),
      control_(server, options_.test_control, [](const std::string&) { return std::string(); }) {
  // Built before the routes are registered, so a handler never finds an empty offer.
  offer_ = make_offer(options_.version, options_.tamper);

  control_.route("GET", options_.manifest_path,
                 [this](const httplib::Request&, httplib::Response& res, const Scripted*) {
                   std::lock_guard lock(mu_);
                   res.status = 200;
                   res.set_content(offer_.manifest, "application/json");
                 });
  // Any archive name beside the manifest; only the offered one exists.
  const std::string folder =
      options_.manifest_path.substr(0, options_.manifest_path.rfind('/') + 1);
  control_.route("GET", folder + R"(([^/]+\.tar\.gz))",
                 [this](const httplib::Request& req, httplib::Response& res, const Scripted*) {
                   std::string archive;
                   bool truncated;
                   {
                     std::lock_guard lock(mu_);
                     if (req.path != offer_.archive_path)
                       return text_answer(res, 404, "no such archive");
                     // The download gets its own copy, so set can replace the offer while the
                     // archive is still being sent.
                     archive = offer_.archive;
                     truncated = offer_.tamper == "truncated";
                   }
                   res.status = 200;
                   // The whole length is announced; a truncated download ends halfway and closes
                   // the connection, as a dropped network would.
                   res.set_content_provider(
                       archive.size(), "application/gzip",
                       [archive, truncated](size_t offset, size_t length, httplib::DataSink& sink) {
                         // A truncated archive of 40000 bytes ends at 20000: the calls send 16384
                         // and then 3616 bytes, and the next one returns false, which makes the
                         // server give up the response.
                         const size_t end = truncated ? archive.size() / 2 : archive.size();
                         if (offset >= end) return false;
                         const size_t n = std::min({length, end - offset, size_t(16384)});
                         return sink.write(archive.data() + offset, n);
                       });
                 });

  control_.control_route("GET", "/update", [this](const httplib::Request&, httplib::Response& res) {
    json_answer(res, 200, describe());
  });
  control_.control_route(
      "POST", "/update", [this](const httplib::Request& req, httplib::Response& res) {
        auto j = parse_json(req.body);
        if (!j || !j->is_object())
          return text_answer(res, 400, "update: body must be {\"tamper\", \"version\"}");
        std::string error;
        // A missing tamper means "none" and a missing version keeps the current one, so the body
        // {} restores a sound offer of the same version.
        if (!set(j->value("version", ""), j->value("tamper", "none"), error))
          return text_answer(res, 400, error);
        json_answer(res, 200, describe());
      });
  // Goes back to the startup options by building a new offer, so the archive is signed again with
  // the current time but the same keys.
  control_.on_reset([this] {
    std::string ignored;
    (void)set(options_.version, options_.tamper, ignored);
  });
}

// On failure the current offer stays as it was and error says why; on success error is left alone.
bool UpdateStandIn::set(const std::string& version, const std::string& tamper, std::string& error) {
  if (std::find(kUpdateTampers.begin(), kUpdateTampers.end(), tamper) == kUpdateTampers.end()) {
    error = "update: unknown tamper \"" + tamper + "\"";
    return false;
  }
  std::string v = version;
  if (v.empty()) {
    std::lock_guard lock(mu_);
    // Takes the version asked for, not the one served. After "older" has turned 2.0.0 into 1.0.0,
    // an empty version with "none" must bring back 2.0.0.
    v = offer_.requested;
  }
  // The version names a folder and a file: a plain SemVer-like text only.
  if (v.empty() || v.size() > 64 ||
      v.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ.-+") != std::string::npos) {
    error = "update: unusable version \"" + v + "\"";
    return false;
  }
  // Built before the lock is taken, so packing and signing don't hold up requests. If two calls
  // overlap, the last to swap wins.
  Offer offer = make_offer(v, tamper);
  std::lock_guard lock(mu_);
  offer_ = std::move(offer);
  return true;
}

// The key is the regular one even under "wrong-key", so a client set up with it meets a signature
// it can't verify.
ordered_json UpdateStandIn::describe() const {
  std::lock_guard lock(mu_);
  return {{"version", offer_.version},
          {"tamper", offer_.tamper},
          {"manifest", options_.origin + options_.manifest_path},
          {"archive", options_.origin + offer_.archive_path},
          {"key", key_.public_base64()},
          {"key_id", key_.id_text()}};
}

// Uses only the options and the keys, never offer_, so it needs no lock. The order matters: the
// signature covers the finished archive, and the manifest carries the signature.
UpdateStandIn::Offer UpdateStandIn::make_offer(const std::string& version,
                                               const std::string& tamper) const {
  Offer o;
  o.tamper = tamper;
  o.requested = version;
  // With 2.0.0 asked for and 1.0.0 as the older version, "older" gives 1.0.0 both here and inside
  // the archive, while "relabelled" keeps 2.0.0 here and puts 1.0.0 inside.
  o.version = tamper == "older" ? options_.older_version : version;
  // The version inside the archive and its signature; "relabelled" offers it as another.
  const std::string inside = tamper == "relabelled" ? options_.older_version : o.version;
  const std::string file = "talvo-" + inside + "-linux-x86_64.tar.gz";
  o.archive_path = options_.manifest_path.substr(0, options_.manifest_path.rfind('/') + 1) + file;
  // "unrunnable": an executable file of bytes no system can start, soundly signed.
  const std::string exe =
      tamper == "unrunnable"
          ? std::string("\x13\x37 not a program for this machine\n")
          : "#!/bin/sh\n# A stand-in update, not the application.\necho \"Talvo " + inside +
                " (update stand-in)\"\n";
  o.archive =
      shell::updates::make_archive({{"bin", true, false, ""}, {"bin/talvo", false, true, exe}});

  UpdateKey::SignOptions sign;
  sign.trusted = "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:" + file + "\thashed";
  std::string signature;
  if (tamper == "bad-signature") {
    // Only the signed bytes differ; the archive is served unchanged and the key id still matches.
    signature = key_.sign(o.archive + "changed after signing", sign);
  } else if (tamper == "wrong-key") {
    signature = other_key_.sign(o.archive, sign);
  } else {
    signature = key_.sign(o.archive, sign);
  }
  if (tamper == "edited-comment") {
    // The search includes "timestamp:" because "trusted comment: " alone would also match within
    // "untrusted comment: " on the first line. The added digit turns 1700000000 into 11700000000,
    // which breaks the global signature but not the archive's.
    const std::string from = "trusted comment: timestamp:";
    signature.replace(signature.find(from), from.size(), "trusted comment: timestamp:1");
  }
  const ordered_json manifest = {
      {"version", o.version},
      {"notes", "Test build " + o.version + " from the update stand-in"},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", options_.origin + o.archive_path}, {"signature", base64::encode(signature)}}}}}};
  o.manifest = manifest.dump(2);
  return o;
}

}  // namespace stand_in
