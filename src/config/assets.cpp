/*
 * Answers a request for a page file from the table of Brotli streams. serve_asset drives the work:
 * it reduces the request to a key, asks find_asset for it and then for the fallbacks, and unpacks
 * the match with brotli_decompress. content_type_for then names the type, which also decides
 * whether the policy is attached. Nothing is cached, so every served request decompresses its file
 * again. An absent file becomes a 404 response, while a stream that will not unpack becomes the
 * error value.
 */
#include "config/assets.h"
#include "common/try.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace halm::config {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  // The binary search relies on the table being sorted by path. It stops at the first entry not
  // below the path, so "/b" among "/a" and "/c" lands on "/c"; hence the equality test that
  // follows.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path || !it->data) return nullptr;
  return &*it;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".toml", "application/toml"},
      {".map", "application/json"},
      {".onnx", "application/octet-stream"},
      // The user's pictures and PDFs that the asset scheme serves to previews.
      {".bmp", "image/bmp"},
      {".tiff", "image/tiff"},
      {".heic", "image/heic"},
      {".pdf", "application/pdf"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has its dot at 3 and its slash
  // at 5, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  // A user's "IMG_1.JPG" is a picture too; the page's own files are all lower case.
  std::string ext(path.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

std::expected<std::string, std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::unexpected(std::string("brotli: out of memory"));
  std::string out;
  std::array<uint8_t, 65536> buf;
  size_t avail_in = size;
  const uint8_t* next_in = data;
  // Each turn offers the whole buffer again, while the decoder itself advances next_in and
  // avail_in. Output is appended before the result is examined, so the last, partly filled chunk
  // is kept: 150,000 bytes arrive as 65,536, 65,536 and 18,928.
  for (;;) {
    size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    auto r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All input was offered at the first call, so a request for more input means the stream ends
    // too early. The error code lives in the decoder state and must be read before that is
    // destroyed.
    std::string err = r == BROTLI_DECODER_RESULT_ERROR
                          ? std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s))
                          : std::string("brotli: truncated stream");
    BrotliDecoderDestroyInstance(s);
    return std::unexpected(std::move(err));
  }
  BrotliDecoderDestroyInstance(s);
  return out;
}

std::expected<AssetResponse, std::string> serve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path,
                                                      std::string_view csp) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  std::string key = (path.empty() || path == "/") ? std::string("/index.html") : std::string(path);
  const EmbeddedAsset* a = find_asset(table, key);
  if (!a) {
    for (std::string candidate : {key + ".html", key + "/index.html", std::string("/index.html")}) {
      if ((a = find_asset(table, candidate))) break;
    }
  }
  // Reached when "/index.html" itself has no usable entry, since it is the last fallback.
  if (!a) return AssetResponse{404, "", "text/plain", "asset not found", std::nullopt};
  auto body = HALM_TRY(brotli_decompress(a->data, a->size));
  AssetResponse r;
  r.path = std::string(a->path);
  // The type follows the entry found, not the request: "/notes" answered by "/notes.html" is
  // text/html and so gets the policy.
  r.content_type = std::string(content_type_for(a->path));
  r.body = std::move(body);
  if (r.content_type == "text/html") r.csp = std::string(csp);
  return r;
}

}  // namespace halm::config
