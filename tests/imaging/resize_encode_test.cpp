// The triangle resampler against ImageMagick's triangle filter, and the two
// encoders checked by the reference tools of their formats.
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "imaging/resize.h"
#include "imaging_test_util.h"

namespace halm::imaging {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Each case is written as PAM, scaled by ImageMagick and by resize_triangle, and the two results
// are compared. The cases cover strong shrinking, enlarging, one axis growing while the other
// shrinks (200x10 to 50x40), and a source only one pixel wide.
TEST(Resize, WithinTwoLevelsOfImageMagicksTriangleFilter) {
  TempDir dir("halm-imaging");
  struct Case {
    const char* name;
    Image src;
    std::uint32_t w, h;
  };
  std::vector<Case> cases = {
      {"shrink 7x", noise_pattern(301, 199), 43, 28},
      {"shrink to 8x8", noise_pattern(120, 90), 8, 8},
      {"enlarge", smooth_pattern(17, 11), 100, 65},
      {"wide to tall", noise_pattern(200, 10), 50, 40},
      {"one column", noise_pattern(1, 100), 1, 256},
      {"alpha, opaque", to_rgba(noise_pattern(64, 48)), 20, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path in = dir / "in.pam", out = dir / "out.pam";
    write_pam(in, c.src);
    // The trailing "!" makes ImageMagick take the size exactly. Without it 200x10 would be fitted
    // inside 50x40 with its proportions kept, and the two results would differ in height.
    const std::string geometry = std::to_string(c.w) + "x" + std::to_string(c.h) + "!";
    ASSERT_TRUE(convert({in.string(), "-filter", "Triangle", "-resize", geometry, out.string()}));
    Image want = read_netpbm(out);
    Image got = resize_triangle(c.src, c.w, c.h);
    // The sizes are asserted first, so the pixel comparison is reached only with images of the
    // same shape.
    ASSERT_EQ(got.width, c.w);
    ASSERT_EQ(got.height, c.h);
    // Both sides are reduced to RGB, so an alpha channel present in only one of them does not
    // matter; alpha itself is not compared here.
    EXPECT_LE(max_diff(to_rgb(got), to_rgb(want)), 2);
  }
}

TEST(Resize, FitWithinRoundsEachSideAndKeepsAtLeastOne) {
  struct Case {
    std::uint32_t w, h, box, want_w, want_h;
  };
  // The longer side becomes the box, also when that enlarges, and the other side is scaled and
  // rounded: 100x80 in 2048 gives 80 * 20.48 = 1638.4, so 1638. For 3000x1 in 256 the height would
  // be 0.085 and round to 0, so it is raised to 1.
  for (const auto& c : std::vector<Case>{{100, 50, 256, 256, 128},
                                         {4000, 3000, 256, 256, 192},
                                         {1, 1000, 256, 1, 256},
                                         {256, 256, 256, 256, 256},
                                         {100, 80, 2048, 2048, 1638},
                                         {3000, 1, 256, 256, 1},
                                         {2048, 2048, 2048, 2048, 2048}}) {
    auto [w, h] = fit_within(c.w, c.h, c.box);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h << " in " << c.box;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h << " in " << c.box;
  }
  Image img = noise_pattern(256, 256);
  EXPECT_EQ(resize_to_box(img, 256).pixels, img.pixels);  // already the size: unchanged
}

TEST(Resize, TransparentPixelsDoNotBleedTheirColour) {
  Image img = blank(4, 1, 4);
  // two opaque white pixels beside two transparent red ones
  const std::uint8_t px[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0};
  std::copy(px, px + 16, img.pixels.begin());
  // Shrinking 2:1 widens the triangle to two source pixels each way, so the first output pixel
  // also takes the first red one, with weight 0.25 of 1.75. Averaging colours without regard to
  // alpha would pull green and blue down to about 219.
  Image half = resize_triangle(img, 2, 1);
  EXPECT_EQ(half.pixels[0], 255);
  EXPECT_EQ(half.pixels[1], 255);
  EXPECT_EQ(half.pixels[2], 255);
  // the mixed pixel keeps white colour with partial alpha
  EXPECT_GT(half.pixels[3], 0);
  // Bytes 4 to 7 are the second output pixel. White and red both have equal green and blue, so a
  // mix of them must too.
  EXPECT_EQ(half.pixels[5], half.pixels[6]);
}

TEST(Encode, LosslessWebpHasOnlyItsImageChunkAndRoundTrips) {
  TempDir dir("halm-imaging");
  const Image src = sharp_pattern(37, 23, true);
  auto bytes = encode_webp_lossless(src);
  ASSERT_TRUE(bytes) << bytes.error();
  // The raw image is only 37 * 23 * 4 = 3404 bytes, so this checks the reserved capacity, not the
  // length.
  EXPECT_GE(bytes->capacity(), 40960u);
  fs::path f = dir / "t.webp";
  halm::testing::write_bytes(f, std::string(bytes->begin(), bytes->end()));
  auto info = run_tool({"webpinfo", f.string()});
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("Chunk VP8L"), std::string::npos) << info.out;
  for (const char* chunk : {"ICCP", "EXIF", "XMP", "VP8X"}) EXPECT_EQ(info.out.find(chunk), std::string::npos) << chunk;
  auto dec = run_tool({"dwebp", f.string(), "-pam", "-o", (dir / "t.pam").string()});
  ASSERT_EQ(dec.status, 0);
  Image back = read_netpbm(dir / "t.pam");
  ASSERT_EQ(back.channels, 4);
  for (std::size_t i = 0; i < src.pixels.size(); i += 4) {
    ASSERT_EQ(back.pixels[i + 3], src.pixels[i + 3]);
    // The colour under zero alpha is invisible and a lossless WebP encoder may change it, so only
    // alpha is compared for such pixels.
    if (src.pixels[i + 3] == 0) continue;
    for (int k = 0; k < 3; ++k) ASSERT_EQ(back.pixels[i + k], src.pixels[i + k]);
  }
  // Opaque RGB input is written as RGBA.
  auto rgb = encode_webp_lossless(sharp_pattern(5, 3));
  ASSERT_TRUE(rgb);
  auto again = decode_bytes(*rgb);
  ASSERT_TRUE(again);
  EXPECT_EQ(max_diff(to_rgb(again->image), sharp_pattern(5, 3)), 0);
}

TEST(Encode, JpegIsBaselineAtTheAskedQualityAndDropsAlpha) {
  TempDir dir("halm-imaging");
  Image src = to_rgba(smooth_pattern(100, 80));
  src.pixels[3] = 0;  // alpha is dropped, never an error
  std::vector<std::uint8_t> out;
  out.reserve(524288);
  ASSERT_TRUE(encode_jpeg_baseline(src, 82, out));
  // The encoder must fill the caller's buffer without giving up its reserved space, so that one
  // buffer can serve several images.
  EXPECT_GE(out.capacity(), 524288u);
  fs::path f = dir / "p.jpg";
  const std::string bytes(out.begin(), out.end());
  halm::testing::write_bytes(f, bytes);
  // Within JPEG scan data a 0xFF byte is followed by 00 or a restart marker, so compressed pixels
  // cannot produce either of these marker pairs.
  EXPECT_NE(bytes.find("\xFF\xC0"), std::string::npos);  // SOF0: baseline
  EXPECT_EQ(bytes.find("\xFF\xC2"), std::string::npos);  // no progressive frame
  auto id = run_tool({"identify", "-format", "%Q %[interlace] %[colorspace] %w %h %[channels]", f.string()});
  EXPECT_EQ(id.out, "82 None sRGB 100 80 srgb");
  auto dj = run_tool({"djpeg", "-pnm", "-outfile", (dir / "p.ppm").string(), f.string()});
  ASSERT_EQ(dj.status, 0);
  Image back = read_netpbm(dir / "p.ppm");
  EXPECT_EQ(back.channels, 3);
  EXPECT_LT(mean_diff(back, smooth_pattern(100, 80)), 5.0);
}

}  // namespace
}  // namespace halm::imaging
