// Dictation audio kept on disk as WAV files in the "recordings" folder of the application data
// directory. Main thread (synchronous commands).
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

namespace recordings {

// Largest PCM length whose RIFF size field (length + 36) still fits in 32 bits.
inline constexpr uint64_t kMaxPcmBytes = 0xFFFFFFFFull - 36;

// A path as displayed text: invalid UTF-8 sequences become U+FFFD.
std::string path_text(const std::filesystem::path& path);

[[nodiscard]] shell::Result<std::filesystem::path> recordings_dir(const shell::App& app);

// The 44-byte RIFF/WAVE header for 16-bit integer PCM of the given length.
std::vector<uint8_t> wav_header(uint32_t data_length, uint32_t sample_rate, uint16_t channels);

// Decodes the Base64 PCM and writes "<milliseconds>.wav"; returns the file's path.
[[nodiscard]] shell::Result<std::string> save_wav(const shell::App& app,
                                                  std::string_view pcm_base64, uint32_t sample_rate,
                                                  uint16_t channels);

// Removes saved files by retention ("none", "24h", "forever"); returns the removed paths.
[[nodiscard]] shell::Result<std::vector<std::string>> cleanup(const shell::App& app,
                                                              std::string_view retention);

}  // namespace recordings
