#include "app/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace halm::cmd {

namespace {
constexpr std::size_t kMoveBytes = std::size_t{1} << 20;
}  // namespace

LineReader::LineReader(Source source, std::size_t max_line_bytes, std::size_t read_bytes)
    : source_(std::move(source)), max_(max_line_bytes), read_bytes_(read_bytes == 0 ? 1 : read_bytes) {}

std::optional<LineReader::Line> LineReader::next() {
  for (;;) {
    const auto nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      Line line;
      const std::size_t len = nl - start_;
      if (dropping_ || len > max_) {
        line.oversized = dropped_ + len;
      } else if (start_ == 0 && len >= kMoveBytes) {
        // A long line leaves in the buffer itself rather than as a copy of it.
        std::string rest = buf_.substr(nl + 1);
        buf_.resize(len);
        line.text = std::move(buf_);
        buf_ = std::move(rest);
        dropping_ = false;
        dropped_ = 0;
        start_ = scanned_ = 0;
        return line;
      } else {
        line.text.assign(buf_, start_, len);
      }
      dropping_ = false;
      dropped_ = 0;
      start_ = scanned_ = nl + 1;
      return line;
    }
    scanned_ = buf_.size();
    if (dropping_ || buf_.size() - start_ > max_) {
      // Too long already: keep only its length, and give the memory back.
      dropped_ += buf_.size() - start_;
      buf_.clear();
      if (!dropping_) buf_.shrink_to_fit();
      dropping_ = true;
      start_ = scanned_ = 0;
    } else if (start_ > 0) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    if (eof_) {
      if (dropping_) {
        Line line;
        line.oversized = dropped_ + buf_.size();
        dropping_ = false;
        dropped_ = 0;
        buf_.clear();
        start_ = scanned_ = 0;
        return line;
      }
      if (buf_.empty()) return std::nullopt;
      Line line{std::move(buf_), 0};
      buf_.clear();
      start_ = scanned_ = 0;
      return line;
    }
    const std::size_t old = buf_.size();
    // Past one long-line's worth, room for the whole limit at once: growing by
    // doubling would hold the old and the new copy together.
    if (old + read_bytes_ > buf_.capacity() && old >= kMoveBytes) buf_.reserve(max_ + read_bytes_);
    buf_.resize(old + read_bytes_);
    const ssize_t n = source_(buf_.data() + old, read_bytes_);
    if (n < 0 && errno == EINTR) {
      buf_.resize(old);
      continue;
    }
    buf_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) eof_ = true;
  }
}

LineReader::Source fd_source(int fd) {
  return [fd](char* buf, std::size_t cap) { return ::read(fd, buf, cap); };
}

}  // namespace halm::cmd
