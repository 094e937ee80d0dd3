// The page's files, compiled in as Brotli streams, and the rule that turns a
// request of the app's origin into one of them.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halm::config {

struct EmbeddedAsset {
  std::string_view path;  // request path, starting with "/"
  const unsigned char* data;
  std::size_t size;
};

// The generated table, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();
// CSP source tokens ("'sha256-…'") of the inline scripts of the page's HTML.
std::span<const std::string_view> inline_script_hashes();

// Exact, case-sensitive lookup.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// Content type by the path's extension.
std::string_view content_type_for(std::string_view path);

// Full Brotli decompression.
std::expected<std::string, std::string> brotli_decompress(const unsigned char* data, std::size_t size);

struct AssetResponse {
  int status = 200;
  std::string path;          // the table key that answered
  std::string content_type;
  std::string body;
  std::optional<std::string> csp;  // set on HTML responses
};

// "" and "/" mean "/index.html"; an unknown path tries path + ".html", then
// path + "/index.html", then "/index.html". The query and fragment are ignored.
std::expected<AssetResponse, std::string> serve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path,
                                                      std::string_view csp);

}  // namespace halm::config
