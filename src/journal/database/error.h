// The one error of the journal store (entries, events, blobs and the run
// journal): the text of the step that failed, shown to the page unchanged.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace halm::journal::database {

class JournalError {
 public:
  // Implicit: every failing step states its text, and the layers below the
  // journal (openers, the lock, file helpers) answer text already.
  JournalError(std::string text) : text_(std::move(text)) {}
  JournalError(std::string_view text) : text_(text) {}
  JournalError(const char* text) : text_(text) {}

  const std::string& message() const { return text_; }

  bool operator==(std::string_view other) const { return text_ == other; }
  friend std::ostream& operator<<(std::ostream& os, const JournalError& e) { return os << e.text_; }

 private:
  std::string text_;
};

template <class T>
using JournalResult = std::expected<T, JournalError>;

}  // namespace halm::journal::database
