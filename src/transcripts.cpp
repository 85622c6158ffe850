/*
 * Stores dictations as Markdown text, one file per day, and reads the latest days back. append
 * checks the date, creates the folder, formats the entry and adds it to the end of the day's file.
 * read_recent goes the other way: it lists the folder through dated_names, orders the names, cuts
 * the list to the requested number and loads those files. Nothing is cached between calls, so the
 * folder itself is the only state. Failures come back as text that names the step and usually the
 * path.
 */
#include "src/transcripts.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/opener.h"
#include "platform/utf8.h"
#include "shell/app.h"
#include "shell/handle.h"
#include "src/recordings.h"

namespace transcripts {

namespace {

std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A heading field on one line: every line break (the ASCII ones, NEL, LS and PS) becomes a
// blank, so a field cannot fake the start of another entry in the day's file.
void append_heading_field(std::string& out, std::string_view field) {
  for (size_t i = 0; i < field.size();) {
    const size_t at = i;
    // next moves i past one code point, so the bytes from at up to i are that character and are
    // copied unchanged. CR LF gives two blanks, as each is replaced on its own.
    const char32_t cp = utf8::next(field, i);
    const bool line_break =
        (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (line_break)
      out += ' ';
    else
      out.append(field.substr(at, i - at));
  }
}

shell::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return shell::fail(error_text(errno));
    }
    // write may take only part of the data; the rest goes out in the next pass. If a later pass
    // fails, the part already written stays in the file.
    data.remove_prefix(size_t(n));
  }
  return {};
}

// The whole file, or nothing when it cannot be opened or read (a folder, no permission).
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  const shell::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is repeated; other errors discard what was gathered, so a
    // caller never gets half a file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  return text;
}

// Used by the calls that need the folder to exist. read_recent takes transcripts_dir instead, so
// reading never creates it.
shell::Result<std::filesystem::path> ensure_dir(const shell::App& app) {
  auto dir = transcripts_dir(app);
  if (!dir) return dir;
  std::error_code ec;
  // New folders get 0777 less the umask (the library's default permissions).
  std::filesystem::create_directories(*dir, ec);
  if (ec) return shell::fail("create dir " + recordings::path_text(*dir) + ": " + ec.message());
  return dir;
}

}  // namespace

shell::Result<std::filesystem::path> transcripts_dir(const shell::App& app) {
  auto data = app.paths().app_data_dir();
  if (!data) return shell::fail("app_data_dir: " + data.error());
  return *data / "transcripts";
}

bool is_date_shape(std::string_view s) {
  if (s.size() != 10) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Positions 4 and 7 hold the hyphens. "2024-13-99" passes, "2024-1-099" fails because position
    // 6 is not a digit.
    if (i == 4 || i == 7) {
      if (s[i] != '-') return false;
    } else if (s[i] < '0' || s[i] > '9') {
      return false;
    }
  }
  return true;
}

std::string format_entry(std::string_view time_str, std::string_view app_name,
                         std::string_view text) {
  std::string entry = "## ";
  append_heading_field(entry, time_str);
  if (!app_name.empty()) {
    entry += " \xC2\xB7 ";
    append_heading_field(entry, app_name);
  }
  entry += '\n';
  // Only the end is trimmed; line breaks inside the text stay. "09:15", "Mail" and "Hi \n" give
  // "## 09:15 · Mail\nHi\n\n".
  entry += utf8::trim_end_white_space(text);
  entry += "\n\n";
  return entry;
}

shell::Status append(const shell::App& app, std::string_view date_str, std::string_view time_str,
                     std::string_view app_name, std::string_view text) {
  // Comes before anything is created. The date becomes the file name, and this shape leaves no
  // room for a path separator or "..".
  if (!is_date_shape(date_str)) return shell::fail("invalid date_str: " + std::string(date_str));
  auto dir = ensure_dir(app);
  if (!dir) return shell::fail(dir.error());
  auto path = *dir / (std::string(date_str) + ".md");
  const std::string entry = format_entry(time_str, app_name, text);
  const std::string shown = recordings::path_text(path);
  // O_CREAT makes the file at the day's first entry; O_APPEND puts each write at the current end,
  // so earlier entries are kept.
  const shell::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return shell::fail("open " + shown + ": " + error_text(errno));
  auto written = write_all(fd.get(), entry);
  if (!written) return shell::fail("write " + shown + ": " + written.error());
  return {};
}

std::vector<std::string> dated_names(const std::function<ListedEntry()>& next) {
  std::vector<std::string> names;
  for (ListedEntry e = next(); e.kind != ListedEntry::Kind::End; e = next()) {
    if (e.kind == ListedEntry::Kind::Unreadable) continue;  // skipped; the rest still count
    if (!utf8::is_valid(e.name)) continue;
    std::string_view stem = e.name;
    if (!stem.ends_with(".md")) continue;
    while (stem.ends_with(".md")) stem.remove_suffix(3);
    // The view points into e.name, so the shape is tested before the name is moved out.
    // "2024-05-01.md.md" is accepted and keeps its full name, which is needed to open it.
    if (is_date_shape(stem)) names.push_back(std::move(e.name));
  }
  return names;
}

shell::Result<std::vector<std::string>> read_recent(const shell::App& app, uint64_t days) {
  auto dir = transcripts_dir(app);
  if (!dir) return shell::fail(dir.error());
  std::vector<std::string> texts;
  if (days == 0) return texts;
  std::error_code ec;
  (void)std::filesystem::status(*dir, ec);
  // A folder that does not exist yet, or cannot be examined, means no transcripts rather than an
  // error.
  if (ec) return texts;

  shell::Handle<DIR, ::closedir> folder(::opendir(dir->c_str()));
  if (!folder)
    return shell::fail("read dir " + recordings::path_text(*dir) + ": " + error_text(errno));
  // A folder whose reads keep failing ends the listing after this many failures.
  constexpr int kMaxUnreadable = 64;
  int unreadable = 0;
  std::vector<std::string> names = dated_names([&]() -> ListedEntry {
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end.
      // Clearing it first tells the two apart.
      errno = 0;
      const dirent* entry = ::readdir(folder.get());
      if (entry) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        return {ListedEntry::Kind::Name, std::string(name)};
      }
      // The first 64 failures are passed on as Unreadable; the 65th ends the listing, so the loop
      // cannot run forever.
      if (errno == 0 || ++unreadable > kMaxUnreadable) return {ListedEntry::Kind::End, {}};
      return {ListedEntry::Kind::Unreadable, {}};
    }
  });
  folder.reset();  // closed before the files are read
  // Dates are zero-padded with the year first, so byte order is date order, and reversing it puts
  // the newest first.
  std::sort(names.begin(), names.end());
  std::reverse(names.begin(), names.end());
  // The cut is made before reading, so a file skipped below still uses up a place: 3 days with one
  // unreadable file give 2 texts. The comparison also ensures that days fits size_t.
  if (names.size() > days) names.resize(size_t(days));

  for (const auto& name : names) {
    auto text = read_whole(*dir / name);
    if (!text || !utf8::is_valid(*text)) continue;
    texts.push_back(std::move(*text));
  }
  return texts;
}

shell::Status open_folder(const shell::App& app) {
  auto dir = ensure_dir(app);
  if (!dir) return shell::fail(dir.error());
  if (auto s = platform::opener().open_detached(recordings::path_text(*dir)); !s)
    return shell::fail("open transcripts folder: " + s.error());
  return {};
}

}  // namespace transcripts
