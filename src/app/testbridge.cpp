/*
 * Decodes a data URL and writes its bytes to a file inside the one folder the environment names.
 * The order is decode, find the folder, check the path, open: the open truncates, so a call
 * refused earlier leaves an existing file as it was.
 */
#include "app/testbridge.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/paths.h"
#include "common/try.h"

namespace halm::testbridge {

// What stands before the comma is not looked at: "data:image/png;base64,QUJD" and "x,QUJD" both
// decode "QUJD" to "ABC".
std::expected<std::string, std::string> decode_data_url(std::string_view data_url) {
  const auto comma = data_url.find(',');
  if (comma == std::string_view::npos) return std::unexpected(std::string("data URL missing comma"));
  auto bytes = base64::decode_lenient(data_url.substr(comma + 1));
  if (!bytes) return std::unexpected("base64 decode: " + bytes.error());
  return bytes;
}

// A variable that is set but empty counts as unset, so write_png refuses in both cases.
std::optional<std::filesystem::path> output_dir() {
  const char* v = std::getenv("HALM_TEST_OUTPUT_DIR");
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}

std::expected<void, std::string> write_png(std::string_view out_path, std::string_view data_url) {
  auto bytes = HALM_TRY(decode_data_url(data_url));
  const std::string path(out_path);
  // Tests hand over paths; nothing outside their own output folder is written.
  auto dir = output_dir();
  if (!dir) return std::unexpected(fmt::format("create {}: no test output folder (HALM_TEST_OUTPUT_DIR is not set)", path));
  std::error_code ec;
  auto canon_dir = std::filesystem::weakly_canonical(std::filesystem::absolute(*dir, ec), ec);
  auto target = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec || !paths::below(target, canon_dir)) {
    return std::unexpected(fmt::format("create {}: outside the test output folder", path));
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(fmt::format("create {}: {}", path, std::error_code(errno, std::generic_category()).message()));
  // An empty payload counts as written and leaves an empty file.
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Saved at once because fclose may overwrite errno; the message below uses it when the write was
  // what failed.
  const int werr = errno;
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) {
    return std::unexpected(fmt::format("write {}: {}", path, std::error_code(ok ? errno : werr, std::generic_category()).message()));
  }
  return {};
}

}  // namespace halm::testbridge
