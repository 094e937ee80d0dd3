/*
 * Turns text and images into vectors of unit length, with models loaded from a cache folder or,
 * when the text model cannot be loaded, with a hash. embedder() makes that choice once, on first
 * use, and keeps it for the life of the process. The text model is opened during construction, the
 * image model at the first embed_image, so a missing image model fails image calls only. Both
 * model paths end in first_vector, which checks the width before normalising. The reranker and the
 * setting that switches it on are here too.
 */
#include "search/embed.h"

#include <cmath>
#include <cstring>
#include <system_error>

#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "common/hash.h"
#include "common/os_io.h"
#include "search/image_input.h"

namespace halm::search {

namespace {

// These must equal the tensor names inside the model files. A missing output name falls back to
// the model's first output, while a missing image input is refused when the model is loaded.
constexpr const char* kTextOutput = "last_hidden_state";
constexpr const char* kImageInput = "pixel_values";
constexpr const char* kImageOutput = "image_embeds";

// Runs the model and answers the first `width` values of the named output
// (else its first), L2-normalised: the batch's first vector, or the first
// token's when the output is per token.
EmbedResult first_vector(const ort::Session& s, const char* output_name, const std::vector<ort::NamedTensor>& inputs,
                         std::size_t width, const std::string& failed, const char* empty) {
  const std::string output = s.has_output(output_name) ? output_name : s.output_names().at(0);
  auto r = s.run(inputs, {output});
  if (!r) return std::unexpected(EmbedError::model(failed + r.error()));
  const ort::Tensor& t = r->at(0);
  if (!t.is_f32() || t.floats().empty() || t.shape().empty() || t.shape()[0] < 1)
    return std::unexpected(EmbedError::model(empty));
  // The last dimension is the vector's width, whatever comes before it. For shape [1, 7, 384] the
  // 2688 values lie token after token, so the first 384 belong to the first token.
  const std::int64_t got = t.shape().back();
  if (got != static_cast<std::int64_t>(width))
    return std::unexpected(EmbedError::model(failed + "the model gives " + std::to_string(got) + " values, not " +
                                             std::to_string(width)));
  std::vector<float> v(t.floats().begin(), t.floats().begin() + got);
  l2_normalise(v);
  return v;
}

// Shifts instead of copying memory, so the bytes are the same on any host: 258 is written as 02 01
// and six zeros. The caller must leave eight bytes of room from at.
void put_u64_le(std::string& s, std::size_t at, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) s[at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

}  // namespace

std::string EmbedError::message() const { return (kind == Kind::Io ? "io: " : "model: ") + text; }

// Gives equal bytes the same vector every time, but similar texts do not get similar vectors.
std::vector<float> hash_embed(std::string_view bytes) {
  // Message: length (u64 LE), the bytes, the index (u64 LE); one buffer whose
  // last eight bytes are rewritten per index.
  std::string msg(bytes.size() + 16, '\0');
  put_u64_le(msg, 0, bytes.size());
  if (!bytes.empty()) std::memcpy(msg.data() + 8, bytes.data(), bytes.size());
  std::vector<float> v(EMBED_DIM);
  for (std::size_t i = 0; i < EMBED_DIM; ++i) {
    // For "abc" the message is 19 bytes: the length in 0..7, the text in 8..10 and the index from
    // 11 on.
    put_u64_le(msg, bytes.size() + 8, i);
    const std::uint64_t h = hash::siphash13(msg);
    // Scales the hash to 0..1 and then to -1..1; a hash of 2^63 gives 0.5 and so the value 0.
    const double unit = static_cast<double>(h) * 0x1p-64;
    v[i] = static_cast<float>(unit * 2.0 - 1.0);
  }
  // Sums in float, unlike l2_normalise; exchanging one for the other could change the last bits of
  // the vectors.
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& x : v) x /= norm;
  }
  return v;
}

EmbedResult StubEmbed::embed(std::string_view text) { return hash_embed(text); }

// Hashes the file's raw bytes without decoding, so one picture saved in two formats gets two
// unrelated vectors.
EmbedResult StubEmbed::embed_image(const std::filesystem::path& file) {
  auto bytes = os_io::read_file_bytes(file);
  if (!bytes) return std::unexpected(EmbedError::io(bytes.error()));
  return hash_embed(*bytes);
}

// Goes by name alone, so another embedder must not use StubEmbed's name: docs_search would drop
// its vector half.
bool is_stub(const Embedder& e) { return e.name() == StubEmbed::kName; }

void l2_normalise(std::vector<float>& v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  // A zero vector has no direction and is left as it is, which also avoids dividing by zero. (3,
  // 4) becomes (0.6, 0.8).
  if (sum <= 0.0) return;
  const double norm = std::sqrt(sum);
  for (float& x : v) x = static_cast<float>(static_cast<double>(x) / norm);
}

// Four bytes per value, lowest byte first: 384 values make the 1536 bytes that a FLOAT[384] column
// takes.
std::string vector_blob(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    for (int k = 0; k < 4; ++k) out[i * 4 + static_cast<std::size_t>(k)] = static_cast<char>((bits >> (8 * k)) & 0xFF);
  }
  return out;
}

// ---- BgeSmallEmbed

ModelPlace default_model_place() {
  ModelPlace place;
  auto home = platform_dirs::home_dir(platform_dirs::process_env(), platform_dirs::user_profile_dir());
  // Without a home folder the models are looked for relative to the working folder.
  place.cache_dir = home ? *home / ".cache" / "halm" / kRuntimeFolder : std::filesystem::path(".halm-model-cache");
  // A function, not a runtime, so nothing is loaded until try_new calls it.
  place.runtime = [] { return ort::Runtime::beside_executable(); };
  return place;
}

// runtime_name_ reads the member because rt has been moved from by then; the class must therefore
// declare runtime_ before it.
BgeSmallEmbed::BgeSmallEmbed(std::filesystem::path cache, std::shared_ptr<ort::Runtime> rt, TextModel text,
                             ImagePreprocessor images)
    : cache_dir_(std::move(cache)),
      text_(std::move(text)),
      runtime_(std::move(rt)),
      runtime_name_(runtime_->name()),
      images_(std::move(images)) {}

// Checks the runtime, the model file, the vocabulary, the session and its input in that order and
// returns the first failure as text. The image model is not looked at, so its absence does not
// stop text embedding.
std::expected<std::unique_ptr<BgeSmallEmbed>, std::string> BgeSmallEmbed::try_new(const ModelPlace& place,
                                                                                  ImagePreprocessor images) {
  std::error_code ec;
  std::filesystem::create_directories(place.cache_dir, ec);  // a real problem shows below
  auto rt = place.runtime();
  if (!rt) return std::unexpected(rt.error());
  const auto dir = place.cache_dir / kTextModelDir;
  if (!std::filesystem::exists(dir / kModelFile, ec))
    return std::unexpected("no text model at " + (dir / kModelFile).string());
  auto vocab = WordPiece::load(dir / kVocabFile);
  if (!vocab) return std::unexpected(vocab.error());
  auto session = ort::Session::open(*rt, dir / kModelFile);
  if (!session) return std::unexpected((*rt)->name() + ": " + session.error());
  if (!session->has_input("input_ids"))
    return std::unexpected("text model " + (dir / kModelFile).string() + " has no input_ids input");
  TextModel tm{std::move(*session), std::move(*vocab)};
  return std::unique_ptr<BgeSmallEmbed>(new BgeSmallEmbed(place.cache_dir, std::move(*rt), std::move(tm),
                                                          std::move(images)));
}

EmbedResult BgeSmallEmbed::embed(std::string_view text) {
  auto out = text_.with([&](TextModel& m) -> EmbedResult {
    const auto ids = m.vocab.encode(text, kMaxTokens);
    const auto n = static_cast<std::int64_t>(ids.size());
    std::vector<ort::NamedTensor> inputs;
    inputs.push_back({"input_ids", ort::Tensor::i64({1, n}, ids)});
    // Some exports lack these two inputs, so they are passed only if the model declares them. One
    // text needs no padding, hence a mask of ones, and forms a single segment, hence type ids of
    // zero.
    if (m.session.has_input("attention_mask"))
      inputs.push_back({"attention_mask", ort::Tensor::i64({1, n}, std::vector<std::int64_t>(ids.size(), 1))});
    if (m.session.has_input("token_type_ids"))
      inputs.push_back({"token_type_ids", ort::Tensor::i64({1, n}, std::vector<std::int64_t>(ids.size(), 0))});
    // [batch, tokens, width]: the first token ([CLS]) stands for the text.
    return first_vector(m.session, kTextOutput, inputs, EMBED_DIM, runtime_name_ + " embed: ", "empty embed result");
  });
  // Two results are nested: the outer one fails if the guarded model could not be entered, the
  // inner one if the model itself failed.
  if (!out) return std::unexpected(EmbedError::model("mutex poisoned: " + out.error().what));
  return std::move(*out);
}

EmbedResult BgeSmallEmbed::embed_image(const std::filesystem::path& file) {
  Guarded<ort::Session>* model = nullptr;
  {
    // Held while the model loads, so two first calls do not load it twice. After a failure image_
    // stays empty and the next call tries again, which picks up a model file added in the
    // meantime.
    std::lock_guard lk(image_create_mu_);
    if (!image_) {
      const auto path = cache_dir_ / kImageModelDir / kModelFile;
      std::error_code ec;
      if (!std::filesystem::exists(path, ec))
        return std::unexpected(EmbedError::model("CLIP ViT-B/32 image model creation (no model at " + path.string() +
                                                 ") failed — no internet on first run?"));
      auto s = ort::Session::open(runtime_, path);
      if (!s)
        return std::unexpected(
            EmbedError::model("CLIP ViT-B/32 image model creation (" + s.error() + ") failed — no internet on first run?"));
      if (!s->has_input(kImageInput))
        return std::unexpected(EmbedError::model("CLIP ViT-B/32 image model creation (the model has no " +
                                                 std::string(kImageInput) + " input) failed — no internet on first run?"));
      // Set only after every check has passed, and not replaced afterwards, so the pointer taken
      // below can be used once the lock is released.
      image_ = std::make_unique<Guarded<ort::Session>>(std::move(*s));
    }
    model = image_.get();
  }
  // Decoding runs outside the model's lock: only the run itself is serialised.
  auto pixels = images_ ? images_(file) : std::unexpected(EmbedError::model("no image decoder"));
  if (!pixels) return std::unexpected(pixels.error());
  auto out = model->with([&](ort::Session& s) -> EmbedResult {
    std::vector<ort::NamedTensor> inputs;
    // One image of three colour planes; the preprocessor must deliver 3 * kClipSize * kClipSize
    // values in that order.
    inputs.push_back({kImageInput, ort::Tensor::f32({1, 3, kClipSize, kClipSize}, std::move(*pixels))});
    return first_vector(s, kImageOutput, inputs, IMAGE_EMBED_DIM, runtime_name_ + " image embed: ",
                        "empty image embed result");
  });
  if (!out) return std::unexpected(EmbedError::model("image mutex poisoned: " + out.error().what));
  return std::move(*out);
}

// ---- the process-wide objects

std::unique_ptr<Embedder> init_text_embedder(const ModelPlace& place, ImagePreprocessor images) {
  // The caller always gets an embedder: a failed load is logged and answered with the stub, not
  // passed on.
  auto bge = BgeSmallEmbed::try_new(place, std::move(images));
  if (bge) {
    hostlog::line("[embed] using BGE-small-en-v1.5 (384-d, " + (*bge)->runtime_name() + ")");
    return std::move(*bge);
  }
  // halm downloads no model: the line names the folder the user fills (the
  // host log shows it from the home folder, as "~/.cache/…").
  const auto folder = place.cache_dir / kTextModelDir;
  hostlog::line("[embed] BgeSmallEmbed::try_new failed (offline / no cache?): " + bge.error() +
                ". Falling back to StubEmbed — semantic search will be keyword-only until the model's " + kModelFile +
                " and " + kVocabFile + " are put in " + folder.string() + " (halm downloads no model).");
  hostlog::line("[embed] using StubEmbed (hash, 384-d) — model load failed");
  return std::make_unique<StubEmbed>();
}

Embedder& embedder() {
  // Released and not deleted, so the reference stays valid even while other statics are destroyed
  // at exit. Model files added after the first call count only after a restart.
  static Embedder* const e = init_text_embedder(default_model_place(), clip_image_input).release();
  return *e;
}

RerankResult NoopReranker::rerank(std::string_view, const std::vector<RerankCandidate>& candidates) {
  std::vector<std::pair<std::int64_t, double>> out;
  out.reserve(candidates.size());
  // Scores fall by a millionth per place (1.0, 0.999999, 0.999998), so sorting by score, highest
  // first, keeps the incoming order.
  for (std::size_t i = 0; i < candidates.size(); ++i)
    out.emplace_back(candidates[i].id, static_cast<double>(i) * -1e-6 + 1.0);
  return out;
}

Reranker& reranker() {
  static Reranker* const r = new NoopReranker();
  return *r;
}

bool use_reranker(storage::StorePool& p) {
  auto v = p.with_conn(storage::Domain::Photos, [](sql::Db& db) -> storage::StorageResult<std::optional<std::string>> {
    return db.query_text("SELECT value FROM meta WHERE key = 'policy.use_reranker'");
  });
  // A failed read counts as switched off, like a missing row, so the setting cannot make a search
  // fail.
  if (!v || !*v) return false;
  const std::string& s = **v;
  // Compared exactly: "TRUE" or "on" leaves the reranker off. The row is read on each call, so a
  // change applies from the next search that asks.
  return s == "1" || s == "yes" || s == "true";
}

}  // namespace halm::search
