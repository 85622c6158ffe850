#include "shell/update_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "shell/handle.h"

namespace shell::updates {
namespace fs = std::filesystem;
namespace {

// An archive larger than this when inflated is refused (the application is a few tens of MiB).
constexpr size_t kMaxInflated = size_t(1) << 30;

Result<std::string> gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("archive: cannot start decompression");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  int rc = Z_OK;
  char buf[1 << 16];
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return fail("archive: not a gzip stream or truncated");
    }
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > kMaxInflated) {
      inflateEnd(&z);
      return fail("archive: too large");
    }
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return fail("archive: truncated");
    }
  }
  inflateEnd(&z);
  return out;
}

std::string gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

uint64_t octal(std::string_view field) {
  uint64_t v = 0;
  for (char c : field) {
    if (c == '\0' || c == ' ') {
      if (v) break;
      continue;
    }
    if (c < '0' || c > '7') return UINT64_MAX;
    v = v * 8 + uint64_t(c - '0');
  }
  return v;
}

std::string cstr(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

// A relative path whose every component is an ordinary name.
Result<fs::path> safe_relative(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name.front() == '/')
    return fail(fmt::format("archive: entry {} is not relative", name));
  fs::path out;
  size_t pos = 0;
  while (pos <= name.size()) {
    const size_t slash = name.find('/', pos);
    const std::string_view part =
        name.substr(pos, slash == std::string_view::npos ? name.npos : slash - pos);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return fail(fmt::format("archive: entry {} leaves the install folder", name));
    }
    out /= std::string(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

// The records of a pax extended header ("<length> <key>=<value>\n", the length counting the
// whole record) into `out`, later records replacing earlier ones.
Status pax_records(std::string_view data, std::map<std::string, std::string>& out) {
  while (!data.empty() && data.front() != '\0') {
    const size_t space = data.find(' ');
    size_t len = 0;
    if (space == 0 || space == std::string_view::npos || space > 20)
      return fail("archive: damaged extended header");
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9') return fail("archive: damaged extended header");
      len = len * 10 + size_t(c - '0');
    }
    if (len <= space + 1 || len > data.size() || data[len - 1] != '\n')
      return fail("archive: damaged extended header");
    const std::string_view record = data.substr(space + 1, len - space - 2);
    const size_t eq = record.find('=');
    if (eq == 0 || eq == std::string_view::npos) return fail("archive: damaged extended header");
    out[std::string(record.substr(0, eq))] = std::string(record.substr(eq + 1));
    data.remove_prefix(len);
  }
  return {};
}

// A pax record's value for `key`: the next entry's own first, then the archive-wide one.
const std::string* pax_value(const std::map<std::string, std::string>& local,
                             const std::map<std::string, std::string>& global,
                             const std::string& key) {
  if (auto it = local.find(key); it != local.end()) return &it->second;
  if (auto it = global.find(key); it != global.end()) return &it->second;
  return nullptr;
}

Result<std::vector<Entry>> read_tar(std::string_view tar) {
  std::vector<Entry> entries;
  std::string long_name;
  // pax extended headers: "x" for the next entry, "g" for every entry after it.
  std::map<std::string, std::string> pax_next, pax_global;
  size_t off = 0;
  while (off + 512 <= tar.size()) {
    const std::string_view h = tar.substr(off, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) return entries;  // end blocks
    // Header checksum: the bytes with the checksum field read as blanks.
    uint64_t sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? uint8_t(' ') : uint8_t(h[i]);
    if (octal(h.substr(148, 8)) != sum) return fail("archive: damaged entry header");
    const char type = h[156];
    uint64_t size = octal(h.substr(124, 12));
    const bool extension = type == 'L' || type == 'x' || type == 'g';
    const auto* pax_size = extension ? nullptr : pax_value(pax_next, pax_global, "size");
    if (pax_size) {
      if (pax_size->empty() || pax_size->size() > 18 ||
          pax_size->find_first_not_of("0123456789") != std::string::npos)
        return fail("archive: damaged extended header");
      size = std::stoull(*pax_size);
    }
    if (size == UINT64_MAX || size > tar.size() || off + 512 + size > tar.size())
      return fail("archive: truncated entry");
    const std::string_view data = tar.substr(off + 512, size);
    off += 512 + (size + 511) / 512 * 512;
    if (type == 'L') {  // GNU long name of the next entry
      long_name = cstr(data);
      continue;
    }
    if (type == 'x' || type == 'g') {
      if (auto ok = pax_records(data, type == 'x' ? pax_next : pax_global); !ok)
        return fail(ok.error());
      continue;
    }
    std::string name = cstr(h.substr(0, 100));
    if (h.substr(257, 5) == "ustar") {
      const std::string prefix = cstr(h.substr(345, 155));
      if (!prefix.empty()) name.insert(0, prefix + '/');
    }
    if (!long_name.empty()) name = std::exchange(long_name, {});
    if (const auto* v = pax_value(pax_next, pax_global, "path")) name = *v;
    pax_next.clear();
    Entry e;
    e.path = name;
    const uint64_t mode = octal(h.substr(100, 8));
    if (type == '5') {
      e.directory = true;
      // The archive's own top folder ("." or "./", as `tar -C dir .` writes it).
      std::string_view top = name;
      while (top.ends_with('/')) top.remove_suffix(1);
      if (top == ".") continue;
    } else if (type == '0' || type == '\0') {
      e.executable = mode != UINT64_MAX && (mode & 0111);
      e.data = std::string(data);
    } else {
      return fail(fmt::format("archive: entry {} is not a file or folder", name));
    }
    if (auto rel = safe_relative(e.path); !rel) return fail(rel.error());
    entries.push_back(std::move(e));
  }
  return fail("archive: no end of archive");
}

void put_octal(char* field, size_t width, uint64_t v) {
  std::snprintf(field, width, "%0*llo", int(width - 1), static_cast<unsigned long long>(v));
}

std::string random_suffix() {
  std::random_device rd;
  return fmt::format("{:08x}", rd());
}

Status write_file(const fs::path& path, std::string_view data, bool executable) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        executable ? 0755 : 0644);
  if (fd < 0)
    return fail(fmt::format("install: cannot create {}: {}", path.string(), std::strerror(errno)));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(fmt::format("install: cannot write {}: {}", path.string(), std::strerror(e)));
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    return fail(fmt::format("install: cannot write {}: {}", path.string(), std::strerror(errno)));
  }
  return {};
}

// A version folder name: the version text, which must be a plain name.
bool plain_name(std::string_view v) {
  if (v.empty() || v.size() > 64 || v == "." || v == "..") return false;
  for (char c : v) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+'))
      return false;
  }
  return true;
}

// The new version's executable: present, a regular file (not a link), not empty, executable.
Status check_executable(const fs::path& exe) {
  struct stat st {};
  if (::lstat(exe.c_str(), &st) != 0) return fail("install: the update has no bin/talvo");
  if (!S_ISREG(st.st_mode)) return fail("install: the update's bin/talvo is not a file");
  if (st.st_size == 0) return fail("install: the update's bin/talvo is empty");
  if ((st.st_mode & S_IXUSR) == 0) return fail("install: the update's bin/talvo is not executable");
  return {};
}

// The first line of a program's output, for messages: printable, at most 200 bytes.
std::string first_line(std::string_view out) {
  while (!out.empty() && (out.front() == '\n' || out.front() == '\r')) out.remove_prefix(1);
  std::string line(out.substr(0, std::min(out.find('\n'), size_t(200))));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return line;
}

// Starts the new version's executable the way the launcher will, asks its version, and checks
// the answer, so that a build that cannot run on this machine (another architecture, damaged
// bytes, a missing library) never becomes current. It runs in its own process group with a
// clean environment, its standard input empty, and is killed at the deadline.
Status check_starts(const fs::path& exe, std::string_view version,
                    std::chrono::milliseconds deadline) {
  constexpr std::string_view what = "install: the new version does not start";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return fail(fmt::format("{}: pipe: {}", what, std::strerror(errno)));
  UniqueFd read_end(out[0]), write_end(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = exe.string(), flag = "--version";
  char* argv[] = {path.data(), flag.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  write_end.reset();
  if (spawned != 0) return fail(fmt::format("{}: {}", what, std::strerror(spawned)));

  // Its output up to its end (or 64 KiB), within the deadline.
  std::string output;
  bool timed_out = false;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < (size_t(1) << 16)) output.append(buf, size_t(n));
  }
  // The program, with anything it started, is killed unless it ends on its own.
  int status = 0;
  pid_t waited = timed_out ? 0 : ::waitpid(pid, &status, WNOHANG);
  if (waited == 0) {
    if (!timed_out) {
      // Its output ended but it still runs: give it the rest of the deadline to end.
      for (; waited == 0 && std::chrono::steady_clock::now() < until;
           waited = ::waitpid(pid, &status, WNOHANG)) {
        ::usleep(10000);
      }
      timed_out = waited == 0;
    }
    if (waited == 0) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  const auto seconds = std::chrono::duration<double>(deadline).count();
  if (timed_out)
    return fail(fmt::format("{}: no answer to --version within {:g} s", what, seconds));
  if (WIFSIGNALED(status)) {
    return fail(fmt::format("{}: ended by signal {} ({})", what, WTERMSIG(status),
                            strsignal(WTERMSIG(status))));
  }
  const std::string line = first_line(output);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(fmt::format("{}: --version ended with status {}{}", what, WEXITSTATUS(status),
                            line.empty() ? "" : fmt::format(" ({})", line)));
  }
  const std::string expected = fmt::format("Talvo {}", version);
  if (line != expected && !line.starts_with(expected + " ")) {
    return fail(fmt::format("{}: it says \"{}\" to --version, not {}", what, line, expected));
  }
  return {};
}

// The lock that one install at a time holds on root ("<root>/.install.lock").
UniqueFd open_install_lock(const fs::path& root) {
  return UniqueFd(
      ::open((root / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

// Under the install lock: staging folders and unused "current" links of installs that ended
// before they finished (a kill, a power cut).
void remove_leftovers(const fs::path& root) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "versions", ec)) {
    if (e.path().filename().string().starts_with(".staging-")) {
      std::error_code ignored;
      fs::remove_all(e.path(), ignored);
    }
  }
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (e.path().filename().string().starts_with(".current-") && e.is_symlink()) {
      std::error_code ignored;
      fs::remove(e.path(), ignored);
    }
  }
}

}  // namespace

std::optional<fs::path> install_root() {
  if (const char* env = std::getenv("TALVO_UPDATE_ROOT"); env && *env == '/') return fs::path(env);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // <root>/versions/<version>/bin/<name>
  const fs::path bin = exe.parent_path();
  const fs::path version = bin.parent_path();
  const fs::path versions = version.parent_path();
  if (bin.filename() != "bin" || versions.filename() != "versions") return std::nullopt;
  return versions.parent_path();
}

std::string make_archive(const std::vector<Entry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    char h[512] = {};
    std::string name = e.path + (e.directory ? "/" : "");
    if (name.size() >= 100) {
      // GNU long name entry first.
      char l[512] = {};
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result): fixed-width tar field
      std::memcpy(l, "././@LongLink", 13);
      put_octal(l + 100, 8, 0644);
      put_octal(l + 108, 8, 0);
      put_octal(l + 116, 8, 0);
      put_octal(l + 124, 12, name.size() + 1);
      put_octal(l + 136, 12, 0);
      l[156] = 'L';
      std::memcpy(l + 257, "ustar  ", 8);
      std::memset(l + 148, ' ', 8);
      uint64_t sum = 0;
      for (unsigned char c : l) sum += c;
      std::snprintf(l + 148, 8, "%06llo", static_cast<unsigned long long>(sum));
      tar.append(l, 512);
      std::string body = name + '\0';
      body.resize((body.size() + 511) / 512 * 512, '\0');
      tar += body;
    }
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): fixed-width tar field
    std::memcpy(h, name.data(), std::min<size_t>(name.size(), 99));
    put_octal(h + 100, 8, e.directory || e.executable ? 0755 : 0644);
    put_octal(h + 108, 8, 0);
    put_octal(h + 116, 8, 0);
    put_octal(h + 124, 12, e.size ? *e.size : e.directory ? 0 : e.data.size());
    put_octal(h + 136, 12, 0);
    h[156] = e.type ? e.type : (e.directory ? '5' : '0');
    std::memcpy(h + 257, "ustar", 6);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): fixed-width tar field
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    uint64_t sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06llo", static_cast<unsigned long long>(sum));
    tar.append(h, 512);
    if (!e.directory) {
      std::string body = e.data;
      body.resize((body.size() + 511) / 512 * 512, '\0');
      tar += body;
    }
  }
  tar.append(1024, '\0');
  return gzip(tar);
}

void clear_leftovers(const fs::path& root) {
  const UniqueFd lock = open_install_lock(root);
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return;  // an install runs now
  remove_leftovers(root);
}

Result<fs::path> install_archive(const fs::path& root, std::string_view version,
                                 std::string_view archive, const InstallOptions& options) {
  if (!plain_name(version)) return fail(fmt::format("install: unusable version {}", version));
  auto tar = gunzip(archive);
  if (!tar) return fail(tar.error());
  auto entries = read_tar(*tar);
  if (!entries) return fail(entries.error());

  std::error_code ec;
  const fs::path versions = root / "versions";
  fs::create_directories(versions, ec);
  if (ec)
    return fail(fmt::format("install: cannot create {}: {}", versions.string(), ec.message()));
  // One install at a time in a root; the first thing it does is to clear what killed ones left.
  const UniqueFd lock = open_install_lock(root);
  if (!lock)
    return fail(fmt::format("install: cannot open {}: {}", (root / ".install.lock").string(),
                            std::strerror(errno)));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR)
      return fail(fmt::format("install: cannot lock {}: {}", (root / ".install.lock").string(),
                              std::strerror(errno)));
  }
  remove_leftovers(root);

  // Extract into a staging folder that nothing starts from.
  const fs::path staging = versions / fmt::format(".staging-{}-{}", version, random_suffix());
  if (!fs::create_directory(staging, ec) || ec) {
    return fail(fmt::format("install: cannot create {}: {}", staging.string(), ec.message()));
  }
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code e;
      if (!path.empty()) fs::remove_all(path, e);
    }
  } cleanup{staging};
  for (const auto& e : *entries) {
    const fs::path target = staging / *safe_relative(e.path);
    fs::create_directories(e.directory ? target : target.parent_path(), ec);
    if (ec)
      return fail(fmt::format("install: cannot create {}: {}", target.string(), ec.message()));
    if (e.directory) continue;
    if (auto w = write_file(target, e.data, e.executable); !w) return fail(w.error());
  }

  // The launcher starts <current>/bin/talvo: a version without it, or whose executable does not
  // run here, is never made current.
  if (auto runnable = check_executable(staging / "bin" / "talvo"); !runnable)
    return fail(runnable.error());
  if (auto starts = check_starts(staging / "bin" / "talvo", version, options.start_deadline);
      !starts)
    return fail(starts.error());

  // The version's folder: its own name, or the next free one when that version is already
  // installed (it may be the current one, which is never replaced in place). A name is taken by
  // creating it, which only one install can do, and the staging folder then replaces that empty
  // folder, so two installs of one version never meet in one folder.
  std::string name(version);
  for (int n = 1;; ++n) {
    if (::mkdir((versions / name).c_str(), 0755) == 0) break;
    if (errno != EEXIST || n > 1000) {
      return fail(fmt::format("install: cannot create {}: {}", (versions / name).string(),
                              std::strerror(errno)));
    }
    name = fmt::format("{}.{}", version, n);
  }
  const fs::path folder = versions / name;
  fs::rename(staging, folder, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(folder, ignored);
    return fail(
        fmt::format("install: cannot move {} into place: {}", folder.string(), ec.message()));
  }
  cleanup.path.clear();
  if (options.stop_after == Step::Extracted) return folder;

  // Switch "current" in one step: a new link renamed over the old one.
  const fs::path link = root / fmt::format(".current-{}", random_suffix());
  fs::create_symlink(fs::path("versions") / name, link, ec);
  if (ec) return fail(fmt::format("install: cannot link {}: {}", link.string(), ec.message()));
  if (options.stop_after == Step::Linked) return folder;
  fs::rename(link, root / "current", ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(link, ignored);
    return fail(fmt::format("install: cannot switch to {}: {}", name, ec.message()));
  }
  return folder;
}

}  // namespace shell::updates
