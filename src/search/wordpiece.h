// The BERT uncased WordPiece tokeniser of the text embedding model: text is
// cleaned, lower-cased, accent-stripped (NFD without combining marks), split
// at blanks, punctuation and CJK ideographs, then cut greedily into the
// longest pieces of the vocabulary ("##" marks a piece inside a word).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halm::search {

class WordPiece {
 public:
  // Reads a vocabulary file: one piece per line, its id is the line number
  // counted from 0. It must hold [CLS], [SEP] and [UNK].
  static std::expected<WordPiece, std::string> load(const std::filesystem::path& vocab_file);
  static std::expected<WordPiece, std::string> from_lines(const std::vector<std::string>& lines);

  // The pieces of the text, without the special tokens.
  std::vector<std::string> tokenize(std::string_view text) const;
  // [CLS] + ids of the pieces + [SEP], at most max_len ids in all (pieces past
  // the limit are dropped).
  std::vector<std::int64_t> encode(std::string_view text, std::size_t max_len = 512) const;

  std::int64_t id_of(std::string_view piece) const;  // -1 when not in the vocabulary
  std::size_t size() const { return ids_.size(); }

 private:
  std::unordered_map<std::string, std::int64_t> ids_;
  std::int64_t cls_ = 0, sep_ = 0, unk_ = 0;
};

// The basic split before WordPiece: cleaned, lower-cased, accent-free words and
// single punctuation characters, in order.
std::vector<std::string> basic_tokenize(std::string_view text);

}  // namespace halm::search
