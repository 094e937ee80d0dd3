#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/os_io.h"
#include "support/files.h"

namespace fs = std::filesystem;
namespace io = halm::os_io;

namespace {

using halm::testing::TempDir;
using halm::testing::write_file;

}  // namespace

TEST(OsIo, ErrorTexts) {
  EXPECT_EQ(io::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(io::os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(io::os_error_text(std::error_code(EISDIR, std::generic_category())), "Is a directory (os error 21)");
  EXPECT_EQ(io::os_error_text(std::error_code(ENOTDIR, std::system_category())), "Not a directory (os error 20)");
  // A library's own code has no OS number to show.
  EXPECT_EQ(io::os_error_text(std::make_error_code(std::io_errc::stream)), std::make_error_code(std::io_errc::stream).message());
}

TEST(OsIo, WholeFileReads) {
  TempDir d;
  const std::string binary("a\0\xFF\xFE", 4);
  write_file(d / "bin", binary);
  write_file(d / "text", "h\xC3\xA9llo\n");
  write_file(d / "empty", "");
  std::string big(200'000, 'x');
  big[150'000] = '\xC3';  // a cut character deep past the first read
  write_file(d / "big", big);

  struct Case {
    const char* name;
    bool text;
    bool ok;
    std::string want;  // content, or the error text
  } cases[] = {
      {"bin", false, true, binary},
      {"bin", true, false, std::string(io::kNotUtf8)},
      {"text", true, true, "h\xC3\xA9llo\n"},
      {"empty", true, true, ""},
      {"big", false, true, big},
      {"big", true, false, std::string(io::kNotUtf8)},
      {"missing", false, false, "No such file or directory (os error 2)"},
      {"missing", true, false, "No such file or directory (os error 2)"},
      {"", false, false, "Is a directory (os error 21)"},  // the folder itself
  };
  for (const auto& c : cases) {
    const fs::path p = d / c.name;
    auto r = c.text ? io::read_file_text(p) : io::read_file_bytes(p);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error());
    EXPECT_EQ(c.ok ? *r : r.error(), c.want) << c.name;
  }
}

TEST(OsIo, WriteAllFillsAPipeAReaderDrains) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than a pipe holds: the writer must resume after every short write.
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(io::write_all(fds[1], payload), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, payload);

  EXPECT_EQ(io::write_all(-1, "x"), EBADF);
  EXPECT_EQ(io::write_all(-1, ""), 0);  // nothing to write, nothing tried
}

// A read past its limit stops at once with one byte more than the limit, even
// while the writer keeps its end open; within the limit it reads to the end.
TEST(OsIo, DescriptorReadsStopPastTheirLimit) {
  struct Case {
    std::size_t bytes;     // what the writer sends
    std::size_t limit;
    bool writer_closes;    // an open writer would hold a read that waited for the end
    std::size_t answered;
  } cases[] = {
      {0, 0, true, 0},          {1, 0, false, 1},         {10, 100, true, 10},
      {100, 100, true, 100},    {101, 100, false, 101},   {60'000, 5, false, 6},
      {60'000, 59'999, false, 60'000},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string payload(c.bytes, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13);
    ASSERT_EQ(io::write_all(fds[1], payload), 0);  // fits in the pipe
    if (c.writer_closes) ::close(fds[1]);
    auto r = io::read_fd(fds[0], c.limit);
    ASSERT_TRUE(r.has_value()) << c.bytes << "/" << c.limit;
    EXPECT_EQ(*r, payload.substr(0, c.answered)) << c.bytes << "/" << c.limit;
    if (!c.writer_closes) ::close(fds[1]);
    ::close(fds[0]);
  }

  // Without a limit: everything, across many reads.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  std::thread writer([&] {
    io::write_all(fds[1], big);
    ::close(fds[1]);
  });
  auto all = io::read_fd(fds[0]);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, big);

  auto bad = io::read_fd(-1, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), EBADF);
}
