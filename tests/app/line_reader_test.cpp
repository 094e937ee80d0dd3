#include "app/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/command.h"

namespace halm::cmd {
namespace {

// Hands out `input` in reads of at most `step` bytes, with an interrupted read
// before each one, and records the largest buffer the reader held.
struct Feed {
  std::string input;
  std::size_t step;
  std::size_t pos = 0;
  bool interrupt = false;
  LineReader::Source source() {
    return [this](char* buf, std::size_t cap) -> ssize_t {
      interrupt = !interrupt;
      if (interrupt) {
        errno = EINTR;
        return -1;
      }
      const std::size_t n = std::min({cap, step, input.size() - pos});
      std::memcpy(buf, input.data() + pos, n);
      pos += n;
      return static_cast<ssize_t>(n);
    };
  }
};

std::vector<LineReader::Line> drain(LineReader& r, std::size_t* peak = nullptr) {
  std::vector<LineReader::Line> out;
  while (auto l = r.next()) {
    if (peak) *peak = std::max(*peak, r.buffered());
    out.push_back(std::move(*l));
  }
  return out;
}

TEST(LineReader, LinesLongerThanOneReadArriveWhole) {
  const std::string long_line(3 * 1024 * 1024 + 17, 'x');
  Feed feed{"a\n\n" + long_line + "\nb\r\nlast without a line feed", 4096};
  LineReader r(feed.source(), 8 * 1024 * 1024, 4096);
  auto lines = drain(r);
  ASSERT_EQ(lines.size(), 5u);
  const std::vector<std::string> want = {"a", "", long_line, "b\r", "last without a line feed"};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i].text, want[i]) << i;
    EXPECT_EQ(lines[i].oversized, 0u) << i;
  }
  EXPECT_FALSE(r.next());
}

TEST(LineReader, OversizedLinesAreCountedNotKept) {
  constexpr std::size_t kMax = 64 * 1024;
  constexpr std::size_t kRead = 4096;
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::pair<std::string, std::size_t>> want;  // text, oversized
  };
  const std::string huge(5 * 1024 * 1024, 'y');
  const std::string at_limit(kMax, 'z');
  const std::vector<Case> cases = {
      {"a huge line between two small ones", "one\n" + huge + "\ntwo\n", {{"one", 0}, {"", huge.size()}, {"two", 0}}},
      {"a line at the limit is kept", at_limit + "\n", {{at_limit, 0}}},
      {"one byte over", at_limit + "z\nok\n", {{"", kMax + 1}, {"ok", 0}}},
      {"a huge last line without a line feed", "one\n" + huge, {{"one", 0}, {"", huge.size()}}},
      {"two huge lines in a row", huge + "\n" + huge + "\n", {{"", huge.size()}, {"", huge.size()}}},
  };
  for (const auto& c : cases) {
    Feed feed{c.input, kRead};
    LineReader r(feed.source(), kMax, kRead);
    std::size_t peak = 0;
    auto lines = drain(r, &peak);
    ASSERT_EQ(lines.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, c.want[i].first) << c.name << " line " << i;
      EXPECT_EQ(lines[i].oversized, c.want[i].second) << c.name << " line " << i;
    }
    // Never the whole huge line: at most the limit and one read.
    EXPECT_LE(peak, kMax + 2 * kRead) << c.name;
  }
}

TEST(LineReader, ReadsADescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "{\"cmd\":\"a\"}\n{\"cmd\":\"b\"}";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  LineReader r(fd_source(fds[0]), kMaxMessageBytes);
  auto lines = drain(r);
  ::close(fds[0]);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "{\"cmd\":\"a\"}");
  EXPECT_EQ(lines[1].text, "{\"cmd\":\"b\"}");
}

TEST(LineReader, TheRefusalNamesSizesOnly) {
  EXPECT_EQ(message_too_large(1140850689), "message of 1140850689 bytes is over the 1140850688-byte limit");
  // A PDF render whose one blob is at the envelope's 2^28-byte cap, every byte
  // written "255,", fits with its document around it.
  EXPECT_GT(kMaxMessageBytes, (std::size_t{1} << 28) * 4 + 2 + 16 * 1024 * 1024);
}

}  // namespace
}  // namespace halm::cmd
