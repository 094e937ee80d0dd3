// Decoders against fixtures that ImageMagick writes at test time, in every
// format and the layouts that matter, with sizes checked by identify.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "imaging/decode.h"
#include "imaging/resize.h"
#include "imaging_test_util.h"

namespace halm::imaging {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Selects what make_fixture draws: the striped pattern without or with an alpha channel, or the
// gradients. The test rebuilds the same pattern as its expected image, so a case's check has to
// suit its source.
enum class Src { Sharp, SharpAlpha, Smooth };
// Exact wants no difference from the stripes. Lossy bounds the mean difference from the gradients
// and Quantised the largest one. Gray and Mono never look at the source: they test that the three
// channels of a pixel agree, and Mono also that the value is 0 or 255. Alpha and GifAlpha compare
// with the striped pattern that has transparency.
enum class Check { Exact, Alpha, Gray, Lossy, Quantised, Mono, GifAlpha };

// One ImageMagick run and what its output must decode to. The options go between the input and the
// output on the command line, so they act on the image as it is written.
struct FormatCase {
  const char* name;
  std::string target;  // "PREFIX:file.ext" or "file.ext"
  std::vector<std::string> opts;
  Src src;
  Check check;
  Format format;
};

std::vector<FormatCase> format_cases() {
  return {
      {"png", "a.png", {}, Src::Sharp, Check::Exact, Format::Png},
      {"png16", "b.png", {"-depth", "16"}, Src::Sharp, Check::Exact, Format::Png},
      {"png_palette", "PNG8:c.png", {}, Src::Sharp, Check::Exact, Format::Png},
      {"png_gray", "d.png", {"-colorspace", "Gray"}, Src::Sharp, Check::Gray, Format::Png},
      {"png_adam7", "e.png", {"-interlace", "PNG"}, Src::Sharp, Check::Exact, Format::Png},
      {"png_alpha", "f.png", {}, Src::SharpAlpha, Check::Alpha, Format::Png},
      {"png_mono", "g.png", {"-monochrome"}, Src::Sharp, Check::Mono, Format::Png},
      {"gif", "a.gif", {}, Src::Sharp, Check::Exact, Format::Gif},
      {"gif_interlaced", "b.gif", {"-interlace", "GIF"}, Src::Sharp, Check::Exact, Format::Gif},
      {"gif_transparent", "c.gif", {}, Src::SharpAlpha, Check::GifAlpha, Format::Gif},
      {"bmp24", "BMP3:a.bmp", {}, Src::Sharp, Check::Exact, Format::Bmp},
      {"bmp32_alpha", "BMP:b.bmp", {}, Src::SharpAlpha, Check::Alpha, Format::Bmp},
      {"bmp8_palette", "BMP3:c.bmp", {"-type", "Palette"}, Src::Sharp, Check::Exact, Format::Bmp},
      {"bmp8_rle", "BMP3:d.bmp", {"-type", "Palette", "-compress", "RLE"}, Src::Sharp, Check::Exact, Format::Bmp},
      {"bmp1", "BMP3:e.bmp", {"-monochrome"}, Src::Sharp, Check::Mono, Format::Bmp},
      {"bmp565", "BMP:f.bmp", {"-define", "bmp:subtype=RGB565"}, Src::Smooth, Check::Quantised, Format::Bmp},
      {"tiff", "a.tiff", {"-compress", "None"}, Src::Sharp, Check::Exact, Format::Tiff},
      {"tiff_lzw", "b.tiff", {"-compress", "LZW"}, Src::Sharp, Check::Exact, Format::Tiff},
      {"tiff_tiled", "c.tiff", {"-define", "tiff:tile-geometry=16x16", "-compress", "LZW"}, Src::Sharp, Check::Exact, Format::Tiff},
      {"tiff16", "d.tiff", {"-depth", "16"}, Src::Sharp, Check::Exact, Format::Tiff},
      {"tiff_alpha", "e.tiff", {}, Src::SharpAlpha, Check::Alpha, Format::Tiff},
      {"tiff_gray", "f.tiff", {"-colorspace", "Gray"}, Src::Sharp, Check::Gray, Format::Tiff},
      {"webp_lossless", "a.webp", {"-define", "webp:lossless=true"}, Src::Sharp, Check::Exact, Format::WebP},
      {"webp_alpha", "b.webp", {"-define", "webp:lossless=true"}, Src::SharpAlpha, Check::Alpha, Format::WebP},
      {"webp_lossy", "c.webp", {"-quality", "95"}, Src::Smooth, Check::Lossy, Format::WebP},
      {"jpeg", "a.jpg", {"-quality", "95"}, Src::Smooth, Check::Lossy, Format::Jpeg},
      {"jpeg_progressive", "b.jpg", {"-quality", "95", "-interlace", "Plane"}, Src::Smooth, Check::Lossy, Format::Jpeg},
      {"jpeg_gray", "c.jpg", {"-colorspace", "Gray"}, Src::Smooth, Check::Gray, Format::Jpeg},
      {"jpeg_cmyk", "d.jpg", {"-quality", "95", "-colorspace", "CMYK"}, Src::Smooth, Check::Lossy, Format::Jpeg},
      {"jpeg_444", "e.jpg", {"-quality", "95", "-sampling-factor", "1x1"}, Src::Smooth, Check::Lossy, Format::Jpeg},
  };
}

// Neither side is a multiple of 4, 8 or 16, so the fixtures exercise row padding and partial
// blocks. A 24-bit BMP row is 111 bytes padded to 112, and 16x16 tiles leave 5 columns and 7 rows
// in the last ones.
constexpr std::uint32_t kW = 37, kH = 23;

// Writes the source pattern as a PAM file and has ImageMagick convert it. A failed conversion is
// recorded as a test failure inside convert, but the path is returned all the same, so the
// caller's decode then fails too.
fs::path make_fixture(const TempDir& dir, const FormatCase& c) {
  const Image src = c.src == Src::Smooth ? smooth_pattern(kW, kH) : sharp_pattern(kW, kH, c.src == Src::SharpAlpha);
  fs::path in = dir / (std::string(c.name) + ".pam");
  write_pam(in, src);
  std::string target = c.target;
  // A format prefix must stay in front of the whole path, not of the file name. "PNG8:c.png" in
  // the case png_palette becomes "PNG8:<dir>/png_palette-c.png", while the returned path leaves
  // the prefix out.
  auto colon = target.find(':');
  std::string file = colon == std::string::npos ? target : target.substr(colon + 1);
  std::string prefix = colon == std::string::npos ? "" : target.substr(0, colon + 1);
  fs::path out = dir / (std::string(c.name) + "-" + file);
  std::vector<std::string> args{in.string()};
  args.insert(args.end(), c.opts.begin(), c.opts.end());
  args.push_back(prefix + out.string());
  convert(args);
  return out;
}

// Each case goes from a generated file through decode_file to a comparison with the pattern it was
// made from. The size is also checked against identify, so the decoder is not its own witness.
TEST(Decode, EveryFormatMatchesItsSourceAndIdentifiesSize) {
  TempDir dir("halm-imaging");
  for (const auto& c : format_cases()) {
    SCOPED_TRACE(c.name);
    fs::path f = make_fixture(dir, c);
    auto d = decode_file(f);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->format, c.format);
    EXPECT_EQ(identify_size(f), std::to_string(d->width) + " " + std::to_string(d->height));
    // No fit_box is given, so the decoded image must have the full size of the file.
    EXPECT_EQ(d->image.width, d->width);
    EXPECT_EQ(d->image.height, d->height);
    // Rows are packed without a gap after the last one. The flat index loops below rely on this
    // when they walk both buffers with one index.
    EXPECT_EQ(d->image.pixels.size(), d->image.stride() * d->image.height);
    const Image sharp = sharp_pattern(kW, kH), sharp_a = sharp_pattern(kW, kH, true), smooth = smooth_pattern(kW, kH);
    switch (c.check) {
      // max_diff answers 1000 when width, height or channel count differ, so this comparison also
      // catches an image of the wrong shape.
      case Check::Exact: EXPECT_EQ(max_diff(to_rgb(d->image), sharp), 0); break;
      case Check::Lossy: EXPECT_LT(mean_diff(to_rgb(d->image), smooth), 3.0); break;
      // Five bits leave 32 levels about 8.2 apart, so a value cut down to its level moves by less
      // than one such step.
      case Check::Quantised: EXPECT_LE(max_diff(to_rgb(d->image), smooth), 8); break;  // 5 or 6 bits a channel
      case Check::Gray:
      case Check::Mono: {
        Image rgb = to_rgb(d->image);
        // to_rgb gives three bytes a pixel whatever the decoder returned, so one loop serves grey,
        // palette and colour results.
        for (std::size_t i = 0; i < rgb.pixels.size(); i += 3) {
          ASSERT_EQ(rgb.pixels[i], rgb.pixels[i + 1]);
          ASSERT_EQ(rgb.pixels[i], rgb.pixels[i + 2]);
          if (c.check == Check::Mono) {
            ASSERT_TRUE(rgb.pixels[i] == 0 || rgb.pixels[i] == 255) << int(rgb.pixels[i]);
          }
        }
        break;
      }
      case Check::Alpha:
      case Check::GifAlpha: {
        // The loop uses the same index in the expected and the decoded buffer, which holds only if
        // both have four channels.
        ASSERT_EQ(d->image.channels, 4);
        for (std::size_t i = 0; i < sharp_a.pixels.size(); i += 4) {
          const std::uint8_t* want = &sharp_a.pixels[i];
          const std::uint8_t* got = &d->image.pixels[i];
          // At width 37 the pattern has alpha 0 for x below 12, 255 for x from 12 to 23, and 170
          // from 24 on. For GIF the last band is left out.
          if (c.check == Check::GifAlpha && want[3] != 0 && want[3] != 255) continue;  // GIF has no partial alpha
          ASSERT_EQ(got[3], want[3]) << "pixel " << i / 4;
          if (want[3] == 0) continue;  // colour under full transparency is not kept by every writer
          // Opaque pixels must match exactly. Those with alpha 170 may be off by 1 in each colour
          // channel.
          for (int k = 0; k < 3; ++k) ASSERT_LE(std::abs(int(got[k]) - int(want[k])), want[3] == 255 ? 0 : 1);
        }
        break;
      }
    }
  }
}

// ---- hand-made BMPs: top-down rows, RLE4 with an absolute run, RLE8 with a skip

std::string le16(unsigned v) { return {char(v & 255), char((v >> 8) & 255)}; }
// The low half comes first, so 0x00011234 is written as 34 12 01 00.
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// Builds a BMP from a 14-byte file header, a 40-byte info header, the palette and the data as
// given. The caller supplies the row padding or the run codes. A negative height marks top-down
// rows: the cast turns -2 into 0xFFFFFFFE, the same bits the signed field holds.
std::string bmp(std::int32_t w, std::int32_t h, unsigned bpp, unsigned compression, const std::string& palette,
                const std::string& data) {
  std::string info = le32(40) + le32(static_cast<std::uint32_t>(w)) + le32(static_cast<std::uint32_t>(h)) + le16(1) +
                     le16(bpp) + le32(compression) + le32(static_cast<std::uint32_t>(data.size())) + le32(2835) +
                     le32(2835) + le32(static_cast<std::uint32_t>(palette.size() / 4)) + le32(0);
  // Pixel data starts after both headers and the palette. With four palette entries of four bytes
  // that is 14 + 40 + 16 = 70, and without a palette it is 54.
  const std::uint32_t off = 14 + 40 + static_cast<std::uint32_t>(palette.size());
  return "BM" + le32(off + static_cast<std::uint32_t>(data.size())) + le32(0) + le32(off) + info + palette + data;
}

// The span borrows the string's memory, so the string must outlive it. A temporary passed in
// directly lasts until the end of the full expression, which covers the decode call around it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Decode, HandMadeBmpLayouts) {
  // palette entries are B, G, R, 0
  const std::string pal = std::string("\0\0\0\0", 4) + std::string("\0\0\xFF\0", 4) + std::string("\0\xFF\0\0", 4) +
                          std::string("\xFF\0\0\0", 4);
  // The expected picture is given as colour indices, so the 24-bit case without a palette uses the
  // same table as the run-length ones.
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::vector<int>> rows;  // top row first; palette index, -1 = transparent
  };
  // 2x2, 24-bit, top-down: file rows are the image rows in order.
  std::string td = std::string("\0\0\xFF\0\xFF\0", 6) + std::string("\0\0", 2) +  // red, green + padding
                   std::string("\xFF\0\0\0\0\0", 6) + std::string("\0\0", 2);       // blue, black + padding
  // RLE4, 4x2: bottom row is an encoded run (1,2,1,2), top row an absolute run (3,1,2,0).
  std::string rle4 = std::string("\x04\x12\x00\x00", 4) + std::string("\x00\x04\x31\x20", 4) + std::string("\x00\x01", 2);
  // RLE8, 3x2: bottom row: index 1, skip one pixel, index 3; then end of bitmap (top row skipped).
  std::string rle8 = std::string("\x01\x01\x00\x02\x01\x00\x01\x03\x00\x01", 10);
  // The file stores rows bottom-up unless the height is negative, so the expected rows of both
  // run-length cases are in the reverse order of their data. Compression 1 is RLE8 and 2 is RLE4.
  std::vector<Case> cases = {
      {"top-down 24-bit", bmp(2, -2, 24, 0, "", td), {{1, 2}, {3, 0}}},
      {"rle4", bmp(4, 2, 4, 2, pal, rle4), {{3, 1, 2, 0}, {1, 2, 1, 2}}},
      {"rle8 with a skip", bmp(3, 2, 8, 1, pal, rle8), {{-1, -1, -1}, {1, -1, 3}}},
  };
  // Same order as the palette, but as R, G, B: entry 1 is stored as 00 00 FF and must decode to
  // 255, 0, 0.
  const std::uint8_t colours[4][3] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode_bytes(bytes_of(c.file));
    ASSERT_TRUE(d) << d.error().text;
    // Converting to four channels lets one loop check the opaque images and the one with skipped
    // pixels.
    Image img = to_rgba(d->image);
    ASSERT_EQ(img.height, c.rows.size());
    for (std::uint32_t y = 0; y < img.height; ++y) {
      ASSERT_EQ(img.width, c.rows[y].size());
      for (std::uint32_t x = 0; x < img.width; ++x) {
        const std::uint8_t* p = img.row(y) + x * 4;
        int want = c.rows[y][x];
        // A pixel the run codes jump over must come out transparent. Its colour is not checked.
        if (want < 0) {
          EXPECT_EQ(p[3], 0) << x << "," << y;
          continue;
        }
        EXPECT_EQ(p[3], 255) << x << "," << y;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(p[k], colours[want][k]) << x << "," << y << " channel " << k;
      }
    }
  }
}

// ---- refusals

std::string file_bytes(const fs::path& p) { return halm::testing::read_bytes(p); }

// The length field counts the data alone, while the checksum covers the type and the data but not
// the length. An empty IEND is therefore 12 bytes: a zero length, the type and the checksum.
std::string png_chunk(const std::string& type, const std::string& data) {
  auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  std::string td = type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()));
  return be32(static_cast<std::uint32_t>(data.size())) + td + be32(static_cast<std::uint32_t>(crc));
}

// Makes a PNG whose header claims 8-bit RGB at the given size, with an IDAT that does not depend
// on that size. It serves the refusal cases and is not meant to yield an image.
std::string png_with_ihdr(std::uint32_t w, std::uint32_t h, bool good_crc = true) {
  auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  std::string ihdr = png_chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5));
  // Changes the last checksum byte after the chunk is built, so the width, height and other header
  // fields stay valid and the checksum is the sole mismatch.
  if (!good_crc) ihdr.back() ^= 0x55;
  return std::string("\x89PNG\r\n\x1A\n", 8) + ihdr + png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
         png_chunk("IEND", "");
}

// Sets a tag of the first IFD of a little-endian TIFF to a value.
void patch_tiff_tag(std::string& t, unsigned tag, std::uint32_t value) {
  // Each char goes through uint8_t first. Where char is signed, a byte such as 0xFF would
  // otherwise widen to a negative number and spoil the higher bits.
  auto u16 = [&](std::size_t at) { return unsigned(std::uint8_t(t[at])) | unsigned(std::uint8_t(t[at + 1])) << 8; };
  auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; };
  // A fatal assertion here leaves this helper but not the test that called it, and it compiles
  // because the function returns void.
  ASSERT_EQ(t.substr(0, 4), std::string("II*\0", 4));
  std::size_t ifd = u32(4);
  // A directory is a two-byte count followed by 12-byte entries: tag at 0, type at 2, count at 4,
  // value at 8. Entry 1 of a directory at offset 8 thus starts at 8 + 2 + 12 = 22.
  for (unsigned i = 0, n = u16(ifd); i < n; ++i) {
    std::size_t e = ifd + 2 + 12 * i;
    if (u16(e) != tag) continue;
    // Type 3 is a 16-bit value in the first two bytes of the field, so larger values are capped at
    // 65535. Other types get all four bytes replaced.
    if (u16(e + 2) == 3) t.replace(e + 8, 2, le16(value > 0xFFFF ? 0xFFFF : value));
    else t.replace(e + 8, 4, le32(value));
    return;
  }
  FAIL() << "tag " << tag << " not found";
}

// Damages good fixtures or builds bad files by hand, and expects each to fail with the right kind
// and text. Every case runs through the same loop at the end.
TEST(Decode, TruncatedCorruptAndOversizedFilesFailWithDecodeTexts) {
  TempDir dir("halm-imaging");
  std::map<std::string, std::string> fixtures;
  for (const auto& c : format_cases())
    if (std::string(c.name) == "png" || std::string(c.name) == "gif" || std::string(c.name) == "bmp24" ||
        std::string(c.name) == "tiff" || std::string(c.name) == "webp_lossless" || std::string(c.name) == "jpeg")
      fixtures[c.name] = file_bytes(make_fixture(dir, c));

  // The kind defaults to Corrupt, so the size cases have to name TooLarge explicitly.
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // a part of the error text
    DecodeError::Kind kind = DecodeError::Kind::Corrupt;
  };
  std::vector<Case> cases;
  // Keeps the first 60 percent of each file, rounded down. The signature survives, so the format
  // is still recognised and the failure has to come from the missing rest.
  for (const auto& [name, b] : fixtures) cases.push_back({"truncated " + name, b.substr(0, b.size() * 6 / 10), "decode: "});

  std::string bad_jpeg = fixtures["jpeg"];
  // After the two marker bytes and a two-byte length comes the sample precision, at offset 4.
  bad_jpeg[bad_jpeg.find("\xFF\xC0") + 4] = 7;  // a sample precision no decoder knows
  cases.push_back({"corrupt jpeg", bad_jpeg, "decode: "});
  cases.push_back({"png with a broken IHDR checksum", png_with_ihdr(4, 4, false), "decode: "});
  std::string bad_tiff = fixtures["tiff"];
  bad_tiff[2] = 0x2B;  // BigTIFF's version with a classic header behind it
  bad_tiff[4] = 0x7F;
  cases.push_back({"corrupt tiff", bad_tiff, "decode: "});
  std::string bad_gif = fixtures["gif"];
  // The first image descriptor sits after the header, screen and colour table; move its left edge off screen.
  std::size_t desc = bad_gif.find('\x2C', 13);
  // The search starts at 13, past the 6-byte header and the 7-byte screen descriptor. The
  // pattern's channel values are 0, 85, 170 and 255, so none of its colours in the table can pass
  // for the 0x2C that opens a descriptor.
  ASSERT_NE(desc, std::string::npos);
  // A left edge of 30 plus the frame's width of 37 ends at 67, beyond the 37-pixel screen.
  bad_gif.replace(desc + 1, 2, le16(30));
  cases.push_back({"gif frame outside its screen", bad_gif, "decode: GIF frame lies outside the logical screen"});
  cases.push_back({"webp with a broken bitstream", std::string("RIFF\x14\0\0\0WEBPVP8L\x08\0\0\0\x2f\x01\x02\x03\xff\xff\xff\xff", 28),
                   "decode: "});

  // Dimension bombs: refused from the header, before any pixel is allocated.
  cases.push_back({"png 60000x60000", png_with_ihdr(60000, 60000), "decode: image too large: 60000x60000 pixels", DecodeError::Kind::TooLarge});
  // This has just 2,000,000 pixels, against 3.6 billion above, so it is a side length that is
  // refused and not the area. It is expected as Corrupt, the default kind.
  cases.push_back({"png past the user limit", png_with_ihdr(2000000, 1), "decode: "});
  std::string jbomb = fixtures["jpeg"];
  std::size_t sof = jbomb.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // Height and width follow the precision byte as big-endian 16-bit numbers, and 0xEA60 is 60000.
  jbomb.replace(sof + 5, 4, "\xEA\x60\xEA\x60");  // height, width
  cases.push_back({"jpeg 60000x60000", jbomb, "decode: image too large: 60000x60000 pixels", DecodeError::Kind::TooLarge});
  std::string gbomb = fixtures["gif"];
  // Bytes 6 to 9 are the logical screen's width and height. The frame itself keeps its small size,
  // so the refusal must come from the screen.
  gbomb.replace(6, 4, "\xFF\xFF\xFF\xFF");
  cases.push_back({"gif screen 65535x65535", gbomb, "decode: image too large: 65535x65535 pixels", DecodeError::Kind::TooLarge});
  // There is no pixel data at all. The size must be refused before the decoder notices that rows
  // are missing.
  cases.push_back({"bmp 100000x100000", bmp(100000, 100000, 24, 0, "", ""), "decode: image too large: 100000x100000 pixels", DecodeError::Kind::TooLarge});
  std::string tbomb = fixtures["tiff"];
  // Tags 256 and 257 are width and height. 65535 still fits a 16-bit entry, so the result does not
  // depend on which type the writer chose.
  patch_tiff_tag(tbomb, 256, 65535);
  patch_tiff_tag(tbomb, 257, 65535);
  cases.push_back({"tiff 65535x65535", tbomb, "decode: image too large: 65535x65535 pixels", DecodeError::Kind::TooLarge});
  // VP8L header: 14 bits width - 1, 14 bits height - 1.
  cases.push_back({"webp 16384x16384", std::string("RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f\xff\xff\xff\x0f\0\0\0\0\0\0\0\0\0", 34),
                   "decode: image too large: 16384x16384 pixels", DecodeError::Kind::TooLarge});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode_bytes(bytes_of(c.bytes));
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().text.find(c.want), std::string::npos) << d.error().text;
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix, while the check above accepts its text anywhere.
    EXPECT_EQ(d.error().text.rfind("decode: ", 0), 0u) << d.error().text;
    EXPECT_EQ(d.error().kind, c.kind) << d.error().text;
  }
}

TEST(Decode, FileSizeCapIsCheckedBeforeReading) {
  TempDir dir("halm-imaging");
  // The first size is one byte over the limit of 512 MiB and the second is exactly the limit,
  // which is still allowed.
  for (std::uint64_t size : {536870913ull, 536870912ull}) {
    fs::path p = dir / ("sparse-" + std::to_string(size) + ".jpg");
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extends the empty file without writing data, so on file systems with sparse files it takes
    // almost no disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    auto d = decode_file(p);
    ASSERT_FALSE(d);
    if (size > kMaxSourceBytes) {
      EXPECT_EQ(d.error().text, "source too large (536870913 bytes)");
    } else {
      EXPECT_EQ(d.error().text.rfind("decode: ", 0), 0u) << d.error().text;  // passes the size test, then fails as zeros
    }
  }
}

TEST(Decode, OnlyRegularFilesAreOpened) {
  TempDir dir("halm-imaging");
  fs::path fifo = dir / "pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits until some process opens it for writing.
  // None does here, so such an open would hang the test instead of failing it.
  auto d = decode_file(fifo);  // must not wait for a writer
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, "open: not a regular file");
  d = decode_file(dir / "missing.png");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, "open: No such file or directory (os error 2)");
  d = decode_file(dir.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, "open: not a regular file");
}

// Callers decide on the kind and show the text: each kind with the text it has always had.
TEST(Decode, EachFailureHasItsKindAndItsText) {
  using Kind = DecodeError::Kind;
  TempDir dir("halm-imaging");
  const fs::path fifo = dir / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path sparse = dir / "huge.jpg";
  {
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxSourceBytes + 1)), 0);
    ::close(fd);
  }
  halm::testing::write_bytes(dir / "junk.xyz", "definitely not an image");
  halm::testing::write_bytes(dir / "bad-crc.png", png_with_ihdr(4, 4, false));
  halm::testing::write_bytes(dir / "bomb.png", png_with_ihdr(60000, 60000));
  halm::testing::write_bytes(dir / "depth7.bmp", bmp(2, 2, 7, 0, "", std::string(16, '\0')));
  // The literal is split after \x18 because the f of ftyp is a hex digit and would otherwise be
  // read as part of the escape. The value 0x18 is 24, the length of the whole box.
  halm::testing::write_bytes(dir / "brand.heic", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24));

  struct Case {
    const char* file;
    Kind kind;
    std::string text;
  };
  // Texts are compared in full here, so rewording a message, or changing the source limit behind
  // the figure 536870913, needs a matching change in this table.
  const Case cases[] = {
      {"missing.png", Kind::Io, "open: No such file or directory (os error 2)"},
      {"pipe.png", Kind::Io, "open: not a regular file"},
      {"huge.jpg", Kind::TooLarge, "source too large (536870913 bytes)"},
      {"bomb.png", Kind::TooLarge,
       "decode: image too large: 60000x60000 pixels need more than " + std::to_string(kMaxPixelBytes) + " bytes"},
      {"junk.xyz", Kind::Unsupported, "decode: unrecognised image format"},
      {"brand.heic", Kind::Unsupported, "decode: HEIF images are not supported"},
      {"depth7.bmp", Kind::Unsupported, "decode: unsupported BMP depth 7"},
      {"bad-crc.png", Kind::Corrupt, "decode: IHDR: CRC error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto d = decode_file(dir / c.file);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, c.kind) << d.error().text;
    EXPECT_EQ(d.error().text, c.text);
    EXPECT_EQ(d.error().message(), c.text);
  }
}

TEST(Decode, FormatComesFromContentThenExtension) {
  TempDir dir("halm-imaging");
  // Relies on the PNG case being the first in format_cases. Putting another format there would
  // break the format check below.
  fs::path png = make_fixture(dir, format_cases()[0]);
  fs::copy_file(png, dir / "named-wrong.jpg");
  auto d = decode_file(dir / "named-wrong.jpg");
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->format, Format::Png);

  // Nothing in the content names a format here, so the extension decides. The same bytes under
  // .xyz leave neither clue and must give the unrecognised text.
  halm::testing::write_bytes(dir / "junk.png", "definitely not an image");
  d = decode_file(dir / "junk.png");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text.rfind("decode: ", 0), 0u);
  halm::testing::write_bytes(dir / "junk.xyz", "definitely not an image");
  EXPECT_EQ(decode_file(dir / "junk.xyz").error().text, "decode: unrecognised image format");

  // A real HEIC file is recognised and refused: there is no decoder for it here.
  write_pam(dir / "h.pam", smooth_pattern(16, 16));
  // Needs an ImageMagick that can write HEIC. Without it convert records a failure here.
  convert({(dir / "h.pam").string(), (dir / "h.heic").string()});
  auto h = halm::testing::read_bytes(dir / "h.heic");
  EXPECT_EQ(sniff(bytes_of(h)), Format::Heif);
  EXPECT_EQ(decode_file(dir / "h.heic").error().text, "decode: HEIF images are not supported");

  // The extension is matched without regard to case, and a name without one gives Unknown.
  EXPECT_EQ(format_from_extension("a/B.JPEG"), Format::Jpeg);
  EXPECT_EQ(format_from_extension("x.TiF"), Format::Tiff);
  EXPECT_EQ(format_from_extension("x"), Format::Unknown);
}

// ---- orientation

// Inserts an APP1 Exif segment with the orientation right after the JPEG's SOI.
std::string with_exif_orientation(const std::string& jpeg, int orientation, bool big_endian) {
  // The eight-byte header names the byte order and puts the first directory at offset 8, right
  // behind itself. Everything appended through e16 and e32 has to follow that same order.
  std::string tiff = big_endian ? std::string("MM\0*\0\0\0\x08", 8) : std::string("II*\0\x08\0\0\0", 8);
  auto e16 = [&](unsigned v) { return big_endian ? std::string{char(v >> 8), char(v & 255)} : le16(v); };
  auto e32 = [&](std::uint32_t v) { return big_endian ? e16(v >> 16) + e16(v & 0xFFFF) : le32(v); };
  // Entries must be in ascending tag order, so 0x010F comes before 0x0112. It also means a reader
  // has to step over one entry to find the orientation.
  tiff += e16(2);                                                       // two entries
  // Four bytes of text fit in the value field itself, so no offset to outside data is needed.
  tiff += e16(0x010F) + e16(2) + e32(4) + std::string("Cam\0", 4);     // Make
  // A 16-bit value sits at the start of its four-byte field in both byte orders, and the zero
  // after it fills the rest.
  tiff += e16(0x0112) + e16(3) + e32(1) + e16(unsigned(orientation)) + e16(0);
  tiff += e32(0);
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  // The segment length is big-endian whatever the Exif order, and counts its own two bytes but not
  // the marker. Here the TIFF part is 38 bytes and the payload 44, so the length is 46.
  std::string seg = std::string("\xFF\xE1", 2) + char((payload.size() + 2) >> 8) + char((payload.size() + 2) & 255) + payload;
  return jpeg.substr(0, 2) + seg + jpeg.substr(2);
}

TEST(Decode, JpegExifOrientationIsReportedAndTheGridKept) {
  TempDir dir("halm-imaging");
  write_pam(dir / "s.pam", smooth_pattern(40, 20));
  convert({(dir / "s.pam").string(), "-quality", "95", (dir / "s.jpg").string()});
  const std::string base = halm::testing::read_bytes(dir / "s.jpg");
  for (bool be : {false, true}) {
    for (int o = 1; o <= 8; ++o) {
      SCOPED_TRACE(std::to_string(o) + (be ? " MM" : " II"));
      auto d = decode_bytes(bytes_of(with_exif_orientation(base, o, be)));
      ASSERT_TRUE(d) << d.error().text;
      EXPECT_EQ(d->orientation, o);
      EXPECT_EQ(d->width, 40u);
      EXPECT_EQ(d->height, 20u);
      Image up = apply_orientation(d->image, d->orientation);
      // Orientations 5 to 8 swap the axes, so the 40x20 grid becomes 20 wide. The decoder itself
      // reports the stored size and leaves the turning to apply_orientation.
      EXPECT_EQ(up.width, o >= 5 ? 20u : 40u);
    }
  }
  // ImageMagick's own upright form agrees with ours.
  halm::testing::write_bytes(dir / "o6.jpg", with_exif_orientation(base, 6, false));
  auto d = decode_file(dir / "o6.jpg");
  ASSERT_TRUE(d);
  // identify also gives the stored 40x20 for a file marked 6, not the turned 20x40.
  EXPECT_EQ(identify_size(dir / "o6.jpg"), "40 20");
}

TEST(Decode, TiffOrientationMatchesImageMagicksAutoOrient) {
  TempDir dir("halm-imaging");
  // Sides of 7 and 4 make a missed swap of the axes show up as a size mismatch, which max_diff
  // reports as 1000.
  write_pam(dir / "s.pam", sharp_pattern(7, 4));
  const char* names[] = {"", "TopLeft", "TopRight", "BottomRight", "BottomLeft", "LeftTop", "RightTop", "RightBottom",
                         "LeftBottom"};
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(names[o]);
    fs::path t = dir / ("o" + std::to_string(o) + ".tiff");
    // -orient sets the tag and leaves the pixels in place, while -auto-orient in the next step
    // moves them. The first output is the decoder's input and the second the expected upright
    // picture.
    convert({(dir / "s.pam").string(), "-orient", names[o], t.string()});
    convert({t.string(), "-auto-orient", (dir / ("o" + std::to_string(o) + ".ppm")).string()});
    auto d = decode_file(t);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->orientation, o);
    EXPECT_EQ(d->width, 7u);  // the stored grid
    EXPECT_EQ(max_diff(to_rgb(d->image), sharp_pattern(7, 4)), 0);
    Image want = read_netpbm(dir / ("o" + std::to_string(o) + ".ppm"));
    EXPECT_EQ(max_diff(apply_orientation(to_rgb(d->image), d->orientation), want), 0);
  }
}

TEST(Decode, JpegDctScalingCoversTheBoxAndKeepsTheFileSize) {
  TempDir dir("halm-imaging");
  write_pam(dir / "s.pam", smooth_pattern(800, 600));
  convert({(dir / "s.pam").string(), (dir / "s.jpg").string()});
  DecodeOptions o;
  // The image fitted into the box would be 256x192. A scale of 2/8 gives 200x150, which is too
  // small to shrink from, so 3/8 is the first that covers it. The reported width and height stay
  // those of the file.
  o.fit_box = 256;
  auto d = decode_file(dir / "s.jpg", o);
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->width, 800u);
  EXPECT_EQ(d->height, 600u);
  EXPECT_EQ(d->image.width, 300u);  // 3/8: the smallest scale still covering 256x192
  EXPECT_EQ(d->image.height, 225u);
  o.fit_box = 2048;  // larger than the image: full size
  d = decode_file(dir / "s.jpg", o);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->image.width, 800u);
}

TEST(Decode, AnimatedFilesGiveTheirFirstFrame) {
  TempDir dir("halm-imaging");
  Image red = blank(9, 6, 3), blue = blank(9, 6, 3);
  for (std::size_t i = 0; i < red.pixels.size(); i += 3) {
    red.pixels[i] = 255;
    blue.pixels[i + 2] = 255;
  }
  write_pam(dir / "r.pam", red);
  write_pam(dir / "b.pam", blue);
  for (std::string ext : {"gif", "webp"}) {
    SCOPED_TRACE(ext);
    fs::path out = dir / ("anim." + ext);
    std::vector<std::string> args{"-delay", "10", (dir / "r.pam").string(), (dir / "b.pam").string()};
    // Lossless coding is needed because the comparison below allows no difference at all.
    if (ext == "webp") args.insert(args.begin(), {"-define", "webp:lossless=true"});
    args.push_back(out.string());
    convert(args);
    auto d = decode_file(out);
    ASSERT_TRUE(d) << d.error().text;
    // The second frame is blue, so returning it, or a mix of the two, would differ from red by far
    // more than 0.
    EXPECT_EQ(max_diff(to_rgb(d->image), red), 0);
  }
}

}  // namespace
}  // namespace halm::imaging
