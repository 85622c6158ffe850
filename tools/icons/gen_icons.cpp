// Draws the product mark (five bars with fully rounded ends) and writes the application's icon
// files, the tray's template icon, and a C++ include with the default window icon: the 32 x 32
// PNG decoded back into raw RGBA, so the shipped pixels are exactly those of the icon file.
//
// usage: gen_icons <output-dir>

#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/image.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Rgba {
  double r, g, b, a;
};

// The mark in its own view box "127 127 770 770".
constexpr double kViewMin = 127, kViewSize = 770, kBarWidth = 90, kRadius = 45;
constexpr std::array<double, 5> kBarX = {147, 307, 467, 627, 787};
constexpr std::array<double, 5> kBarY = {407, 297, 217, 297, 407};
constexpr std::array<double, 5> kBarH = {210, 430, 590, 430, 210};

// Signed distance to a rounded rectangle (negative inside).
double rounded_rect(double px, double py, double x, double y, double w, double h, double r) {
  double cx = x + w / 2, cy = y + h / 2;
  double qx = std::abs(px - cx) - (w / 2 - r), qy = std::abs(py - cy) - (h / 2 - r);
  double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - r;
}

bool in_mark(double vx, double vy) {
  for (size_t i = 0; i < kBarX.size(); ++i) {
    if (rounded_rect(vx, vy, kBarX[i], kBarY[i], kBarWidth, kBarH[i], kRadius) <= 0) return true;
  }
  return false;
}

// Renders with 8 x 8 supersampling. `background`: a dark rounded square behind the mark;
// the mark then takes `inset` of the image's side. Without it, the mark fills the image.
Bytes render(int size, bool background, Rgba mark, double inset) {
  constexpr int ss = 8;
  const Rgba bg{0.06, 0.09, 0.15, 1.0};
  Bytes out(size_t(size) * size * 4);
  double mark_side = size * inset, offset = (size - mark_side) / 2;
  double corner = size * 0.22;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < ss; ++sy) {
        for (int sx = 0; sx < ss; ++sx) {
          double px = x + (sx + 0.5) / ss, py = y + (sy + 0.5) / ss;
          Rgba c{0, 0, 0, 0};
          if (background && rounded_rect(px, py, 0, 0, size, size, corner) <= 0) c = bg;
          double vx = kViewMin + (px - offset) / mark_side * kViewSize;
          double vy = kViewMin + (py - offset) / mark_side * kViewSize;
          if (in_mark(vx, vy)) c = mark;
          r += c.r * c.a, g += c.g * c.a, b += c.b * c.a, a += c.a;
        }
      }
      double n = ss * ss;
      uint8_t* p = &out[(size_t(y) * size + x) * 4];
      p[3] = uint8_t(std::lround(a / n * 255));
      double inv = a > 0 ? 1.0 / a : 0;
      p[0] = uint8_t(std::lround(r * inv * 255));
      p[1] = uint8_t(std::lround(g * inv * 255));
      p[2] = uint8_t(std::lround(b * inv * 255));
    }
  }
  return out;
}

void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

void chunk(Bytes& png, const char* type, const Bytes& data) {
  put32(png, uint32_t(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  put32(png, uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

Bytes encode_png(const Bytes& rgba, int size) {
  Bytes raw;
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), rgba.begin() + y * size * 4, rgba.begin() + (y + 1) * size * 4);
  }
  uLongf len = compressBound(uLong(raw.size()));
  Bytes z(len);
  if (compress2(z.data(), &len, raw.data(), uLong(raw.size()), 9) != Z_OK)
    throw std::runtime_error("deflate");
  z.resize(len);
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, uint32_t(size));
  put32(ihdr, uint32_t(size));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, not interlaced
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

void write(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!f) throw std::runtime_error("write " + path.string());
}

// ICO with PNG-compressed images (Windows Vista and later).
Bytes make_ico(const std::vector<std::pair<int, Bytes>>& images) {
  Bytes ico = {0, 0, 1, 0, uint8_t(images.size()), 0};
  auto le16 = [&](uint16_t v) { ico.push_back(uint8_t(v)), ico.push_back(uint8_t(v >> 8)); };
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) ico.push_back(uint8_t(v >> (8 * i)));
  };
  uint32_t offset = uint32_t(6 + 16 * images.size());
  for (const auto& [size, png] : images) {
    ico.push_back(uint8_t(size >= 256 ? 0 : size));
    ico.push_back(uint8_t(size >= 256 ? 0 : size));
    ico.push_back(0), ico.push_back(0);
    le16(1), le16(32), le32(uint32_t(png.size())), le32(offset);
    offset += uint32_t(png.size());
  }
  for (const auto& [_, png] : images) ico.insert(ico.end(), png.begin(), png.end());
  return ico;
}

// ICNS with PNG entries: ic07 (128), ic08 (256).
Bytes make_icns(const Bytes& png128, const Bytes& png256) {
  Bytes body;
  auto entry = [&](const char* type, const Bytes& png) {
    body.insert(body.end(), type, type + 4);
    put32(body, uint32_t(png.size() + 8));
    body.insert(body.end(), png.begin(), png.end());
  };
  entry("ic07", png128);
  entry("ic08", png256);
  Bytes icns = {'i', 'c', 'n', 's'};
  put32(icns, uint32_t(body.size() + 8));
  icns.insert(icns.end(), body.begin(), body.end());
  return icns;
}

std::string c_array(const char* name, const Bytes& bytes) {
  std::string s = "inline constexpr unsigned char " + std::string(name) + "[" +
                  std::to_string(bytes.size()) + "] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) s += "\n ";
    s += " " + std::to_string(bytes[i]) + ",";
  }
  return s + "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen_icons <output-dir>\n");
    return 2;
  }
  try {
    std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out / "icons");
    const Rgba cyan{0.55, 0.91, 1.0, 1.0};
    auto png = [&](int size) { return encode_png(render(size, true, cyan, 0.70), size); };
    Bytes p32 = png(32), p128 = png(128), p256 = png(256);
    write(out / "icons/32x32.png", p32);
    write(out / "icons/128x128.png", p128);
    write(out / "icons/128x128@2x.png", p256);
    write(out / "icons/icon.icns", make_icns(p128, p256));
    write(out / "icons/icon.ico", make_ico({{32, p32}, {128, p128}, {256, p256}}));
    // Tray: black with alpha only, the mark filling the image (a template image).
    Bytes tray = encode_png(render(44, false, {0, 0, 0, 1}, 1.0), 44);
    write(out / "icons/tray-template.png", tray);

    // Decoded by the shell's own PNG reader, as the running application would read the file.
    auto icon = shell::decode_png(p32);
    if (!icon) throw std::runtime_error(icon.error());
    const Bytes& rgba = icon->rgba;
    if (icon->width != 32 || icon->height != 32 || rgba.size() != 4096)
      throw std::runtime_error("default icon size");
    std::string inc =
        "// Generated by gen_icons from icons/32x32.png and the tray icon. Do not edit.\n#pragma "
        "once\n";
    inc += c_array("kDefaultIconRgba", rgba);
    inc += c_array("kTrayIconPng", tray);
    std::ofstream(out / "icon_data.inc") << inc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gen_icons: %s\n", e.what());
    return 1;
  }
  return 0;
}
