/*
 * Packs a render request into one length-prefixed byte string and reads it back strictly. The
 * encoder casts lengths without checking them, so envelope_refusal has to run first; it applies
 * the decoder's caps and shares its message helpers. The decoder takes fields in order through one
 * Reader and stops at the first problem, handing back a full envelope or a text.
 */
#include "pdf/envelope.h"

#include <limits>

#include "common/text.h"
#include "common/try.h"

namespace halm::pdf {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  // Shifting makes the order independent of the machine: 258 is written as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string over_blob_cap(std::string_view id) {
  return "blob '" + std::string(id) + "' is over the " + std::to_string(kMaxBlobBytes) + "-byte cap";
}

std::string over_count_cap(std::uint64_t n) {
  return std::to_string(n) + " blobs is over the " + std::to_string(kMaxBlobs) + " cap";
}

// A read position over the input; every step checks that its bytes are there
// before it copies them, so a declared length never allocates past the input.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::expected<std::uint32_t, std::string> u32() {
    // The subtraction cannot wrap, since pos_ never passes the end of in_.
    if (in_.size() - pos_ < 4) return std::unexpected("truncated before a length");
    std::uint32_t v = 0;
    // Without the step through unsigned char, a byte of 0x80 or more could be sign-extended over
    // the higher bits.
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return v;
  }

  std::expected<std::string_view, std::string> bytes(std::uint32_t n) {
    // Checked before the sum below, which could wrap where size_t has 32 bits.
    if (n > std::numeric_limits<std::size_t>::max() - pos_) return std::unexpected("length overflow");
    if (pos_ + n > in_.size()) return std::unexpected("truncated mid-field");
    auto s = in_.substr(pos_, n);
    pos_ += n;
    // A view into the input, not a copy; the input must outlive it.
    return s;
  }

  std::size_t left() const { return in_.size() - pos_; }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> envelope_refusal(std::string_view ir_json, const BlobMap& blobs) {
  constexpr std::uint64_t kField = std::numeric_limits<std::uint32_t>::max();
  if (ir_json.size() > kField) return "length overflow";
  if (blobs.size() > kMaxBlobs) return over_count_cap(blobs.size());
  for (const auto& [id, bytes] : blobs) {
    if (id.size() > kField) return "length overflow";
    if (bytes.size() > kMaxBlobBytes) return over_blob_cap(id);
  }
  return std::nullopt;
}

std::string encode_envelope(std::string_view ir_json, const BlobMap& blobs) {
  std::string out;
  // Room for the IR and the two fixed 4-byte fields; blobs grow the string further.
  out.reserve(ir_json.size() + 8);
  put_u32(out, static_cast<std::uint32_t>(ir_json.size()));
  out.append(ir_json);
  put_u32(out, static_cast<std::uint32_t>(blobs.size()));
  for (const auto& [id, bytes] : blobs) {
    put_u32(out, static_cast<std::uint32_t>(id.size()));
    out.append(id);
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
  }
  return out;
}

std::expected<PdfEnvelope, std::string> decode_envelope(std::string_view input) {
  Reader r(input);
  PdfEnvelope env;
  const std::uint32_t ir_len = HALM_TRY(r.u32());
  const std::string_view ir = HALM_TRY(r.bytes(ir_len));
  const std::uint32_t count = HALM_TRY(r.u32());
  if (count > kMaxBlobs) return std::unexpected(over_count_cap(count));
  BlobMap blobs;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t id_len = HALM_TRY(r.u32());
    const std::string_view id = HALM_TRY(r.bytes(id_len));
    // Checked before the id can be quoted in one of the messages below.
    if (!text::validate_utf8(id)) return std::unexpected("a blob id is not UTF-8");
    const std::uint32_t blob_len = HALM_TRY(r.u32());
    // Tested ahead of the read, so an oversized length is reported as over the cap even when the
    // input is also too short.
    if (blob_len > kMaxBlobBytes) return std::unexpected(over_blob_cap(id));
    const std::string_view blob = HALM_TRY(r.bytes(blob_len));
    // emplace keeps the first entry and returns false for a repeat.
    if (!blobs.emplace(std::string(id), std::string(blob)).second)
      return std::unexpected("blob id '" + std::string(id) + "' appears twice");
  }
  if (r.left() != 0) return std::unexpected(std::to_string(r.left()) + " trailing bytes after the last blob");
  env.ir_json = std::string(ir);
  env.blobs = std::move(blobs);
  return env;
}

}  // namespace halm::pdf
