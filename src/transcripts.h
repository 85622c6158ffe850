// Transcript files: one Markdown file per local date ("YYYY-MM-DD.md") in the "transcripts"
// folder of the application data directory, each completed dictation appended as an entry.
// Main thread (synchronous commands).
#pragma once

#include <cstdint>
#include <filesystem>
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

// "## {time}[ · {app}]\n{text without trailing white space}\n\n".
std::string format_entry(std::string_view time_str, std::string_view app_name,
                         std::string_view text);

[[nodiscard]] shell::Status append(const shell::App& app, std::string_view date_str,
                                   std::string_view time_str, std::string_view app_name,
                                   std::string_view text);

// The texts of the newest `days` files (by name), newest first.
[[nodiscard]] shell::Result<std::vector<std::string>> read_recent(const shell::App& app,
                                                                  uint64_t days);

// Creates the folder and hands it to the opener tool.
[[nodiscard]] shell::Status open_folder(const shell::App& app);

}  // namespace transcripts
