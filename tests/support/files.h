// Temporary folders and whole-file helpers for every test folder.
//
//   halm::testing::TempDir dir;                 // fresh, removed with its contents
//   halm::testing::write_file(dir / "a/b.txt", "bytes");
//   EXPECT_EQ(halm::testing::read_file(dir / "a/b.txt"), "bytes");
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace halm::testing {

// A fresh folder under the temporary directory, made with mkdtemp (so tests
// running side by side never share one) and removed with its contents. The
// path is canonical, so expected paths compare equal to resolved ones.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "halm-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) std::abort();
    path_ = std::filesystem::canonical(made);
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken the owner's rights away to provoke a failure.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the bytes as the whole file, making its parent folders first.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace halm::testing
