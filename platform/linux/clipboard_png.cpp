// PNG forms of clipboard images, the format X11 clients exchange images in.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "platform/glib_handle.h"
#include "platform/linux/x11_clipboard.h"

namespace platform::x11 {
namespace {

// Larger images are refused rather than decoded: 16384 × 16384 RGBA is 1 GiB.
constexpr size_t kMaxPixels = 8192ull * 8192ull;

// Takes ownership of the error and frees it on return; the text is copied into the result first. A
// null error, or one without a message, gives the fallback.
std::string take_message(GError* error, const char* fallback) {
  GErrorPtr owned(error);
  return owned && owned->message ? owned->message : fallback;
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const ClipboardImage& image) {
  // The width limit keeps the row length, width * 4, within the int that gdk-pixbuf takes. Pixels
  // must be packed without row padding: a 2 × 3 image needs exactly 24 bytes.
  if (image.width == 0 || image.height == 0 || image.width > INT32_MAX / 4 ||
      image.height > INT32_MAX || image.rgba.size() != image.width * image.height * 4) {
    return fail("the image's size does not match its pixels");
  }
  // The pixbuf borrows the caller's pixels, with no release function, so it must not outlive the
  // image.
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
      image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr));
  if (!pixbuf) return fail("cannot hold the image");
  gchar* raw = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean ok = gdk_pixbuf_save_to_buffer(pixbuf.get(), &raw, &size, "png", &error, nullptr);
  // Owned before the result is checked, so every return path frees it.
  GCharPtr buffer(raw);
  if (!ok) return fail("png: " + take_message(error, "encoding failed"));
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.get());
  return std::vector<uint8_t>(bytes, bytes + size);
}

Result<ClipboardImage> decode_png(const std::vector<uint8_t>& png) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return fail("png: no decoder");
  GError* error = nullptr;
  // Closing finishes the decoding, so truncated data may be reported only there; it is skipped
  // when the write has already failed.
  if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error) ||
      !gdk_pixbuf_loader_close(loader.get(), &error)) {
    return fail("png: " + take_message(error, "decoding failed"));
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!decoded) return fail("png: decoding failed");
  // Makes a separate copy with four channels: a PNG without alpha becomes opaque, and FALSE keeps
  // any colour from being turned transparent.
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba) return fail("png: cannot convert the image");
  ClipboardImage image;
  image.width = static_cast<size_t>(gdk_pixbuf_get_width(rgba.get()));
  image.height = static_cast<size_t>(gdk_pixbuf_get_height(rgba.get()));
  if (image.width * image.height > kMaxPixels) return fail("png: the image is too large");
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  image.rgba.resize(image.width * image.height * 4);
  // Copied by row because the source's stride may include padding, while the result has none: at
  // width 3, row 2 starts at byte 24 of the result but at 2 * stride in the source.
  for (size_t y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + y * image.width * 4, pixels + y * stride, image.width * 4);
  return image;
}

}  // namespace platform::x11
