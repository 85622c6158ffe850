// Installing an update archive: a gzip-compressed tar of the application's install folder
// (bin/talvo and what it needs), extracted into a new versioned folder beside the running one,
// then made current by replacing one symbolic link atomically. The running version is never
// touched, so a failed or interrupted install leaves it intact. Layout (docs/updates.md):
//
//   <root>/versions/<version>/bin/talvo ...   one folder per installed version
//   <root>/current -> versions/<version>        the version that starts next
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace shell::updates {

// The install root of this copy: $TALVO_UPDATE_ROOT when set, else derived from the running
// executable when it lies at <root>/versions/<version>/bin/<name>. None for a copy that was not
// installed that way (a build tree).
std::optional<std::filesystem::path> install_root();

// One archive entry as the installer sees it (tests and tools build archives from these).
struct Entry {
  std::string path;  // relative, "/"-separated
  bool directory = false;
  bool executable = false;
  std::string data;
  char type = 0;  // the tar type flag to write; 0: a file or folder as above (tests write others)
  std::optional<uint64_t> size;  // the header's size field; none: the data's (tests write others)
};

// The ustar + gzip bytes of entries (tools and tests; the publisher's archives may come from
// any tar that writes ustar or GNU long names).
std::string make_archive(const std::vector<Entry>& entries);

// Steps of install_archive, for tests that interrupt it.
enum class Step { Extracted, Linked };

struct InstallOptions {
  // How long the new version's `bin/talvo --version` may take to answer.
  std::chrono::milliseconds start_deadline = std::chrono::seconds(10);
  // Tests: end the install after that step as if the process had died there.
  std::optional<Step> stop_after;
};

// Extracts `archive` into a new folder for `version` under root and makes it current. Refuses
// entries that would land outside the folder (absolute paths, "..", links, devices), and a
// version whose bin/talvo does not start and answer `--version` with "Talvo <version>" (run in
// a clean environment, within the deadline). Returns the new version's folder. Folders and
// links that killed installs left behind are removed first.
[[nodiscard]] Result<std::filesystem::path> install_archive(const std::filesystem::path& root,
                                                            std::string_view version,
                                                            std::string_view archive,
                                                            const InstallOptions& options = {});

// Removes what installs that did not finish left in root (staging folders, unused links), when
// no install runs there now. Any thread; quick when there is nothing to remove.
void clear_leftovers(const std::filesystem::path& root);

}  // namespace shell::updates
