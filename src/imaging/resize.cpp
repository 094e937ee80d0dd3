/*
 * Resamples an image with a triangle filter, one axis at a time. resize_triangle builds a weight
 * table per axis with make_taps, filters the source rows across into a float buffer, then blends
 * the rows of that buffer down into 8-bit output through to_u8. The horizontal pass has to come
 * first, because the vertical table indexes the buffer's rows, which still number the source
 * height. With four channels the float stage holds colour multiplied by alpha, and the vertical
 * pass divides it out again.
 */
#include "imaging/resize.h"

#include <algorithm>
#include <cmath>

namespace halm::imaging {

namespace {

// Filter taps of one axis: for output i, `count[i]` weights starting at source
// index `start[i]`, stored at i * `width` in `w`.
struct Taps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<float> w;
  std::size_t width = 0;
};

Taps make_taps(std::uint32_t in, std::uint32_t out) {
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(ratio, 1.0);  // the triangle widens when shrinking
  const double support = scale;               // triangle support 1, scaled
  Taps t;
  // The window spans fewer than 2 * support + 2 source pixels, so this many slots hold it. Going
  // from 100 to 50 gives support 2 and 6 slots.
  t.width = static_cast<std::size_t>(std::ceil(support)) * 2 + 2;
  t.start.resize(out);
  t.count.resize(out);
  t.w.assign(t.width * out, 0.0f);
  std::vector<double> tmp(t.width);
  for (std::uint32_t o = 0; o < out; ++o) {
    // Pixel centres lie at half positions: from 100 to 50, output 0 is centred on 1.0 and weighs
    // pixels 0, 1 and 2 by 0.75, 0.75 and 0.25.
    const double center = (o + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
    const auto right = static_cast<std::int64_t>(std::min<double>(in, std::ceil(center + support)));
    double sum = 0;
    std::size_t n = 0;
    std::int64_t first = -1;
    for (std::int64_t i = left; i < right && n < t.width; ++i) {
      double v = 1.0 - std::fabs((static_cast<double>(i) + 0.5 - center) / scale);
      if (v <= 0) {
        if (first < 0) continue;  // leading zero taps are dropped
        v = 0;
      }
      if (first < 0) first = i;
      tmp[n++] = v;
      sum += v;
    }
    while (n > 0 && tmp[n - 1] == 0) --n;
    if (first < 0 || sum <= 0) {  // cannot happen for in >= 1; keep the nearest pixel
      first = std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, in - 1);
      tmp[0] = 1;
      n = 1;
      sum = 1;
    }
    t.start[o] = static_cast<std::uint32_t>(first);
    t.count[o] = static_cast<std::uint32_t>(n);
    // Dividing by the sum makes the weights add up to 1, so a flat colour stays flat even where
    // the border cuts the window; 0.75 of 1.75 becomes about 0.43.
    for (std::size_t k = 0; k < n; ++k) t.w[o * t.width + k] = static_cast<float>(tmp[k] / sum);
  }
  return t;
}

std::uint8_t to_u8(float v) {
  // Written as a negation so that NaN also gives 0.
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t w, std::uint32_t h, std::uint32_t box) {
  if (w == 0 || h == 0) return {1, 1};
  // The tighter side decides: 4000 × 3000 in a box of 1024 scales by 0.256 to 1024 × 768.
  const double s = std::min(static_cast<double>(box) / w, static_cast<double>(box) / h);
  auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max<double>(1.0, std::round(static_cast<double>(v) * s)));
  };
  return {side(w), side(h)};
}

Image resize_triangle(const Image& src, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  if (width == src.width && height == src.height) return src;
  const std::uint8_t ch = src.channels;
  const bool alpha = ch == 4;
  const Taps tx = make_taps(src.width, width);
  const Taps ty = make_taps(src.height, height);

  // Horizontal pass into floats (premultiplied when there is alpha).
  const std::size_t trow = std::size_t{width} * ch;
  std::vector<float> tmp(trow * src.height);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* s = src.row(y);
    float* d = tmp.data() + y * trow;
    for (std::uint32_t x = 0; x < width; ++x, d += ch) {
      const float* w = tx.w.data() + x * tx.width;
      const std::uint8_t* p = s + std::size_t{tx.start[x]} * ch;
      float acc[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < tx.count[x]; ++k, p += ch) {
        if (alpha) {
          // An opaque red and a fully transparent green pixel at weight 0.5 each sum to red
          // 32512.5, green 0 and alpha 127.5; dividing by alpha later gives back red 255.
          const float wa = w[k] * p[3];
          acc[0] += wa * p[0];
          acc[1] += wa * p[1];
          acc[2] += wa * p[2];
          acc[3] += wa;
        } else {
          acc[0] += w[k] * p[0];
          acc[1] += w[k] * p[1];
          acc[2] += w[k] * p[2];
        }
      }
      for (std::uint8_t c = 0; c < ch; ++c) d[c] = acc[c];
    }
  }

  // Vertical pass.
  Image out;
  out.width = width;
  out.height = height;
  out.channels = ch;
  out.pixels.resize(out.stride() * height);
  std::vector<float> acc(trow);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = ty.w.data() + y * ty.width;
    for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
      // Rows are added up whole, so the buffer is read in memory order instead of column by
      // column.
      const float* r = tmp.data() + std::size_t{ty.start[y] + k} * trow;
      const float wk = w[k];
      for (std::size_t i = 0; i < trow; ++i) acc[i] += wk * r[i];
    }
    std::uint8_t* d = out.row(y);
    if (!alpha) {
      for (std::size_t i = 0; i < trow; ++i) d[i] = to_u8(acc[i]);
      continue;
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* a = acc.data() + std::size_t{x} * 4;
      std::uint8_t* p = d + std::size_t{x} * 4;
      // Zero alpha leaves no colour to recover, and the division below would be by zero.
      if (a[3] <= 0) {
        p[0] = p[1] = p[2] = p[3] = 0;
        continue;
      }
      for (int c = 0; c < 3; ++c) p[c] = to_u8(a[c] / a[3]);
      p[3] = to_u8(a[3]);
    }
  }
  return out;
}

Image resize_to_box(const Image& src, std::uint32_t box) {
  auto [w, h] = fit_within(src.width, src.height, box);
  return resize_triangle(src, w, h);
}

}  // namespace halm::imaging
