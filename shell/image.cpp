/*
 * Turns the bytes of a PNG into 8-bit RGBA pixels. One pass over the chunks collects the size, the
 * channel count and the compressed data; the data is then inflated in one call, each row is
 * unfiltered against the finished row above it, and RGB is widened to RGBA.
 */
#include "shell/image.h"

#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace shell {
namespace {

uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace

Result<Icon> decode_png(std::span<const uint8_t> png) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 8 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) {
    return fail("not a PNG image");
  }
  uint32_t width = 0, height = 0, channels = 0;
  bool have_header = false, have_end = false;
  std::vector<uint8_t> idat;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    uint32_t len = be32(png, at);
    // A chunk is its data plus 12 bytes: length, type and checksum, 4 each. The loop condition
    // keeps this subtraction from wrapping.
    if (len > png.size() - at - 12) return fail("truncated PNG chunk");
    std::string type(png.begin() + long(at) + 4, png.begin() + long(at) + 8);
    auto data = png.subspan(at + 8, len);
    if (type == "IHDR") {
      if (len != 13) return fail("bad PNG header");
      width = be32(data, 0);
      height = be32(data, 4);
      uint8_t depth = data[8], color = data[9], interlace = data[12];
      if (depth != 8 || (color != 6 && color != 2) || interlace != 0) {
        return fail("unsupported PNG format");
      }
      channels = color == 6 ? 4 : 3;
      if (width == 0 || height == 0 || width > 4096 || height > 4096) return fail("bad PNG size");
      have_header = true;
    } else if (type == "IDAT") {
      // The IDAT chunks are pieces of one zlib stream, so they are joined before inflating.
      idat.insert(idat.end(), data.begin(), data.end());
    } else if (type == "IEND") {
      have_end = true;
      break;
    }
    at += 12 + len;
  }
  if (!have_header || !have_end || idat.empty()) return fail("incomplete PNG image");

  size_t stride = size_t(width) * channels;
  // A filter byte precedes each row: 2 RGBA pixels take 1 + 8 bytes.
  std::vector<uint8_t> raw((stride + 1) * height);
  uLongf got = uLongf(raw.size());
  // Too much output makes uncompress fail; too little shows in `got`.
  if (uncompress(raw.data(), &got, idat.data(), uLong(idat.size())) != Z_OK || got != raw.size()) {
    return fail("PNG data does not inflate to the image size");
  }
  std::vector<uint8_t> px(stride * height);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* src = &raw[y * (stride + 1) + 1];
    uint8_t* row = &px[y * stride];
    const uint8_t* up = y ? &px[(y - 1) * stride] : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      // a is the byte one pixel to the left, b the one above, c the one above a; outside the image
      // they count as 0.
      int a = i >= channels ? row[i - channels] : 0, b = up ? up[i] : 0;
      int c = (up && i >= channels) ? up[i - channels] : 0;
      int pred = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          pred = a;
          break;
        case 2:
          pred = b;
          break;
        case 3:
          pred = (a + b) / 2;
          break;
        case 4: {
          // Paeth: the neighbour nearest to a + b - c wins, ties going to a, then b. With a=10,
          // b=20, c=12, p is 18 and the distances 8, 2, 6 pick b.
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default:
          return fail("bad PNG row filter");
      }
      // The sum wraps modulo 256: 250 + 10 gives 4.
      row[i] = uint8_t(src[i] + pred);
    }
  }
  Icon icon{width, height, {}};
  if (channels == 4) {
    icon.rgba = std::move(px);
  } else {
    icon.rgba.reserve(size_t(width) * height * 4);
    for (size_t i = 0; i < px.size(); i += 3) {
      icon.rgba.insert(icon.rgba.end(), {px[i], px[i + 1], px[i + 2], 255});
    }
  }
  return icon;
}

}  // namespace shell
