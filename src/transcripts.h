// Transcript files: one Markdown file per local date ("YYYY-MM-DD.md") in the "transcripts"
// folder of the application data directory, each completed dictation appended as an entry.
// Main thread (synchronous commands).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace shell {
class App;
}

namespace transcripts {

[[nodiscard]] shell::Result<std::filesystem::path> transcripts_dir(const shell::App& app);

// Ten bytes "DDDD-DD-DD" (digits and hyphens only; no range check).
bool is_date_shape(std::string_view s);

// "## {time}[ · {app}]\n{text without trailing white space}\n\n"; line breaks in the time and
// the app name are written as blanks.
std::string format_entry(std::string_view time_str, std::string_view app_name,
                         std::string_view text);

[[nodiscard]] shell::Status append(const shell::App& app, std::string_view date_str,
                                   std::string_view time_str, std::string_view app_name,
                                   std::string_view text);

// One step of listing the folder: a name, an entry that could not be read, or the end.
struct ListedEntry {
  enum class Kind { Name, Unreadable, End } kind = Kind::End;
  std::string name;
};
// The transcript file names ("YYYY-MM-DD.md", extra ".md" allowed, valid UTF-8) among the
// entries `next` yields; unreadable entries are skipped and the listing goes on.
std::vector<std::string> dated_names(const std::function<ListedEntry()>& next);

// The texts of the newest `days` files (by name), newest first.
[[nodiscard]] shell::Result<std::vector<std::string>> read_recent(const shell::App& app,
                                                                  uint64_t days);

// Creates the folder and hands it to the opener tool.
[[nodiscard]] shell::Status open_folder(const shell::App& app);

}  // namespace transcripts
