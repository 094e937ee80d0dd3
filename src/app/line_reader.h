// Lines of JSON messages cut from large reads of a descriptor, for the console.
//
// A line longer than the message limit is counted and dropped as it streams
// by: it never sits in memory whole. Each read's new bytes are the only ones
// searched for the line feed, so a long line costs time in proportion to its
// length.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace halm::cmd {

class LineReader {
 public:
  // Fills the buffer with up to `cap` bytes; 0 at the end of input, -1 with errno on failure.
  using Source = std::function<ssize_t(char* buf, std::size_t cap)>;

  struct Line {
    std::string text;           // the line without its line feed; empty when oversized
    std::size_t oversized = 0;  // the dropped line's length when it was over the limit
  };

  LineReader(Source source, std::size_t max_line_bytes, std::size_t read_bytes = 1 << 16);

  // The next line, the last one even without a line feed; none at the end of input
  // (or on a read error other than an interruption).
  std::optional<Line> next();

  // Bytes held now; never much more than the limit plus one read.
  std::size_t buffered() const { return buf_.size(); }

 private:
  Source source_;
  std::size_t max_;
  std::size_t read_bytes_;
  std::string buf_;
  std::size_t start_ = 0;    // where the pending line begins in buf_
  std::size_t scanned_ = 0;  // buf_ holds no line feed in [start_, scanned_)
  std::size_t dropped_ = 0;  // bytes of an oversized line already thrown away
  bool dropping_ = false;
  bool eof_ = false;
};

// A LineReader source reading a descriptor.
LineReader::Source fd_source(int fd);

}  // namespace halm::cmd
