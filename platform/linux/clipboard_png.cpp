// PNG forms of clipboard images, the format X11 clients exchange images in.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "platform/linux/x11_clipboard.h"

namespace platform::x11 {
namespace {

// Larger images are refused rather than decoded: 16384 × 16384 RGBA is 1 GiB.
constexpr size_t kMaxPixels = 8192ull * 8192ull;

std::string take_message(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const ClipboardImage& image) {
  if (image.width == 0 || image.height == 0 || image.width > INT32_MAX / 4 ||
      image.height > INT32_MAX || image.rgba.size() != image.width * image.height * 4) {
    return fail("the image's size does not match its pixels");
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
  if (!pixbuf) return fail("cannot hold the image");
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  gboolean ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) return fail("png: " + take_message(error, "encoding failed"));
  std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(buffer),
                           reinterpret_cast<uint8_t*>(buffer) + size);
  g_free(buffer);
  return out;
}

Result<ClipboardImage> decode_png(const std::vector<uint8_t>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return fail("png: no decoder");
  GError* error = nullptr;
  if (!gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) ||
      !gdk_pixbuf_loader_close(loader, &error)) {
    g_object_unref(loader);
    return fail("png: " + take_message(error, "decoding failed"));
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!decoded) {
    g_object_unref(loader);
    return fail("png: decoding failed");
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (!rgba) return fail("png: cannot convert the image");
  ClipboardImage image;
  image.width = static_cast<size_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<size_t>(gdk_pixbuf_get_height(rgba));
  if (image.width * image.height > kMaxPixels) {
    g_object_unref(rgba);
    return fail("png: the image is too large");
  }
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.resize(image.width * image.height * 4);
  for (size_t y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + y * image.width * 4, pixels + y * stride, image.width * 4);
  g_object_unref(rgba);
  return image;
}

}  // namespace platform::x11
