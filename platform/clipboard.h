// The general clipboard: plain text and RGBA images. Opening it and every read and write can
// fail; the error text is the facility's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

struct ClipboardImage {
  size_t width = 0;
  size_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  bool operator==(const ClipboardImage&) const = default;
};

// A text and an image offered together as one content, as a spreadsheet's cells or a part of
// a page are copied.
struct ClipboardTextAndImage {
  std::string text;
  ClipboardImage image;
  bool operator==(const ClipboardTextAndImage&) const = default;
};

// An open clipboard. Reads fail when the clipboard holds no content of that kind.
class ClipboardSession {
 public:
  virtual ~ClipboardSession() = default;
  [[nodiscard]] virtual Result<std::string> get_text() = 0;
  [[nodiscard]] virtual Result<ClipboardImage> get_image() = 0;
  // Each write replaces the whole content; the last one offers both forms at once.
  [[nodiscard]] virtual Status set_text(const std::string& text) = 0;
  [[nodiscard]] virtual Status set_image(const ClipboardImage& image) = 0;
  [[nodiscard]] virtual Status set_text_and_image(const ClipboardTextAndImage& content) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<ClipboardSession>> open() = 0;
};

// The clipboard of the selected platform. Any thread.
Clipboard& clipboard();

}  // namespace platform
