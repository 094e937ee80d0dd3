/*
 * Decodes a picture file, turns it upright and reduces it to a fixed square of normalised floats.
 * clip_image_input takes a path and hands the decoded image to clip_pixels, which unpacks it to
 * RGB bytes, resizes it through resize_rgb and crops the middle. resize_rgb asks taps for the
 * weights of each axis and makes two one-dimensional passes with a byte buffer between them. No
 * state is kept between calls.
 */
#include "search/image_input.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "imaging/decode.h"

namespace halm::search {

namespace {

constexpr float kMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
constexpr float kStd[3] = {0.26862954f, 0.26130258f, 0.27577711f};

// Cubic convolution kernel with a = -0.5 (the common "bicubic").
double cubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// Weights of one output position over a span of input positions. When
// shrinking, the kernel is widened by the scale so every input pixel counts
// (no aliasing).
struct Tap {
  int first = 0;
  std::vector<double> w;
};
// Shrinking 448 to 224 gives scale 2 and support 4. Output 100 then has its centre at 201 and
// reads inputs 197 to 204, while output 0 has its centre at 1 and reads only 0 to 4, because the
// span is cut at the edge.
std::vector<Tap> taps(int in, int out) {
  const double scale = static_cast<double>(in) / out;
  const double widen = std::max(scale, 1.0);
  const double support = 2.0 * widen;
  std::vector<Tap> t(static_cast<std::size_t>(out));
  for (int i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale;
    int lo = std::max(static_cast<int>(centre - support + 0.5), 0);
    int hi = std::min(static_cast<int>(centre + support + 0.5), in);
    Tap& tap = t[static_cast<std::size_t>(i)];
    tap.first = lo;
    double sum = 0.0;
    for (int x = lo; x < hi; ++x) {
      double w = cubic((x - centre + 0.5) / widen);
      tap.w.push_back(w);
      sum += w;
    }
    // Dividing by the sum makes up for weights cut off at the borders, so a flat colour keeps its
    // value there.
    if (sum != 0.0)
      for (double& w : tap.w) w /= sum;
  }
  return t;
}

// The cubic kernel has negative parts, so a weighted sum can leave the byte range: 300.2 becomes
// 255 and -4 becomes 0. A bare cast would wrap instead.
std::uint8_t clamp_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Separable resize of 3-channel bytes: rows first, then columns.
std::vector<std::uint8_t> resize_rgb(const std::vector<std::uint8_t>& rgb, int w, int h, int nw, int nh) {
  const auto tx = taps(w, nw);
  // After the first pass the width is final but the height is still the input's.
  std::vector<std::uint8_t> mid(static_cast<std::size_t>(nw) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < nw; ++x) {
      const Tap& t = tx[static_cast<std::size_t>(x)];
      for (int c = 0; c < 3; ++c) {
        double acc = 0.0;
        for (std::size_t k = 0; k < t.w.size(); ++k)
          acc += t.w[k] * rgb[(static_cast<std::size_t>(y) * w + t.first + k) * 3 + c];
        mid[(static_cast<std::size_t>(y) * nw + x) * 3 + c] = clamp_byte(acc);
      }
    }
  const auto ty = taps(h, nh);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(nw) * nh * 3);
  for (int y = 0; y < nh; ++y) {
    const Tap& t = ty[static_cast<std::size_t>(y)];
    for (int x = 0; x < nw; ++x)
      for (int c = 0; c < 3; ++c) {
        double acc = 0.0;
        for (std::size_t k = 0; k < t.w.size(); ++k)
          acc += t.w[k] * mid[((t.first + k) * nw + x) * 3 + c];
        out[(static_cast<std::size_t>(y) * nw + x) * 3 + c] = clamp_byte(acc);
      }
  }
  return out;
}

}  // namespace

std::vector<float> clip_pixels(const imaging::Image& image) {
  // An image with a zero side is treated as one pixel wide or high, so the divisions below have a
  // divisor.
  const int w = std::max(static_cast<int>(image.width), 1), h = std::max(static_cast<int>(image.height), 1);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3, 0);
  const std::size_t ch = image.channels;
  // The loop ends at the first pixel that would run past the buffer, and the pixels after it stay
  // black from the fill. With one or two channels, the first is repeated as grey.
  for (std::size_t p = 0; p < static_cast<std::size_t>(image.width) * image.height && (p + 1) * ch <= image.pixels.size();
       ++p)
    for (std::size_t c = 0; c < 3; ++c) rgb[p * 3 + c] = image.pixels[p * ch + (ch >= 3 ? c : 0)];
  // Shorter side to 224, the longer one in proportion (rounded down).
  int nw, nh;
  // A 640 x 480 picture gets nh = 224 and nw = 298 (298.67 cut down), and then left = 37. The max
  // keeps the longer side from falling below the crop, so the offsets are not negative.
  if (w <= h) {
    nw = kClipSize;
    nh = std::max(kClipSize, static_cast<int>(static_cast<double>(kClipSize) * h / w));
  } else {
    nh = kClipSize;
    nw = std::max(kClipSize, static_cast<int>(static_cast<double>(kClipSize) * w / h));
  }
  const auto scaled = resize_rgb(rgb, w, h, nw, nh);
  const int top = (nh - kClipSize) / 2, left = (nw - kClipSize) / 2;
  std::vector<float> out(static_cast<std::size_t>(3) * kClipSize * kClipSize);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < kClipSize; ++y)
      for (int x = 0; x < kClipSize; ++x) {
        const float v = scaled[(static_cast<std::size_t>(y + top) * nw + (x + left)) * 3 + c] / 255.0f;
        // Interleaved bytes become three separate planes here. A red byte of 255 gives v = 1 and
        // is stored as about 1.93.
        out[(static_cast<std::size_t>(c) * kClipSize + y) * kClipSize + x] = (v - kMean[c]) / kStd[c];
      }
  return out;
}

std::expected<std::vector<float>, EmbedError> clip_image_input(const std::filesystem::path& file) {
  auto d = imaging::decode_file(file);
  if (!d) {
    // The file could not be read: an I/O error with the system's text, without
    // the decoder's step ("open: ", "sniff: ", "decode: ") before it.
    const std::string& text = d.error().text;
    if (d.error().kind == imaging::DecodeError::Kind::Io) {
      const std::size_t colon = text.find(": ");
      return std::unexpected(EmbedError::io(colon == std::string::npos ? text : text.substr(colon + 2)));
    }
    return std::unexpected(EmbedError::model(text));
  }
  // clip_pixels knows nothing of orientation, so the turn has to come first.
  return clip_pixels(imaging::apply_orientation(std::move(d->image), d->orientation));
}

}  // namespace halm::search
