// Our own BMP decoder: OS/2 and Windows headers (12 to 124 bytes), 1/4/8-bit
// palettes, 16/24/32-bit with default or explicit bit fields (alpha included),
// RLE8 and RLE4, rows bottom-up or top-down.
#include <bit>
#include <cstring>

#include "imaging/codecs.h"
#include "common/try.h"

namespace halm::imaging::detail {

namespace {

// Values of the header's compression field.
enum : std::uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6 };

// Put together byte by byte, so the result depends neither on the host's byte order nor on the
// alignment of p.
std::uint32_t u16le(const std::uint8_t* p) { return p[0] | (std::uint32_t{p[1]} << 8); }
std::uint32_t u32le(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// One channel described by a bit mask, scaled to 8 bits.
struct Field {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  explicit Field(std::uint32_t m = 0) : mask(m) {
    if (!m) return;
    // For the mask 0x03E0 the shift is 5 and max is 0x1F, the largest value the channel can hold.
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  std::uint8_t get(std::uint32_t v) const {
    // An absent channel reads as 0; this also keeps the division below from dividing by a max of
    // 0.
    if (!mask) return 0;
    std::uint32_t x = (v & mask) >> shift;
    // Adding max / 2 rounds to nearest: a 5-bit 16 gives (16 * 255 + 15) / 31 = 132. The product
    // needs 64 bits because a mask may cover up to 32.
    return static_cast<std::uint8_t>((std::uint64_t{x} * 255 + max / 2) / max);
  }
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

}  // namespace

DecodeResult decode_bmp(Source& src, const DecodeOptions& opts) {
  // Check the header's size claim before reading the whole file.
  std::uint8_t head[26];
  src.seek(0);
  std::size_t hn = 0;
  // A read may return fewer bytes than asked for. 26 bytes are the 14-byte file header plus the
  // shortest info header, and they also reach the width and height of the longer ones.
  while (hn < sizeof head) {
    auto k = src.read(head + hn, sizeof head - hn);
    if (k <= 0) break;
    hn += static_cast<std::size_t>(k);
  }
  if (hn < 26 || head[0] != 'B' || head[1] != 'M') return corrupt("not a BMP file");
  const std::uint32_t hsize = u32le(head + 14);
  std::int64_t width = 0, height = 0;
  // The 12-byte header stores both sides as unsigned 16-bit numbers, so such a file is never
  // top-down.
  if (hsize == 12) {
    width = u16le(head + 18);
    height = u16le(head + 20);
  } else if (hsize >= 40 && hsize <= 124) {
    width = static_cast<std::int32_t>(u32le(head + 18));
    height = static_cast<std::int32_t>(u32le(head + 22));
  } else {
    return unsupported("unsupported BMP header size " + std::to_string(hsize));
  }
  // Taken before the sign is dropped: a negative height means the first stored row is the top one.
  const bool top_down = height < 0;
  if (height == INT32_MIN) return corrupt("invalid BMP height");
  if (height < 0) height = -height;
  if (width <= 0) return corrupt("invalid BMP width");
  // A height of 0 has passed the tests above and is refused here, which the later ht - 1 and
  // data_len / ht depend on.
  if (auto r = check_pixel_cap(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), opts); r)
    return std::unexpected(std::move(*r));

  const std::vector<std::uint8_t> f = HALM_TRY(read_all(src));
  const std::size_t size = f.size();
  // From here on every fixed field read through h lies inside the file.
  if (size < 14 + std::size_t{hsize}) return corrupt("BMP header truncated");
  const std::uint8_t* h = f.data() + 14;
  const std::uint32_t data_off = u32le(f.data() + 10);
  std::uint32_t bpp, compression = kRgb, colors_used = 0;
  if (hsize == 12) {
    bpp = u16le(h + 10);
  } else {
    bpp = u16le(h + 14);
    compression = u32le(h + 16);
    colors_used = u32le(h + 32);
  }
  const std::uint32_t w = static_cast<std::uint32_t>(width), ht = static_cast<std::uint32_t>(height);

  // Bit fields: in the header from 52 bytes on, else right after a 40-byte one.
  std::uint32_t rmask = 0, gmask = 0, bmask = 0, amask = 0;
  // Moves past the masks when they follow a 40-byte header.
  std::size_t palette_at = 14 + hsize;
  if (compression == kBitfields || compression == kAlphaBitfields) {
    if (bpp != 16 && bpp != 32) return unsupported("BMP bit fields need 16 or 32 bits per pixel");
    const std::uint8_t* m = h + 40;
    // Three masks of four bytes, or four when alpha has its own.
    std::size_t need = compression == kAlphaBitfields ? 16 : 12;
    if (hsize == 40) {
      if (size < palette_at + need) return corrupt("BMP bit fields truncated");
      m = f.data() + palette_at;
      palette_at += need;
    } else if (hsize < 40 + need) {
      return corrupt("BMP bit fields missing");
    }
    rmask = u32le(m);
    gmask = u32le(m + 4);
    bmask = u32le(m + 8);
    // From 56 bytes on the header has room for a fourth mask at offset 52, so it is read even with
    // plain kBitfields.
    if (need == 16 || hsize >= 56) amask = u32le(m + 12);
  } else if (compression == kRgb) {
    if (bpp == 16) {
      // Five bits for each channel; the top bit is ignored.
      rmask = 0x7C00;
      gmask = 0x03E0;
      bmask = 0x001F;
    } else if (bpp == 32) {
      // The top byte gets no mask, so amask stays 0 and the image comes out opaque.
      rmask = 0x00FF0000;
      gmask = 0x0000FF00;
      bmask = 0x000000FF;
    }
  } else if (!(compression == kRle8 && bpp == 8) && !(compression == kRle4 && bpp == 4)) {
    return unsupported("unsupported BMP compression " + std::to_string(compression) + " at " +
                           std::to_string(bpp) + " bits per pixel");
  }
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return unsupported("unsupported BMP depth " + std::to_string(bpp));

  std::vector<Rgb> palette;
  if (bpp <= 8) {
    const std::size_t entry = hsize == 12 ? 3 : 4;
    // Zero stands for the full table, for example 16 entries at 4 bits.
    std::size_t count = colors_used ? colors_used : (std::size_t{1} << bpp);
    if (count > 256) count = 256;
    // Counts only the entries that fit between the palette's start and the pixel data or the end
    // of the file. With data_off 1078, palette_at 54 and 4-byte entries that is 1024 / 4 = 256.
    const std::size_t avail = data_off > palette_at ? (std::min<std::size_t>(data_off, size) - palette_at) / entry : 0;
    if (avail < count) count = avail;
    if (count == 0) return corrupt("BMP palette missing");
    palette.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* p = f.data() + palette_at + i * entry;
      // Entries are stored blue, green, red.
      palette[i] = {p[2], p[1], p[0]};
    }
  }
  if (data_off >= size) return corrupt("BMP pixel data missing");
  const std::uint8_t* data = f.data() + data_off;
  const std::size_t data_len = size - data_off;
  // Bottom-up files store the lowest row first: with ht 10, file row 0 lands in image row 9.
  auto dest_row = [&](std::uint32_t file_row) { return top_down ? file_row : ht - 1 - file_row; };
  // An index beyond a short palette gives black instead of reading past the table.
  auto pal = [&](unsigned i) { return i < palette.size() ? palette[i] : Rgb{}; };

  Decoded out;
  out.width = w;
  out.height = ht;
  Image& img = out.image;

  if (compression == kRle8 || compression == kRle4) {
    // Pixels the stream skips stay transparent.
    img = blank(w, ht, 4);
    std::size_t i = 0;
    std::uint32_t x = 0, y = 0;  // y counts file rows
    auto put = [&](unsigned idx) {
      // Pixels outside the image are dropped while x still advances, so an overlong run does not
      // spill into the next row.
      if (x < w && y < ht) {
        std::uint8_t* p = img.row(dest_row(y)) + std::size_t{x} * 4;
        Rgb c = pal(idx);
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
        p[3] = 255;
      }
      ++x;
    };
    for (;;) {
      // Every pass consumes at least two bytes, so the loop ends even when the end marker is
      // missing.
      if (i + 2 > data_len) return corrupt("BMP RLE data truncated");
      const unsigned count = data[i], value = data[i + 1];
      i += 2;
      if (count > 0) {
        // An RLE4 run alternates the two halves of value, high one first: count 3 with 0x12 draws
        // 1, 2, 1.
        for (unsigned k = 0; k < count; ++k)
          put(compression == kRle8 ? value : (k % 2 == 0 ? value >> 4 : value & 15));
        continue;
      }
      if (value == 0) {  // end of line
        x = 0;
        ++y;
      } else if (value == 1) {  // end of bitmap
        break;
      } else if (value == 2) {  // move right and up
        if (i + 2 > data_len) return corrupt("BMP RLE data truncated");
        x += data[i];
        y += data[i + 1];
        i += 2;
      } else {  // a run of literal indices, padded to a 16-bit boundary
        // Five RLE4 pixels take 3 bytes, and i then moves on by 4 because of the padding.
        const std::size_t bytes = compression == kRle8 ? value : (value + 1) / 2;
        if (i + bytes > data_len) return corrupt("BMP RLE data truncated");
        for (unsigned k = 0; k < value; ++k)
          put(compression == kRle8 ? data[i + k] : (k % 2 == 0 ? data[i + k / 2] >> 4 : data[i + k / 2] & 15));
        i += bytes + (bytes & 1);
      }
      // Once all rows are passed the end marker is no longer required.
      if (y >= ht) break;
    }
    return out;
  }

  // Rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, which gives 16 bytes.
  const std::size_t row_bytes = ((std::size_t{w} * bpp + 31) / 32) * 4;
  // Dividing avoids a product of row size and height. In the 16-byte example, three rows pass with
  // 2 * 16 + 15 = 47 bytes.
  if (row_bytes > data_len / ht) {
    // The last row may lack its padding.
    const std::size_t need = row_bytes * (ht - 1) + (std::size_t{w} * bpp + 7) / 8;
    if (need > data_len) return corrupt("BMP pixel data truncated");
  }
  const Field rf(rmask), gf(gmask), bf(bmask), af(amask);
  img = blank(w, ht, amask ? 4 : 3);
  const std::uint8_t ch = img.channels;
  bool any_alpha = false;
  for (std::uint32_t fy = 0; fy < ht; ++fy) {
    const std::uint8_t* s = data + std::size_t{fy} * row_bytes;
    std::uint8_t* d = img.row(dest_row(fy));
    for (std::uint32_t x = 0; x < w; ++x, d += ch) {
      Rgb c;
      std::uint8_t a = 255;
      switch (bpp) {
        // The leftmost pixel is in the highest bit, so x = 0 shifts by 7.
        case 1: c = pal((s[x / 8] >> (7 - x % 8)) & 1); break;
        case 4: c = pal(x % 2 == 0 ? s[x / 2] >> 4 : s[x / 2] & 15); break;
        case 8: c = pal(s[x]); break;
        case 24: c = {s[3 * x + 2], s[3 * x + 1], s[3 * x]}; break;
        default: {
          std::uint32_t v = bpp == 16 ? u16le(s + 2 * x) : u32le(s + 4 * x);
          c = {rf.get(v), gf.get(v), bf.get(v)};
          if (amask) a = af.get(v);
        }
      }
      d[0] = c.r;
      d[1] = c.g;
      d[2] = c.b;
      if (ch == 4) {
        d[3] = a;
        // One pixel with nonzero alpha anywhere is enough to keep the channel.
        any_alpha = any_alpha || a != 0;
      }
    }
  }
  // Many writers declare an alpha mask and leave every alpha byte 0: such a
  // file is meant opaque.
  if (ch == 4 && !any_alpha) img = to_rgb(std::move(img));
  return out;
}

}  // namespace halm::imaging::detail
