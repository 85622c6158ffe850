// The updater plug-in: "check" reads the update manifest from the deployment's endpoint and
// offers a newer version; "download_and_install" downloads that version's archive with
// progress events on the page's channel, verifies its minisign signature with the deployment's
// key over exactly the downloaded bytes, and installs those bytes (shell/update_install.h).
// Nothing checks on its own: only the page's calls do. The manifest format: docs/updates.md.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/app.h"
#include "shell/minisign.h"

namespace shell::plugins {

// Empty endpoints and key: read from the context's plug-in settings when the plug-in starts.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // manifest URLs, tried in order
  std::string pubkey;                  // Base64 of the minisign public-key text
  // Where updates install; none: shell::updates::install_root() at install time.
  std::optional<std::filesystem::path> install_root;
  // How long fetching the manifest, and the archive, may take in all. The archive's cap is
  // generous (6 hours is 2.4 KiB/s for an archive of 50 MiB): a slow link that keeps moving
  // gets its update; a transfer that moves no byte for the stall time ends sooner.
  std::chrono::milliseconds manifest_deadline = std::chrono::minutes(1);
  std::chrono::milliseconds download_deadline = std::chrono::hours(6);
  std::chrono::milliseconds stall_deadline = std::chrono::minutes(1);
  // How long the new version may take to answer --version before it is refused.
  std::chrono::milliseconds start_deadline = std::chrono::seconds(10);
};

// The settings of the context's "updater" plug-in entry ({"endpoints": [...], "pubkey": ...}).
UpdaterConfig updater_config(const json& plugins);

// The endpoint and key from a JSON file holding the deployment file's "updater_endpoint" (an
// http or https URL) and "updater_pubkey" (Base64 of a minisign public key), and nothing else:
// the test option --update-settings, which points a development build at the update stand-in.
Result<UpdaterConfig> updater_config_file(const std::filesystem::path& file);

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterConfig config);
  std::string_view name() const override { return "updater"; }
  Status initialize(App& app) override;
  // Both commands run on the blocking pool.
  bool handle(App& app, std::string_view command, Invoke& call,
              std::optional<uint32_t> scope) override;

  struct Offer {
    std::string version;
    std::string url;
    std::string signature;  // minisign signature text
  };

 private:
  void check(App& app, const Responder& responder);
  Status download_and_install(App& app, const std::string& window, const json& args);

  // Where this copy installs updates; none for a copy that was not installed (a build tree).
  std::optional<std::filesystem::path> root() const;

  UpdaterConfig config_;
  std::optional<minisign::PublicKey> key_;
  std::string key_error_;
  std::mutex mutex_;
  std::map<uint64_t, Offer> offers_;
  uint64_t next_rid_ = 1;
  std::atomic<bool> installing_{false};
};

std::shared_ptr<UpdaterPlugin> updater(UpdaterConfig config = {});

}  // namespace shell::plugins
