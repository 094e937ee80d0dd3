// The render envelope: one render request (the IR JSON and the media blobs) as
// the bytes the parent writes to the renderer child's standard input. The
// writer and the strict reader live here so both sides share one codec.
//
// Layout, every integer an unsigned 32-bit little-endian value:
//   IR length, IR JSON, blob count, then per blob: id length, id, blob length, bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halm::pdf {

inline constexpr std::uint32_t kMaxBlobs = 4096;
inline constexpr std::uint32_t kMaxBlobBytes = 268435456;  // 2^28

// Blob id to bytes, ids in ascending byte order.
using BlobMap = std::map<std::string, std::string>;

struct PdfEnvelope {
  std::string ir_json;
  BlobMap blobs;
};

// The reader's cap refusal for a request the writer is about to encode, or
// none when the child would take it: too many blobs, a blob over its cap, or
// a field too long for its 32-bit length ("length overflow").
std::optional<std::string> envelope_refusal(std::string_view ir_json, const BlobMap& blobs);

// Encodes the request; the caller has ruled out envelope_refusal first (a
// length past 32 bits would otherwise wrap).
std::string encode_envelope(std::string_view ir_json, const BlobMap& blobs);

// Decodes exactly one envelope; the refusal is one of the detail texts
// ("truncated before a length", "blob id 'x' appears twice", ...).
std::expected<PdfEnvelope, std::string> decode_envelope(std::string_view input);

}  // namespace halm::pdf
