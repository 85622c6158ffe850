/*
 * Implements a password store keyed by keychain path, service and account, with an optional file
 * behind it. Opening a keychain loads the file once and returns a light object that holds only the
 * path and forwards each operation to the shared store. Each operation first consumes a planned
 * failure of its kind, then works on the map under the store's mutex. Changes rewrite the whole
 * file before they report success and are undone in memory if that write fails.
 */
#include "platform/sim/keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/hex.h"

namespace platform::sim {
namespace {

using namespace keychain_status;

// An unset or empty variable gives null, which keeps the store in memory only. The environment is
// read at each call, so a change takes effect at the next load or save.
const char* state_file() {
  const char* f = std::getenv("TALVO_SIM_KEYCHAIN_FILE");
  return f && *f ? f : nullptr;
}

// A copy taken at lookup time. Later changes find the stored entry again by service and account,
// so an item may outlive the entry it came from.
class SimItem final : public KeychainItem {
 public:
  SimItem(std::string service, std::string account, std::vector<uint8_t> data)
      : service_(std::move(service)), account_(std::move(account)), data_(std::move(data)) {}
  const std::vector<uint8_t>& data() const override { return data_; }
  std::string service_, account_;
  std::vector<uint8_t> data_;
};

class SimKeychain final : public Keychain {
 public:
  SimKeychain(SimKeychains& store, std::string path) : store_(store), path_(std::move(path)) {}

  KeychainResult<std::unique_ptr<KeychainItem>> find_generic_password(
      std::string_view service, std::string_view account) override {
    // take_failure locks and releases the store's mutex itself, so it has to run before the store
    // call that locks it again.
    if (auto f = store_.take_failure("find")) return std::unexpected(*f);
    auto data = store_.find(path_, service, account);
    if (!data) return std::unexpected(keychain_error(kItemNotFound));
    return std::make_unique<SimItem>(std::string(service), std::string(account), std::move(*data));
  }
  KeychainResult<void> add_generic_password(std::string_view service, std::string_view account,
                                            std::span<const uint8_t> data) override {
    if (auto f = store_.take_failure("add")) return std::unexpected(*f);
    return store_.add(path_, service, account, data);
  }
  KeychainResult<void> modify_item_data(KeychainItem& item,
                                        std::span<const uint8_t> data) override {
    if (auto f = store_.take_failure("modify")) return std::unexpected(*f);
    // The item must come from this simulation; the cast is unchecked.
    auto& sim = static_cast<SimItem&>(item);
    auto ok = store_.modify(path_, sim.service_, sim.account_, data);
    // The item's copy follows only a successful change, so after a failure it still shows the old
    // data.
    if (ok) sim.data_.assign(data.begin(), data.end());
    return ok;
  }
  KeychainResult<void> delete_item(KeychainItem& item) override {
    if (auto f = store_.take_failure("delete")) return std::unexpected(*f);
    auto& sim = static_cast<SimItem&>(item);
    return store_.erase(path_, sim.service_, sim.account_);
  }

 private:
  SimKeychains& store_;
  std::string path_;
};

}  // namespace

// Any non-empty path opens, even one without items. Loading happens here, so the other operations
// can rely on the map being filled.
KeychainResult<std::unique_ptr<Keychain>> SimKeychains::open(const std::string& path) {
  if (auto f = take_failure("open")) return std::unexpected(*f);
  if (path.empty()) return std::unexpected(keychain_error(kNoSuchKeychain));
  std::lock_guard lock(mutex_);
  load_locked();
  return std::make_unique<SimKeychain>(*this, path);
}

void SimKeychains::fail_next(std::string op, OSStatus status) {
  std::lock_guard lock(mutex_);
  failures_.emplace_back(std::move(op), status);
}

std::optional<KeychainError> SimKeychains::take_failure(const std::string& op) {
  std::lock_guard lock(mutex_);
  // Takes the oldest failure of this kind and leaves the others in order: with find, add, find
  // queued, an add consumes the second entry only.
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->first == op) {
      auto status = it->second;
      failures_.erase(it);
      return keychain_error(status);
    }
  }
  return std::nullopt;
}

std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> SimKeychains::items(
    const std::string& path) {
  std::lock_guard lock(mutex_);
  load_locked();
  std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> out;
  for (const auto& [key, data] : items_) {
    if (std::get<0>(key) == path) out[{std::get<1>(key), std::get<2>(key)}] = data;
  }
  return out;
}

void SimKeychains::reset() {
  std::lock_guard lock(mutex_);
  items_.clear();
  failures_.clear();
  // Makes the next open() or items() call read the file again.
  loaded_ = false;
}

std::optional<std::vector<uint8_t>> SimKeychains::find(const std::string& path,
                                                       std::string_view service,
                                                       std::string_view account) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key{path, service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

KeychainResult<void> SimKeychains::add(const std::string& path, std::string_view service,
                                       std::string_view account, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  Key key{path, std::string(service), std::string(account)};
  if (items_.contains(key)) return std::unexpected(keychain_error(kDuplicateItem));
  items_[key].assign(data.begin(), data.end());
  // Without this rollback, memory would hold an item that the file lacks, and a retry would report
  // a duplicate.
  if (auto s = save_locked(); !s) {
    items_.erase(key);
    return s;
  }
  return {};
}

KeychainResult<void> SimKeychains::modify(const std::string& path, const std::string& service,
                                          const std::string& account,
                                          std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key{path, service, account});
  if (it == items_.end()) return std::unexpected(keychain_error(kItemNotFound));
  // Copied before the overwrite, so a failed save can put the old data back.
  auto before = it->second;
  it->second.assign(data.begin(), data.end());
  if (auto s = save_locked(); !s) {
    it->second = std::move(before);
    return s;
  }
  return {};
}

KeychainResult<void> SimKeychains::erase(const std::string& path, const std::string& service,
                                         const std::string& account) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key{path, service, account});
  if (it == items_.end()) return std::unexpected(keychain_error(kItemNotFound));
  // Copies key and data together, because erasing destroys both and a failed save has to reinsert
  // them.
  auto before = *it;
  items_.erase(it);
  if (auto s = save_locked(); !s) {
    items_.insert(std::move(before));
    return s;
  }
  return {};
}

// One line per item: path, service, account and data, each in hexadecimal.
void SimKeychains::load_locked() {
  if (loaded_) return;
  // Set before the file is read, so a missing file counts as loaded and leaves the map empty.
  loaded_ = true;
  const char* file = state_file();
  if (!file) return;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string p, s, a, d;
    // Lines with fewer than four fields are skipped, as are those that fail to decode. A field
    // that was read has at least one character, so dropping the "x" marker with substr(1) cannot
    // throw.
    if (!(fields >> p >> s >> a >> d)) continue;
    auto path = hex::decode(p), service = hex::decode(s), account = hex::decode(a),
         data = hex::decode(d.substr(1));
    if (!path || !service || !account || !data) continue;
    items_[Key{*path, *service, *account}].assign(data->begin(), data->end());
  }
}

// The caller must hold the mutex. Writes the items of every keychain, not just the changed one;
// without a state file it succeeds and does nothing.
KeychainResult<void> SimKeychains::save_locked() {
  const char* file = state_file();
  if (!file) return {};
  std::string text;
  for (const auto& [key, data] : items_) {
    // The data field carries a leading "x" so that empty data is still a field.
    text += hex::encode(std::get<0>(key)) + ' ' + hex::encode(std::get<1>(key)) + ' ' +
            hex::encode(std::get<2>(key)) + " x" +
            hex::encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())) +
            '\n';
  }
  // Placed beside the target so that the rename stays within one file system and replaces the old
  // file in one step.
  std::string tmp = std::string(file) + ".tmp";
  // The mode given here applies only when the file is created; the fchmod also covers a leftover
  // temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(keychain_error(keychain_status::kIO, std::strerror(errno)));
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    // A write may be short: if 60 of 100 bytes are taken, the next round asks for the other 40.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(keychain_error(keychain_status::kIO, std::strerror(e)));
    }
    done += size_t(n);
  }
  // Synced before the rename, so that the final name does not point at data not yet on disk.
  bool synced = ::fsync(fd) == 0;
  int e = errno;
  // A close error counts only if the sync succeeded, so the first error is the one reported.
  if (::close(fd) != 0 && synced) synced = false, e = errno;
  // The rename is attempted only after a good sync and close, so errno is taken from it only in
  // that case.
  if (!synced || ::rename(tmp.c_str(), file) != 0) {
    if (synced) e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(keychain_error(keychain_status::kIO, std::strerror(e)));
  }
  return {};
}

SimKeychains& keychain() {
  static SimKeychains instance;
  return instance;
}

}  // namespace platform::sim
