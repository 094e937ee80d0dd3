// Test images for the imaging tests: patterns written as PAM files, handed to
// ImageMagick to make fixtures in every format, and read back for comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace halm::imaging::testing {

using halm::testing::run_tool;
using halm::testing::TempDir;

// 64 colours in sharp stripes (exact in GIF and every lossless format).
inline Image sharp_pattern(std::uint32_t w, std::uint32_t h, bool alpha = false) {
  Image img = blank(w, h, alpha ? 4 : 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.row(y) + std::size_t{x} * img.channels;
      p[0] = static_cast<std::uint8_t>((x % 4) * 85);
      p[1] = static_cast<std::uint8_t>((y % 4) * 85);
      p[2] = static_cast<std::uint8_t>(((x + y) % 4) * 85);
      if (alpha) p[3] = x < w / 3 ? 0 : (x < 2 * w / 3 ? 255 : 170);
    }
  return img;
}

// Smooth gradients (for lossy formats and the resampler).
inline Image smooth_pattern(std::uint32_t w, std::uint32_t h) {
  Image img = blank(w, h, 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.row(y) + std::size_t{x} * 3;
      p[0] = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = static_cast<std::uint8_t>((x * 3 + y * 5) % 256);
    }
  return img;
}

// Busy pixels from a fixed seed (the resampler comparison).
inline Image noise_pattern(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 7) {
  Image img = blank(w, h, 3);
  std::uint32_t s = seed;
  for (auto& b : img.pixels) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return img;
}

inline std::string pam_bytes(const Image& img) {
  std::string out = "P7\nWIDTH " + std::to_string(img.width) + "\nHEIGHT " + std::to_string(img.height) +
                    "\nDEPTH " + std::to_string(img.channels) + "\nMAXVAL 255\nTUPLTYPE " +
                    (img.channels == 4 ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
  out.append(reinterpret_cast<const char*>(img.pixels.data()), img.pixels.size());
  return out;
}

inline void write_pam(const std::filesystem::path& p, const Image& img) { halm::testing::write_bytes(p, pam_bytes(img)); }

// Reads a binary PPM (P6) or PAM (P7, RGB or RGB_ALPHA) as written by
// ImageMagick, dwebp and djpeg.
inline Image read_netpbm(const std::filesystem::path& p) {
  std::string b = halm::testing::read_bytes(p);
  Image img;
  std::size_t i = 0;
  auto token = [&]() {
    while (i < b.size() && (isspace(static_cast<unsigned char>(b[i])) || b[i] == '#')) {
      if (b[i] == '#')
        while (i < b.size() && b[i] != '\n') ++i;
      else
        ++i;
    }
    std::size_t s = i;
    while (i < b.size() && !isspace(static_cast<unsigned char>(b[i]))) ++i;
    return b.substr(s, i - s);
  };
  std::string magic = token();
  if (magic == "P6") {
    img.width = static_cast<std::uint32_t>(std::stoul(token()));
    img.height = static_cast<std::uint32_t>(std::stoul(token()));
    token();  // maxval
    img.channels = 3;
  } else if (magic == "P7") {
    for (std::string t = token(); t != "ENDHDR" && !t.empty(); t = token()) {
      if (t == "WIDTH") img.width = static_cast<std::uint32_t>(std::stoul(token()));
      else if (t == "HEIGHT") img.height = static_cast<std::uint32_t>(std::stoul(token()));
      else if (t == "DEPTH") img.channels = static_cast<std::uint8_t>(std::stoul(token()));
      else token();
    }
  } else {
    ADD_FAILURE() << "not a netpbm file: " << p;
    return img;
  }
  ++i;  // the single white-space character after the header
  img.pixels.assign(b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
  EXPECT_EQ(img.pixels.size(), img.stride() * img.height) << p;
  img.pixels.resize(img.stride() * img.height);
  return img;
}

// Runs ImageMagick's convert with the given arguments; false on failure.
inline bool convert(std::vector<std::string> args) {
  args.insert(args.begin(), halm::testing::imagemagick_convert());
  auto r = run_tool(args);
  EXPECT_EQ(r.status, 0) << "convert failed: " << args.back();
  return r.status == 0;
}

// "W H" as identify reports the file's first frame.
inline std::string identify_size(const std::filesystem::path& p) {
  auto r = run_tool({"identify", "-format", "%w %h\n", p.string()});
  return r.out.substr(0, r.out.find('\n'));
}

// Largest channel difference between two images of one size and channel count.
inline int max_diff(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels) return 1000;
  int m = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) m = std::max(m, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
  return m;
}

inline double mean_diff(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels) return 1000;
  double s = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) s += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
  return s / static_cast<double>(a.pixels.size());
}

}  // namespace halm::imaging::testing
