// The text query encoder of photo search: the CLIP ViT-B/32 text tower, which
// maps a query into the space of the image vectors in photo_vec (512 floats,
// L2-normalised like them). It sits beside the image model in the model cache:
//
//   ~/.cache/halm/onnx/clip-vit-b32-text/model.onnx    inputs input_ids (and attention_mask), int64 [1, 77];
//                                                        output text_embeds, float [1, 512]
//   ~/.cache/halm/onnx/clip-vit-b32-text/vocab.json     CLIP's byte-level BPE vocabulary
//   ~/.cache/halm/onnx/clip-vit-b32-text/merges.txt     and its merges
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "photos/records.h"
#include "photos/store.h"
#include "search/embed.h"

namespace halm::photos {

inline constexpr const char* kClipTextModelDir = "clip-vit-b32-text";
inline constexpr const char* kClipVocabFile = "vocab.json";
inline constexpr const char* kClipMergesFile = "merges.txt";
inline constexpr std::size_t kClipContext = 77;
inline constexpr std::size_t kClipTextDim = 512;

// CLIP's byte-level BPE: the text lower-cased with white space runs made one
// blank, split into words, numbers and other runs (and 's 't 're 've 'm 'll 'd),
// each piece's UTF-8 bytes mapped to CLIP's printable byte alphabet, the last
// symbol marked with "</w>", merged by rank; start and end tokens around,
// cut to 77 (the last then the end token) and padded with 0.
class ClipTokenizer {
 public:
  static std::expected<ClipTokenizer, std::string> load(const std::filesystem::path& vocab_json,
                                                        const std::filesystem::path& merges_txt);
  std::vector<std::int64_t> encode(std::string_view text) const;
  std::int64_t start_id() const { return sot_; }
  std::int64_t end_id() const { return eot_; }

 private:
  std::vector<std::string> bpe(const std::string& piece) const;
  std::unordered_map<std::string, std::int64_t> vocab_;
  std::unordered_map<std::string, std::size_t> ranks_;  // "a b" -> rank
  std::int64_t sot_ = 0;
  std::int64_t eot_ = 0;
};

class ClipTextEncoder {
 public:
  // Opens the model folder of `place`; a missing file is "model: " and where
  // the files go.
  static std::expected<std::unique_ptr<ClipTextEncoder>, search::EmbedError> open(const search::ModelPlace& place);
  ~ClipTextEncoder();
  // 512 floats, L2-normalised. Runs are serialised.
  search::EmbedResult embed(std::string_view text);
  const ClipTokenizer& tokenizer() const;

 private:
  struct Impl;
  explicit ClipTextEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process-wide encoder over the default model place, opened on first
// success; while its files are missing every call answers the model error
// (so files put in place later are found without a restart).
search::EmbedResult embed_query_text(std::string_view text);

// Text search over the photo vectors: the query embedded by the encoder above
// (before the store is touched), then the k nearest live photos, nearest
// first. Serves photos_search_semantic and the agent's text search; the
// caller clamps k. Errors are the embedding error's or the store's text.
std::expected<std::vector<PhotoRow>, std::string> search_photos_by_text(std::string_view query, std::int64_t k,
                                                                        StorePool& pool = storage::pool());

}  // namespace halm::photos
