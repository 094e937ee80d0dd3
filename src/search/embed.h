// The process-wide embedder and reranker that every search shares.
//
//   auto v = search::embedder().embed("quarterly report");   // 384 floats, or EmbedError
//   if (search::is_stub(search::embedder())) ...              // hash vectors: no meaning in them
//   bool rr = search::use_reranker();                          // policy.use_reranker, read now
//
// The embedder is BgeSmallEmbed when the ONNX Runtime library and the model
// files are found (see model_files_dir()), else StubEmbed, chosen once by the
// first caller and kept until the process ends.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/guarded.h"
#include "search/ort.h"
#include "search/wordpiece.h"
#include "storage/registry.h"

namespace halm::search {

// Width of every text vector (doc_vec, email_vec); photo_vec holds 512.
inline constexpr std::size_t EMBED_DIM = 384;
inline constexpr std::size_t IMAGE_EMBED_DIM = 512;

struct EmbedError {
  enum class Kind { Io, Model };
  Kind kind = Kind::Model;
  std::string text;

  static EmbedError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static EmbedError model(std::string t) { return {Kind::Model, std::move(t)}; }
  // "io: ..." or "model: ...".
  std::string message() const;
};

using EmbedResult = std::expected<std::vector<float>, EmbedError>;

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::string name() const = 0;
  virtual EmbedResult embed(std::string_view text) = 0;
  virtual EmbedResult embed_image(const std::filesystem::path& file) = 0;
};

// 384 values of unit length derived from the bytes alone (SipHash-1-3, zero key).
std::vector<float> hash_embed(std::string_view bytes);

class StubEmbed final : public Embedder {
 public:
  static constexpr const char* kName = "stub-hash-512";
  std::string name() const override { return kName; }
  EmbedResult embed(std::string_view text) override;
  // Hashes the file's bytes: 384 values, not the 512 of an image vector.
  EmbedResult embed_image(const std::filesystem::path& file) override;
};

// True for the hash fallback, whose vectors carry no meaning: searches skip
// their vector half, and photos cannot be embedded at all.
bool is_stub(const Embedder& e);

// Where the model files live and how the runtime is found.
struct ModelPlace {
  std::filesystem::path cache_dir;  // ~/.cache/halm/onnx
  std::function<ort::Result<std::shared_ptr<ort::Runtime>>()> runtime;
};
// The model folder under the home directory's cache, and the runtime beside
// the executable.
ModelPlace default_model_place();
// Folder names and files inside the cache folder.
inline constexpr const char* kRuntimeFolder = "onnx";
inline constexpr const char* kTextModelDir = "bge-small-en-v1.5";
inline constexpr const char* kImageModelDir = "clip-vit-b32-image";
inline constexpr const char* kModelFile = "model.onnx";
inline constexpr const char* kVocabFile = "vocab.txt";

// Turns an image file into the CLIP input: 3 x 224 x 224 floats, channel-major,
// normalised with the CLIP mean and deviation.
using ImagePreprocessor = std::function<std::expected<std::vector<float>, EmbedError>(const std::filesystem::path&)>;

class BgeSmallEmbed final : public Embedder {
 public:
  static constexpr const char* kName = "bge-small-en-v1.5";
  static constexpr std::size_t kMaxTokens = 512;

  // Opens the text model in the place's cache folder; the image model waits for
  // the first image. Fails with a text when the runtime or a file is missing.
  static std::expected<std::unique_ptr<BgeSmallEmbed>, std::string> try_new(const ModelPlace& place,
                                                                            ImagePreprocessor images);

  std::string name() const override { return kName; }
  EmbedResult embed(std::string_view text) override;
  EmbedResult embed_image(const std::filesystem::path& file) override;
  const std::string& runtime_name() const { return runtime_name_; }

 private:
  struct TextModel {
    ort::Session session;
    WordPiece vocab;
  };
  BgeSmallEmbed(std::filesystem::path cache, std::shared_ptr<ort::Runtime> rt, TextModel text, ImagePreprocessor images);

  std::filesystem::path cache_dir_;
  Guarded<TextModel> text_;
  std::mutex image_create_mu_;
  std::unique_ptr<Guarded<ort::Session>> image_;  // set once, under image_create_mu_
  std::shared_ptr<ort::Runtime> runtime_;
  std::string runtime_name_;
  ImagePreprocessor images_;
};

// Chooses the embedder for `place` and writes the host-log lines of the choice.
std::unique_ptr<Embedder> init_text_embedder(const ModelPlace& place, ImagePreprocessor images);
// The process-wide embedder, created by the first call.
Embedder& embedder();

// L2-normalises in place (nothing happens to an all-zero vector).
void l2_normalise(std::vector<float>& v);
// The little-endian float bytes a vec0 table takes.
std::string vector_blob(const std::vector<float>& v);

// ---- reranker

struct RerankCandidate {
  std::int64_t id;
  std::string text;
};
using RerankResult = std::expected<std::vector<std::pair<std::int64_t, double>>, std::string>;

class Reranker {
 public:
  virtual ~Reranker() = default;
  virtual std::string name() const = 0;
  virtual RerankResult rerank(std::string_view query, const std::vector<RerankCandidate>& candidates) = 0;
};

// Keeps the given order; scores 1, 0.999999, 0.999998, ...
class NoopReranker final : public Reranker {
 public:
  std::string name() const override { return "noop"; }
  RerankResult rerank(std::string_view query, const std::vector<RerankCandidate>& candidates) override;
};

Reranker& reranker();

// policy.use_reranker of the photos store is exactly "1", "yes" or "true";
// false for anything else and whenever it cannot be read.
bool use_reranker(storage::StorePool& p = storage::pool());

}  // namespace halm::search
