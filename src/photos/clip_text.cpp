/*
 * Turns a text query into a CLIP embedding and finds photos by it. search_photos_by_text calls
 * embed_query_text, which opens one encoder on first use; the encoder tokenizes the text, runs the
 * ONNX model and normalises the vector, whose bytes then go to the photo search. Tokenizing goes
 * through clean, pieces and bpe, and the resulting symbols are looked up in the vocabulary. The
 * tokenizer is only read once loaded, while runs of the shared session are serialized by a mutex.
 */
#include "photos/clip_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "common/os_io.h"
#include "common/text.h"
#include "common/try.h"
#include "common/wire.h"
#include "search/ort.h"

namespace halm::photos {

namespace {

// These serve both as vocabulary keys in load and as literals matched by pieces. They are already
// lower case, so they come through clean unchanged.
constexpr const char* kStartToken = "<|startoftext|>";
constexpr const char* kEndToken = "<|endoftext|>";

// CLIP's bytes_to_unicode: printable Latin-1 bytes stand for themselves, the
// rest are moved to U+0100 and up, in byte order.
const std::array<std::string, 256>& byte_alphabet() {
  // The bytes left out of the three ranges are the controls, the blank, 0x7F to 0xA0 and 0xAD.
  // They are numbered from U+0100 as they occur: byte 0 becomes U+0100, the blank (byte 32) U+0120
  // and byte 0x7F U+0121. No two bytes share a character, so symbols built from the table stay
  // unambiguous.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    std::array<bool, 256> direct{};
    for (int b = '!'; b <= '~'; ++b) direct[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      std::string s;
      text::append_utf8(s, direct[b] ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++));
      t[static_cast<std::size_t>(b)] = s;
    }
    return t;
  }();
  return table;
}

// Tests the Unicode general category, so letters of any script count. is_number likewise takes in
// letter-like and other numbers such as "½", not just decimal digits.
bool is_letter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
bool is_number(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }

// The root locale keeps the result independent of the user's language; under Turkish rules "I"
// would become a dotless i and miss the vocabulary.
std::string lower_case(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Lower case, white space runs as one blank, trimmed.
std::string clean(std::string_view text) {
  // Repaired first, so that the case mapping and the character walk below both work on valid
  // UTF-8.
  const std::string valid = text::lossy_utf8(text);
  const std::string low = lower_case(valid);
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < low.size();) {
    const std::size_t at = i;
    char32_t c = text::next_char(low, i);
    if (text::is_white_space(c)) {
      space = true;
      continue;
    }
    // A blank is written only once a further character follows and something precedes it, which
    // trims both ends: "  A  Cat " becomes "a cat".
    if (space && !out.empty()) out += ' ';
    space = false;
    out.append(low, at, i - at);
  }
  return out;
}

// CLIP's pattern, tried in its order at each place:
//   <|startoftext|> | <|endoftext|> | 's|'t|'re|'ve|'m|'ll|'d | \p{L}+ | \p{N} | [^\s\p{L}\p{N}]+
// White space between pieces is dropped.
std::vector<std::string> pieces(const std::string& s) {
  // None of these is a prefix of another, so their order does not affect the match. "don't 42!"
  // splits into "don", "'t", "4", "2" and "!".
  static const char* const kContractions[] = {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"};
  std::vector<std::string> out;
  std::size_t i = 0;
  auto starts = [&](std::string_view w) { return s.compare(i, w.size(), w) == 0; };
  while (i < s.size()) {
    if (starts(kStartToken) || starts(kEndToken)) {
      std::string_view w = starts(kStartToken) ? kStartToken : kEndToken;
      out.emplace_back(w);
      i += w.size();
      continue;
    }
    bool matched = false;
    for (const char* c : kContractions) {
      if (starts(c)) {
        out.emplace_back(c);
        i += std::string_view(c).size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    std::size_t j = i;
    char32_t c = text::next_char(s, j);
    if (text::is_white_space(c)) {
      i = j;
      continue;
    }
    if (is_letter(c)) {
      std::size_t end = j;
      while (end < s.size()) {
        std::size_t k = end;
        if (!is_letter(text::next_char(s, k))) break;
        end = k;
      }
      out.push_back(s.substr(i, end - i));
      i = end;
    } else if (is_number(c)) {
      // One number character per piece, unlike the runs taken for letters and symbols.
      out.push_back(s.substr(i, j - i));
      i = j;
    } else {
      // The run ends only at white space, a letter or a number, so an apostrophe inside it is
      // swallowed: "!'s" gives "!'" and "s", not a contraction.
      std::size_t end = j;
      while (end < s.size()) {
        std::size_t k = end;
        char32_t d = text::next_char(s, k);
        if (text::is_white_space(d) || is_letter(d) || is_number(d)) break;
        end = k;
      }
      out.push_back(s.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

}  // namespace

// Reads both files and refuses with the path of the one at fault. The start and end tokens must be
// present, because encode puts them around every query.
std::expected<ClipTokenizer, std::string> ClipTokenizer::load(const std::filesystem::path& vocab_json,
                                                              const std::filesystem::path& merges_txt) {
  auto vtext = os_io::read_file_text(vocab_json);
  if (!vtext) return std::unexpected(vocab_json.string() + ": " + vtext.error());
  auto parsed = wire::parse(*vtext);
  if (!parsed || !parsed->is_object()) return std::unexpected(vocab_json.string() + ": not a JSON object of token ids");
  ClipTokenizer t;
  for (const auto& [tok, id] : parsed->obj()) {
    if (!id.is_int() && !id.is_uint()) return std::unexpected(vocab_json.string() + ": the id of a token is not an integer");
    t.vocab_[tok] = id.is_int() ? std::get<std::int64_t>(id.v) : static_cast<std::int64_t>(std::get<std::uint64_t>(id.v));
  }
  auto sot = t.vocab_.find(kStartToken), eot = t.vocab_.find(kEndToken);
  if (sot == t.vocab_.end() || eot == t.vocab_.end())
    return std::unexpected(vocab_json.string() + ": no " + kStartToken + " or " + kEndToken + " token");
  t.sot_ = sot->second;
  t.eot_ = eot->second;
  auto mtext = os_io::read_file_text(merges_txt);
  if (!mtext) return std::unexpected(merges_txt.string() + ": " + mtext.error());
  std::size_t pos = 0;
  while (pos < mtext->size()) {
    std::string_view line = text::next_line(*mtext, pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty() || line.starts_with("#version")) continue;
    // The line is stored whole as "first second", the same key bpe builds by joining two
    // neighbours with a blank.
    if (line.find(' ') == std::string_view::npos) return std::unexpected(merges_txt.string() + ": a merge is not two symbols");
    // The rank is the number of pairs stored so far, so the first merge gets 0 and skipped lines
    // use up no rank. A lower rank is merged earlier.
    t.ranks_.emplace(std::string(line), t.ranks_.size());
  }
  return t;
}

// Starts from one symbol per byte, marks the last with "</w>", then keeps joining the neighbouring
// pair of lowest rank until no known pair is left. With "l o" at rank 0 and "lo w</w>" at rank 1,
// "low" goes from l, o, w</w> to lo, w</w> and ends as low</w>. Each round shortens the word, so
// the loop ends.
std::vector<std::string> ClipTokenizer::bpe(const std::string& piece) const {
  const auto& alpha = byte_alphabet();
  std::vector<std::string> word;
  for (unsigned char b : piece) word.push_back(alpha[b]);
  if (word.empty()) return word;
  word.back() += "</w>";
  while (word.size() > 1) {
    // The maximum stands for "no known pair" and ends the merging below.
    std::size_t best = std::numeric_limits<std::size_t>::max();
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < word.size(); ++i) {
      auto r = ranks_.find(word[i] + " " + word[i + 1]);
      if (r != ranks_.end() && r->second < best) {
        best = r->second;
        at = i;
      }
    }
    if (best == std::numeric_limits<std::size_t>::max()) break;
    const std::string first = word[at], second = word[at + 1];
    std::vector<std::string> merged;
    for (std::size_t i = 0; i < word.size();) {
      // Joins every occurrence of the pair in one pass, left to right without overlap: for the
      // pair "a a", the symbols a, a, a become aa, a.
      if (i + 1 < word.size() && word[i] == first && word[i + 1] == second) {
        merged.push_back(first + second);
        i += 2;
      } else {
        merged.push_back(word[i]);
        ++i;
      }
    }
    word = std::move(merged);
  }
  return word;
}

// The result has exactly kClipContext ids: start, the symbols, end, then zeros. Empty text gives
// just start and end before the padding.
std::vector<std::int64_t> ClipTokenizer::encode(std::string_view text) const {
  std::vector<std::int64_t> ids{sot_};
  for (const std::string& p : pieces(clean(text))) {
    // A special token typed in the text becomes its id directly; bpe would break it into bytes and
    // add "</w>".
    if (p == kStartToken) {
      ids.push_back(sot_);
      continue;
    }
    if (p == kEndToken) {
      ids.push_back(eot_);
      continue;
    }
    for (const std::string& sym : bpe(p)) {
      auto it = vocab_.find(sym);
      ids.push_back(it == vocab_.end() ? eot_ : it->second);  // the vocabulary's unknown token is the end token
    }
    // Past the context the rest would be cut off anyway, so stopping here saves work without
    // changing the result.
    if (ids.size() > kClipContext) break;
  }
  ids.push_back(eot_);
  if (ids.size() > kClipContext) {
    // The cut may remove the end token, so the last id kept is overwritten with it.
    ids.resize(kClipContext);
    ids.back() = eot_;
  }
  ids.resize(kClipContext, 0);
  return ids;
}

// ---- the encoder

struct ClipTextEncoder::Impl {
  ClipTokenizer tokenizer;
  ort::Session session;
  std::string runtime_name;
  // Held by embed while it uses the session, so one query runs at a time.
  std::mutex mu;
};

ClipTextEncoder::ClipTextEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr can destroy Impl only where the type is complete.
ClipTextEncoder::~ClipTextEncoder() = default;
const ClipTokenizer& ClipTextEncoder::tokenizer() const { return impl_->tokenizer; }

std::expected<std::unique_ptr<ClipTextEncoder>, search::EmbedError> ClipTextEncoder::open(
    const search::ModelPlace& place) {
  using search::EmbedError;
  const auto dir = place.cache_dir / kClipTextModelDir;
  std::error_code ec;
  // Checked before the runtime is loaded, so a missing model is answered with what to install and
  // where. The error_code overload makes an unreadable path count as missing instead of throwing.
  for (const char* f : {search::kModelFile, kClipVocabFile, kClipMergesFile}) {
    if (!std::filesystem::is_regular_file(dir / f, ec))
      return std::unexpected(EmbedError::model(std::string(kClipTextModelDir) + " (CLIP ViT-B/32 text) is not installed: put " +
                                               search::kModelFile + ", " + kClipVocabFile + " and " + kClipMergesFile +
                                               " in " + dir.string()));
  }
  auto rt = place.runtime();
  if (!rt) return std::unexpected(EmbedError::model(rt.error()));
  auto tok = ClipTokenizer::load(dir / kClipVocabFile, dir / kClipMergesFile);
  if (!tok) return std::unexpected(EmbedError::model(std::string(kClipTextModelDir) + ": " + tok.error()));
  auto session = ort::Session::open(*rt, dir / search::kModelFile);
  if (!session) return std::unexpected(EmbedError::model((*rt)->name() + ": " + session.error()));
  if (!session->has_input("input_ids"))
    return std::unexpected(EmbedError::model(std::string(kClipTextModelDir) + " model has no input_ids input"));
  // Aggregate initialization follows the member order of Impl; the mutex is left to its default.
  std::unique_ptr<Impl> impl(new Impl{std::move(*tok), std::move(*session), (*rt)->name()});
  return std::unique_ptr<ClipTextEncoder>(new ClipTextEncoder(std::move(impl)));
}

search::EmbedResult ClipTextEncoder::embed(std::string_view text) {
  using search::EmbedError;
  const auto ids = impl_->tokenizer.encode(text);
  // Ones run up to and including the first end id and zeros cover the padding: start, x, end, 0, 0
  // gives 1, 1, 1, 0, 0.
  std::vector<std::int64_t> mask(ids.size(), 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    mask[i] = 1;
    if (ids[i] == impl_->tokenizer.end_id()) break;
  }
  const auto n = static_cast<std::int64_t>(ids.size());
  // Taken only now, since encoding reads nothing that changes and can run in parallel.
  std::lock_guard lk(impl_->mu);
  const ort::Session& s = impl_->session;
  std::vector<ort::NamedTensor> inputs;
  inputs.push_back({"input_ids", ort::Tensor::i64({1, n}, ids)});
  // Passed only to a model that declares this input.
  if (s.has_input("attention_mask")) inputs.push_back({"attention_mask", ort::Tensor::i64({1, n}, mask)});
  // A model without an output of this name is read through its first output.
  const std::string output = s.has_output("text_embeds") ? "text_embeds" : s.output_names().at(0);
  auto r = s.run(inputs, {output});
  if (!r) return std::unexpected(EmbedError::model(impl_->runtime_name + " text query: " + r.error()));
  const ort::Tensor& t = r->at(0);
  // The type is tested before floats() is read; a tensor of another type is reported as 0 values.
  if (!t.is_f32() || t.floats().size() != kClipTextDim)
    return std::unexpected(EmbedError::model(impl_->runtime_name + " text query: the text model gives " +
                                             std::to_string(t.is_f32() ? t.floats().size() : 0) + " values, not " +
                                             std::to_string(kClipTextDim)));
  std::vector<float> v(t.floats().begin(), t.floats().end());
  // Scaled to unit length, so that comparing vectors depends on direction alone.
  search::l2_normalise(v);
  return v;
}

search::EmbedResult embed_query_text(std::string_view text) {
  static std::mutex mu;
  static ClipTextEncoder* encoder = nullptr;  // opened once, kept for the process
  {
    // Covers only the opening, so that two first callers do not load the model twice; embed takes
    // its own lock.
    std::lock_guard lk(mu);
    if (!encoder) {
      // On failure HALM_TRY returns the error and encoder stays null, so a later query tries
      // again, for example once the model files are installed.
      encoder = HALM_TRY(ClipTextEncoder::open(search::default_model_place())).release();
    }
  }
  return encoder->embed(text);
}

// The vector must be the 2048 bytes photo_vec holds before it is bound.
std::expected<std::vector<PhotoRow>, std::string> search_photos_by_text(std::string_view query, std::int64_t k,
                                                                        StorePool& pool) {
  // A failure to open or run the model returns here, before the store is touched.
  auto v = embed_query_text(query);
  if (!v) return std::unexpected(v.error().message());
  const std::string blob = search::vector_blob(*v);
  if (blob.size() != kVectorBytes)
    return std::unexpected("model: the text encoder gave " + std::to_string(blob.size()) + " bytes, not " +
                           std::to_string(kVectorBytes));
  auto rows = search_photos_by_vector(blob, k, pool);
  if (!rows) return std::unexpected(rows.error().message());
  return std::move(*rows);
}

}  // namespace halm::photos
