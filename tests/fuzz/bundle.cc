// The bundle reader and the unpack's extraction. The input is a tar stream that the harness compresses
// itself (first byte even), or the raw bundle bytes (first byte odd), so both
// the tar reader and the gzip layer are reached. After each run nothing may
// exist beside the extraction folder and nothing below it may be a link.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "agent/bot_bundle.h"
#include "agent/fs_tree.h"

namespace fs = std::filesystem;

namespace {

const fs::path& sandbox() {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "halm-bundle-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return root;
}

std::string gzip_of(const std::uint8_t* data, std::size_t size) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&zs, size) + 64, '\0');
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void check_no_links(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink()) {
      std::fprintf(stderr, "a link was written: %s\n", it->path().c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string gz = (data[0] & 1) ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                                       : gzip_of(data + 1, size - 1);
  const fs::path root = sandbox();
  auto top = halm::agent::fs_tree::open_dir(root);
  if (!top) std::abort();
  if (::mkdirat(top->get(), "x", 0700) != 0) std::abort();
  {
    auto dir = halm::agent::fs_tree::open_dir_at(top->get(), "x");
    if (!dir) std::abort();
    (void)halm::agent::bot_bundle::extract_bundle(dir->get(), root / "x", gz);
  }
  check_no_links(root / "x");
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  if (n != 1) {
    std::fprintf(stderr, "something was written beside the extraction folder\n");
    std::abort();
  }
  if (auto r = halm::agent::fs_tree::remove_tree_at(top->get(), "x"); !r) {
    std::fprintf(stderr, "remove: %s\n", r.error().c_str());
    std::abort();
  }
  return 0;
}
