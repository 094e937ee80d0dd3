// The CLIP text tower on a fixture that Python writes at test time: the
// tokenizer against CLIP's own rules (regex module), the encoder against numpy.
#include "photos/clip_text.h"

#include <cmath>

#include "common/os_io.h"
#include "common/wire.h"
#include "photos_test_util.h"
#include "search/ort.h"

namespace halm::photos {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Builds a complete model directory in a temporary folder for each test. The Python script writes
// the model files and expected.json, and the C++ results are compared with the values in that
// file.
struct Fixture {
  TempDir dir{"halm-clip"};
  fs::path model_dir = dir.path() / kClipTextModelDir;
  wire::Value expected;
  Fixture() {
    const std::string script = std::string(HALM_SOURCE_DIR) + "/tests/photos/clip_text_fixture.py";
    auto r = run_tool({halm::testing::system_python(), script, model_dir.string()}, true);
    EXPECT_EQ(r.status, 0) << r.out;
    auto text = os_io::read_file_text(model_dir / "expected.json");
    EXPECT_TRUE(text);
    // ASSERT macros cannot be used in a constructor, so a failed read is recorded and "{}" is
    // parsed instead of dereferencing an error.
    auto v = wire::parse(text ? *text : "{}");
    EXPECT_TRUE(v);
    if (v) expected = std::move(*v);
  }
  // The cache directory is the parent of model_dir, because the encoder looks for its files in the
  // kClipTextModelDir folder below it.
  search::ModelPlace place() const {
    search::ModelPlace p;
    p.cache_dir = dir.path();
    p.runtime = [] { return ort::Runtime::beside_executable(); };
    return p;
  }
  // The key must exist in expected.json, since the result of find is dereferenced directly.
  const wire::Value& field(const char* k) const { return *expected.find(k); }
};

TEST(ClipText, TokenizerFollowsClipsRules) {
  Fixture fx;
  auto tok = ClipTokenizer::load(fx.model_dir / kClipVocabFile, fx.model_dir / kClipMergesFile);
  ASSERT_TRUE(tok) << tok.error();
  const auto& texts = fx.field("texts").arr();
  const auto& ids = fx.field("ids").arr();
  ASSERT_EQ(texts.size(), ids.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::vector<std::int64_t> want;
    for (const auto& v : ids[i].arr()) want.push_back(std::get<std::int64_t>(v.v));
    EXPECT_EQ(tok->encode(texts[i].str()), want) << texts[i].str();
  }
  // Even a two-word text yields the full context length, so the encoder's input has a fixed size.
  EXPECT_EQ(tok->encode("the cat").size(), kClipContext);
}

TEST(ClipText, EncoderMatchesNumpyAndIsNormalised) {
  Fixture fx;
  auto enc = ClipTextEncoder::open(fx.place());
  ASSERT_TRUE(enc) << enc.error().message();
  const auto& texts = fx.field("texts").arr();
  const auto& embeds = fx.field("embeds").arr();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto v = (*enc)->embed(texts[i].str());
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_EQ(v->size(), kClipTextDim);
    // norm is the sum of squares, without a root, which is 1 exactly when the length is 1. worst
    // keeps the largest difference in a single component, so one bad value cannot be averaged
    // away.
    double norm = 0, worst = 0;
    for (std::size_t k = 0; k < v->size(); ++k) {
      norm += double((*v)[k]) * (*v)[k];
      worst = std::max(worst, std::fabs(double((*v)[k]) - std::get<double>(embeds[i].arr()[k].v)));
    }
    EXPECT_NEAR(norm, 1.0, 1e-5) << texts[i].str();
    EXPECT_LT(worst, 1e-5) << texts[i].str();
    EXPECT_EQ(search::vector_blob(*v).size(), kVectorBytes);
  }
}

TEST(ClipText, MissingFilesNameTheModelAndWhereItGoes) {
  Fixture fx;
  for (const char* f : {"model.onnx", "vocab.json", "merges.txt"}) {
    SCOPED_TRACE(f);
    // Moves one file out of the model directory at a time. The message lists all three files
    // whichever is absent.
    fs::rename(fx.model_dir / f, fx.dir.path() / f);
    auto enc = ClipTextEncoder::open(fx.place());
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().message(), "model: clip-vit-b32-text (CLIP ViT-B/32 text) is not installed: put model.onnx, "
                                     "vocab.json and merges.txt in " + fx.model_dir.string());
    // Put back before the next round, so that exactly one file is missing each time.
    fs::rename(fx.dir.path() / f, fx.model_dir / f);
  }
  // All files are present now, so opening gets as far as loading the model. Only the start of the
  // message is compared, as the rest is the runtime's own wording.
  halm::testing::write_bytes(fx.model_dir / "model.onnx", "not a model");
  auto broken = ClipTextEncoder::open(fx.place());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("model: ONNX Runtime ", 0), 0u) << broken.error().message();
}

}  // namespace
}  // namespace halm::photos
