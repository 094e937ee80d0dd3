// The hash embedder against Python's own SipHash, the ONNX Runtime path on
// tiny generated models against numpy, the fallback lines, the reranker and
// its switch.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/hash.h"

#include "search/embed.h"
#include "search/image_input.h"
#include "search/ort.h"
#include "search_test_util.h"
#include "storage/meta.h"

namespace halm::search_test {
namespace {

using search::BgeSmallEmbed;
using search::EMBED_DIM;

// Comparing bit patterns makes a difference in the last place fail, which EXPECT_FLOAT_EQ would
// let pass.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(HashEmbed, WorkedValuesOfAbc) {
  // The first two hashes of the messages for "abc".
  std::string msg(19, '\0');
  // The message is an 8-byte little-endian length, the text, then an 8-byte little-endian index: 8
  // + 3 + 8 = 19 bytes. Byte 0 holds the length 3, and byte 11 is the lowest byte of the index.
  msg[0] = 3;
  std::memcpy(msg.data() + 8, "abc", 3);
  EXPECT_EQ(hash::siphash13(msg), 0xE65691A722EC9420ULL);
  msg[11] = 1;
  EXPECT_EQ(hash::siphash13(msg), 0x28B3B8EC9607EBB2ULL);

  // Each hash is scaled to -1..1 and then divided by the vector's length. The first hash is about
  // 0.8997 of 2^64, which gives 0.7995; divided by a length of about 11.27 that is 0.07096. The
  // second is about 0.159 of 2^64, so its value is negative.
  auto v = search::hash_embed("abc");
  ASSERT_EQ(v.size(), EMBED_DIM);
  EXPECT_EQ(bits(v[0]), 0x3D9150DBu);
  EXPECT_EQ(bits(v[1]), 0xBD77EB36u);
  EXPECT_EQ(bits(v[2]), 0x3D9DF378u);
  EXPECT_FLOAT_EQ(v[0], 0.070955001f);
}

// Python 3.11's hash() of bytes is SipHash-1-3 with the zero key when
// PYTHONHASHSEED=0; numpy's float32 repeats the single-precision steps.
TEST(HashEmbed, MatchesPythonsHashBitForBit) {
  // These cover no bytes, plain ASCII, multi-byte UTF-8, a long text, and bytes with a NUL that
  // are not valid UTF-8. The last one needs its explicit length, or the string would end at the
  // NUL.
  const std::vector<std::string> inputs = {"", "abc", "h\xC3\xA9llo w\xC3\xB6rld", std::string(1000, 'x') + "tail",
                                           std::string("\0\xff\x01", 3)};
  // Python's hash() is signed, so the remainder by 2^64 restores the unsigned value. The squares
  // are added one by one in float32 because rounding depends on the order; a pairwise or double
  // sum could change the last bits.
  const char* script = R"PY(
import sys, struct, numpy as np
data = bytes.fromhex(sys.argv[1])
vals = []
for i in range(384):
    h = hash(struct.pack('<Q', len(data)) + data + struct.pack('<Q', i)) % (1 << 64)
    vals.append(np.float32(float(h) * 2.0**-64 * 2.0 - 1.0))
s = np.float32(0.0)
for x in vals:
    s = np.float32(s + np.float32(x * x))
if s > 0:
    n = np.float32(np.sqrt(s))
    vals = [np.float32(x / n) for x in vals]
print(' '.join('%08x' % int(np.array([x], dtype=np.float32).view(np.uint32)[0]) for x in vals))
)PY";
  for (const auto& in : inputs) {
    // A command-line argument can't carry a NUL byte, so the input travels as hex and the script
    // decodes it.
    std::string hex;
    for (unsigned char c : in) hex += fmt::format("{:02x}", c);
    std::string out = run_capture("PYTHONHASHSEED=0 " + std::string(kPython) + " -c " + shell_quote(script) + " " +
                                  shell_quote(hex.empty() ? "" : hex));
    std::istringstream words(out);
    auto v = search::hash_embed(in);
    for (std::size_t i = 0; i < EMBED_DIM; ++i) {
      std::string w;
      // If Python fails or prints too few words, the test stops here and shows what it did print.
      ASSERT_TRUE(words >> w) << "python gave " << out;
      ASSERT_EQ(fmt::format("{:08x}", bits(v[i])), w) << "input of " << in.size() << " bytes, index " << i;
    }
  }
}

// Even an empty text leaves a length and an index to hash, so the vector is not all zeros and can
// be normalised. The sum is taken in double to keep the check's own rounding small.
TEST(HashEmbed, EmptyInputStillUnitLengthAndStable) {
  auto v = search::hash_embed("");
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  EXPECT_NEAR(sum, 1.0, 1e-5);
  EXPECT_EQ(v, search::hash_embed(""));
  EXPECT_NE(v, search::hash_embed("a"));
}

// The stub hashes the raw bytes of an image file just as it hashes text and decodes nothing, so a
// file that is no picture still gets a vector. Only a file that can't be read is an error.
TEST(StubEmbed, NameWidthsAndMissingImage) {
  search::StubEmbed stub;
  EXPECT_EQ(stub.name(), "stub-hash-512");
  EXPECT_TRUE(search::is_stub(stub));
  EXPECT_EQ(stub.embed("abc").value(), search::hash_embed("abc"));
  test::TempDir d;
  std::ofstream(d.path() / "img.bin") << "not really a picture";
  auto img = stub.embed_image(d.path() / "img.bin");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->size(), EMBED_DIM);
  EXPECT_EQ(*img, search::hash_embed("not really a picture"));
  auto missing = stub.embed_image(d.path() / "nope.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "io: No such file or directory (os error 2)");
}

TEST(Reranker, NoopKeepsOrderWithFixedScores) {
  auto& r = search::reranker();
  EXPECT_EQ(r.name(), "noop");
  // The ids are deliberately out of order, so sorting by id would show. The score at position i is
  // 1 - i * 1e-6, giving 1.0, 0.999999 and 0.999998, and it is compared exactly.
  auto out = r.rerank("q", {{7, "a"}, {3, "b"}, {9, "c"}}).value();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (std::pair<std::int64_t, double>(7, 1.0)));
  EXPECT_EQ(out[1], (std::pair<std::int64_t, double>(3, 1.0 - 1e-6)));
  EXPECT_EQ(out[2].first, 9);
  EXPECT_EQ(out[2].second, 2.0 * -1e-6 + 1.0);
  EXPECT_TRUE(r.rerank("q", {}).value().empty());
}

// Only "1", "yes" and "true" switch the reranker on. Case and spaces count, and a missing store or
// row reads as off.
TEST(Reranker, SwitchReadsExactTexts) {
  storage::StorePool empty;
  EXPECT_FALSE(search::use_reranker(empty));
  test::OpenStores s;
  EXPECT_FALSE(search::use_reranker(s.pool));  // no row
  const std::vector<std::pair<std::string, bool>> table = {{"1", true},      {"yes", true}, {"true", true},
                                                           {"TRUE", false},  {"on", false}, {"0", false},
                                                           {"", false},      {" 1", false}, {"Yes", false}};
  for (const auto& [value, want] : table) {
    // The same key is rewritten and read back in each pass, so a remembered answer would fail at
    // the first change from on to off.
    ASSERT_TRUE(storage::meta_set(s.pool, "photos", "policy.use_reranker", value));
    EXPECT_EQ(search::use_reranker(s.pool), want) << "value '" << value << "'";
  }
  // A value that is not text (the bytes of "1" as a blob) reads as off.
  ASSERT_TRUE(s.pool.with_conn(storage::Domain::Photos, [](sql::Db& db) -> storage::StorageResult<void> {
    // The loop above has left a row under this key, so the update has something to change.
    return db.exec("UPDATE meta SET value = X'31' WHERE key = 'policy.use_reranker'");
  }));
  EXPECT_FALSE(search::use_reranker(s.pool));
}

// ---- the ONNX Runtime path

search::ModelPlace tiny_place() {
  // The runtime is given as a function, so a test can pair a good cache folder with a runtime that
  // fails to load, or the reverse.
  return {tiny_models().cache(), [] { return ort::Runtime::beside_executable(); }};
}

// The file is parsed again on each call, so callers copy the entry they need into a variable
// before looping over it.
nlohmann::json expected() {
  std::ifstream in(tiny_models().expected_json());
  return nlohmann::json::parse(in);
}

TEST(OrtRuntime, LoadsBesideTheExecutableAndReportsItsVersion) {
  auto rt = ort::Runtime::beside_executable();
  ASSERT_TRUE(rt) << rt.error();
  // The version is pinned here and again in the log line checked by the InitTextEmbedder test; a
  // different runtime library means changing both.
  EXPECT_EQ((*rt)->version(), "1.24.3");
  EXPECT_EQ((*rt)->name(), "ONNX Runtime 1.24.3");
  auto missing = ort::Runtime::load("/nonexistent/libonnxruntime.so.1");
  ASSERT_FALSE(missing);
  // Only the part up to the path is compared; the reason after it is left open.
  EXPECT_TRUE(missing.error().starts_with("cannot load ONNX Runtime: /nonexistent/libonnxruntime.so.1: "))
      << missing.error();
}

TEST(OrtSession, NamesShapesAndBothElementKinds) {
  ASSERT_TRUE(tiny_models().ok) << tiny_models().error;
  auto rt = ort::Runtime::beside_executable().value();
  auto s = ort::Session::open(rt, tiny_models().cache() / "clip-vit-b32-image" / "model.onnx");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->input_names(), std::vector<std::string>{"pixel_values"});
  EXPECT_EQ(s->output_names(), std::vector<std::string>{"image_embeds"});
  // The input is laid out plane by plane, not pixel by pixel: 224 * 224 = 50176 values for each
  // channel in turn. Every plane has one constant, so swapped channels would change the result.
  std::vector<float> px(3 * 224 * 224);
  const float fill[3] = {0.5f, -1.0f, 2.0f};
  for (int c = 0; c < 3; ++c) std::fill(px.begin() + c * 224 * 224, px.begin() + (c + 1) * 224 * 224, fill[c]);
  auto out = s->run({{"pixel_values", ort::Tensor::f32({1, 3, 224, 224}, px)}}, {"image_embeds"});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->at(0).shape(), (std::vector<std::int64_t>{1, 512}));
  auto raw = expected()["raw_image"];
  for (std::size_t i = 0; i < 512; ++i) EXPECT_NEAR(out->at(0).floats()[i], raw[i].get<double>(), 1e-4) << i;

  auto am = ort::Session::open(rt, tiny_models().cache() / "argmax.onnx").value();
  // The largest value is 7.5 at index 3, with 7.0 close behind it. The answer is an int64 tensor,
  // where the image model gave floats.
  auto idx = am.run({{"x", ort::Tensor::f32({1, 5}, {0.1f, 3.0f, -2.0f, 7.5f, 7.0f})}}, {"index"});
  ASSERT_TRUE(idx) << idx.error();
  ASSERT_TRUE(idx->at(0).is_i64());
  EXPECT_EQ(idx->at(0).ints(), std::vector<std::int64_t>{3});

  // Refusals come back as the runtime's texts.
  auto bad_shape = am.run({{"x", ort::Tensor::f32({1, 2}, {0.1f, 3.0f})}}, {"index"});
  ASSERT_FALSE(bad_shape);
  auto bad_name = am.run({{"y", ort::Tensor::f32({1, 5}, std::vector<float>(5))}}, {"index"});
  ASSERT_FALSE(bad_name);
  EXPECT_FALSE(bad_name.error().empty());
  // The shape promises five values and only one is given.
  auto mismatch = am.run({{"x", ort::Tensor::f32({1, 5}, {1.0f})}}, {"index"});
  EXPECT_EQ(mismatch.error(), "input x: shape does not match its values");
  // This file exists but holds JSON, so opening fails on the content and not on a missing path.
  auto not_onnx = ort::Session::open(rt, tiny_models().expected_json());
  EXPECT_FALSE(not_onnx);
}

TEST(BgeSmallEmbed, TextVectorsMatchNumpy) {
  ASSERT_TRUE(tiny_models().ok) << tiny_models().error;
  // No image decoder is passed, as embedding text does not need one.
  auto bge = BgeSmallEmbed::try_new(tiny_place(), nullptr);
  ASSERT_TRUE(bge) << bge.error();
  EXPECT_EQ((*bge)->name(), "bge-small-en-v1.5");
  EXPECT_FALSE(search::is_stub(**bge));
  auto want = expected()["text"];
  // The keys of the JSON object are the texts to embed, so a text added to the expected values is
  // tested without a change here.
  for (auto it = want.begin(); it != want.end(); ++it) {
    auto v = (*bge)->embed(it.key());
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_EQ(v->size(), EMBED_DIM);
    for (std::size_t i = 0; i < EMBED_DIM; ++i)
      ASSERT_NEAR((*v)[i], (*it)[i].get<double>(), 2e-5) << "text '" << it.key() << "' index " << i;
  }
}

TEST(BgeSmallEmbed, ImageVectorsMatchNumpyAndMissingModelIsReported) {
  ASSERT_TRUE(tiny_models().ok) << tiny_models().error;
  int decoded = 0;
  // This stands in for the decoder: it ignores the path, so the picture need not exist, and counts
  // its calls. It returns the same planes as the session test above.
  auto pixels = [&](const fs::path&) -> std::expected<std::vector<float>, search::EmbedError> {
    ++decoded;
    std::vector<float> px(3 * 224 * 224);
    const float fill[3] = {0.5f, -1.0f, 2.0f};
    for (int c = 0; c < 3; ++c) std::fill(px.begin() + c * 224 * 224, px.begin() + (c + 1) * 224 * 224, fill[c]);
    return px;
  };
  auto bge = BgeSmallEmbed::try_new(tiny_place(), pixels).value();
  auto v = bge->embed_image("/any/picture.jpg");
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->size(), 512u);
  auto want = expected()["image"];
  for (std::size_t i = 0; i < 512; ++i) ASSERT_NEAR((*v)[i], want[i].get<double>(), 2e-5) << i;
  EXPECT_EQ(decoded, 1);

  // A cache folder with the text model only: the image model cannot be made,
  // and every call tries again.
  test::TempDir only_text;
  // Copying without options takes the files directly in the folder, not its subfolders.
  fs::copy(tiny_models().cache() / "bge-small-en-v1.5", only_text.path() / "bge-small-en-v1.5");
  auto text_only = BgeSmallEmbed::try_new({only_text.path(), [] { return ort::Runtime::beside_executable(); }}, pixels)
                       .value();
  for (int i = 0; i < 2; ++i) {
    auto r = text_only->embed_image("/any/picture.jpg");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("model: CLIP ViT-B/32 image model creation")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with("failed — no internet on first run?")) << r.error().message();
  }
  // The count is still 1, so neither failed call got as far as decoding: the missing model is
  // reported first.
  EXPECT_EQ(decoded, 1);
  // Failed image calls leave the text model usable.
  EXPECT_TRUE(text_only->embed("hello").has_value());
}

TEST(BgeSmallEmbed, DecodesRealImageFiles) {
  ASSERT_TRUE(tiny_models().ok) << tiny_models().error;
  test::TempDir d;
  // A plain red picture, written by ImageMagick: every pixel normalises to the
  // same values, so the tiny model's output is known to numpy.
  const auto png = d.path() / "red.png";
  // ImageMagick's convert must be installed; a non-zero status stops the test before the embedder
  // is given a file that was never written.
  int st = 0;
  run_capture("convert -size 300x200 xc:'#FF0000' " + shell_quote(png.string()) + " 2>&1", &st);
  ASSERT_EQ(st, 0);
  auto bge = BgeSmallEmbed::try_new(tiny_place(), search::clip_image_input).value();
  auto v = bge->embed_image(png);
  ASSERT_TRUE(v) << v.error().message();
  auto want = expected()["red_image"];
  for (std::size_t i = 0; i < 512; ++i) ASSERT_NEAR((*v)[i], want[i].get<double>(), 2e-5) << i;

  auto missing = bge->embed_image(d.path() / "nope.png");
  ASSERT_FALSE(missing);
  // The text is the same one the stub gives for a missing image.
  EXPECT_EQ(missing.error().message(), "io: No such file or directory (os error 2)");
  std::ofstream(d.path() / "junk.png") << "not a picture at all";
  auto junk = bge->embed_image(d.path() / "junk.png");
  ASSERT_FALSE(junk);
  // A file that can be read but not decoded is reported as a model error, not as an io error. Only
  // the prefix is compared.
  EXPECT_TRUE(junk.error().message().starts_with("model: decode: ")) << junk.error().message();
}

TEST(InitTextEmbedder, FallsBackToTheStubWithBothLines) {
  ASSERT_TRUE(tiny_models().ok) << tiny_models().error;
  struct Case {
    const char* label;
    search::ModelPlace place;
    const char* reason;
  };
  test::TempDir empty;
  // Each case breaks one half of the place: the first has models but no runtime, the second a
  // runtime but no models. Both must end with the stub, and only the reason differs.
  const std::vector<Case> cases = {
      {"no runtime library",
       {tiny_models().cache(), [] { return ort::Runtime::load("/nonexistent/libonnxruntime.so.1"); }},
       "cannot load ONNX Runtime: "},
      {"no model files", {empty.path() / "onnx", [] { return ort::Runtime::beside_executable(); }}, "no text model at"},
  };
  for (const auto& c : cases) {
    // The log must be watched from before the call, because the lines are written while the
    // embedder is being made.
    LogTail log;
    auto e = search::init_text_embedder(c.place, nullptr);
    EXPECT_EQ(e->name(), "stub-hash-512") << c.label;
    auto lines = log.with("[embed] ");
    ASSERT_EQ(lines.size(), 2u) << c.label;
    EXPECT_NE(lines[0].find(std::string("[embed] BgeSmallEmbed::try_new failed (offline / no cache?): ") + c.reason),
              std::string::npos)
        << lines[0];
    // The line names the folder to put the model in; nothing is ever downloaded.
    EXPECT_NE(lines[0].find(". Falling back to StubEmbed — semantic search will be keyword-only until the model's "
                            "model.onnx and vocab.txt are put in "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("bge-small-en-v1.5 (halm downloads no model)."), std::string::npos) << lines[0];
    // This looks for "downloaded", which the expected "downloads no model" does not contain, so
    // the two checks don't conflict.
    EXPECT_EQ(lines[0].find("downloaded"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[embed] using StubEmbed (hash, 384-d) — model load failed"), std::string::npos);
  }
  // The folder was created although no model was there.
  EXPECT_TRUE(fs::is_directory(empty.path() / "onnx"));

  LogTail log;
  auto real = search::init_text_embedder(tiny_place(), nullptr);
  EXPECT_EQ(real->name(), "bge-small-en-v1.5");
  auto lines = log.with("[embed] ");
  // Success writes a single line; the warning about falling back must be absent.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[embed] using BGE-small-en-v1.5 (384-d, ONNX Runtime 1.24.3)"), std::string::npos);
}

TEST(Embedder, ProcessWideInstanceIsTheStubWithoutModels) {
  // The private profile's cache folder has no models.
  auto& e = search::embedder();
  // Equal addresses show that both calls return one shared instance, not two equal ones.
  EXPECT_EQ(&e, &search::embedder());
  EXPECT_EQ(e.name(), "stub-hash-512");
  EXPECT_EQ(e.embed("abc").value(), search::hash_embed("abc"));
}

// ---- the CLIP input

TEST(ClipPixels, UniformColourNormalisesPerChannel) {
  imaging::Image img{50, 30, 4, {}};
  // Every pixel has an alpha of 17, which must not reach the output: the result has three planes,
  // and their values come from the colours alone.
  for (int i = 0; i < 50 * 30; ++i) img.pixels.insert(img.pixels.end(), {255, 128, 0, 17});
  auto px = search::clip_pixels(img);
  ASSERT_EQ(px.size(), 3u * 224 * 224);
  // Each channel is scaled to 0..1, then its mean is subtracted and the result divided by its
  // deviation. Red 255 gives about 1.930, green 128 about 0.169 and blue 0 about -1.480.
  const float want[3] = {(1.0f - 0.48145466f) / 0.26862954f, (128 / 255.0f - 0.4578275f) / 0.26130258f,
                         (0.0f - 0.40821073f) / 0.27577711f};
  // The first, a middle and the last pixel of each plane are sampled; a plane of the wrong size or
  // offset would mix in another channel's value.
  for (int c = 0; c < 3; ++c)
    for (int i : {0, 1000, 224 * 224 - 1}) EXPECT_NEAR(px[c * 224 * 224 + i], want[c], 1e-5) << c << " " << i;
}

TEST(ClipPixels, WideImageKeepsItsMiddle) {
  // 448 x 224: red on the left half, blue on the right; the crop takes columns
  // 112..335, so its left half is red and its right half blue.
  imaging::Image img{448, 224, 3, {}};
  for (int y = 0; y < 224; ++y)
    for (int x = 0; x < 448; ++x) {
      // The colours meet at source column 224. The crop starts at 112, so they meet at output
      // column 224 - 112 = 112.
      if (x < 224) img.pixels.insert(img.pixels.end(), {255, 0, 0});
      else img.pixels.insert(img.pixels.end(), {0, 0, 255});
    }
  auto px = search::clip_pixels(img);
  // Turns channel, row and column into an index into the planes: at(2, 10, 223) reads (2 * 224 +
  // 10) * 224 + 223 = 102815.
  auto at = [&](int c, int y, int x) { return px[(c * 224 + y) * 224 + x]; };
  const float red_hi = (1.0f - 0.48145466f) / 0.26862954f;
  const float blue_hi = (1.0f - 0.40821073f) / 0.27577711f;
  EXPECT_NEAR(at(0, 10, 0), red_hi, 1e-5);
  // Output column 100 comes from source column 212, still red, and column 130 below from 242,
  // already blue. Both keep clear of the edge at 112, where resampling could blend the colours.
  EXPECT_NEAR(at(0, 100, 100), red_hi, 1e-5);
  EXPECT_NEAR(at(2, 10, 223), blue_hi, 1e-5);
  EXPECT_NEAR(at(2, 100, 130), blue_hi, 1e-5);
}

TEST(ClipPixels, DownscaleAveragesFineDetail) {
  // A 1-pixel checkerboard shrunk by four comes out mid-grey, not aliased.
  imaging::Image img{896, 896, 4, {}};
  for (int y = 0; y < 896; ++y)
    for (int x = 0; x < 896; ++x) {
      // Going from 896 to 224 maps a 4 x 4 block to each output pixel. Such a block has eight
      // black and eight white pixels, so its mean is 127.5.
      std::uint8_t v = ((x + y) % 2) ? 255 : 0;
      img.pixels.insert(img.pixels.end(), {v, v, v, 255});
    }
  auto px = search::clip_pixels(img);
  const float grey = (128 / 255.0f - 0.48145466f) / 0.26862954f;
  // One grey level is about 0.015 after normalising, so the tolerance covers rounding 127.5 either
  // way. Picking single pixels instead of averaging would give about -1.79 or 1.93 and fail
  // clearly. The index has no channel term, so this reads the red plane.
  EXPECT_NEAR(px[100 * 224 + 100], grey, 0.02f);
}

}  // namespace
}  // namespace halm::search_test
