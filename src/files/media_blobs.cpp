/*
 * Keeps media bytes as one file per hash in a folder below the app data, taking them in and
 * handing them out as base64. Writing leaves a hash that already has a regular file alone, and
 * reading turns to the folder's ".gc" subfolder when the blob itself is absent. Each function that
 * takes a hash from a caller checks it before building a file name from it, because the hash
 * becomes part of a path. Apart from the folder's registration at program start, no state is held
 * between calls, so each call finds the folder anew.
 */
#include <sys/stat.h>

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "app/atomic_write.h"
#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "common/base64.h"
#include "common/text.h"
#include "common/held_dir.h"
#include "files/local_fs.h"
#include "files/path_parts.h"
#include "files/vault.h"
#include "storage/pack_gc.h"

namespace halm::files {

namespace {

// Any stat failure, not just a missing file, counts as no.
bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Built only from a checked hash, so the name stays inside the blob folder.
std::string blob_file_name(std::string_view hash) { return fmt::format("media-{}.bin", hash); }

}  // namespace

// Upper-case digits are refused too, so one hash has exactly one spelling and therefore one file
// name. Neither '/' nor '.' can pass.
bool is_media_hash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Asks for the folder to be created even when the caller only wants to read. An empty result means
// there is no app data path; trouble creating the folder is not reported here and shows up when a
// caller uses it.
std::optional<fs::path> media_blob_dir(const std::optional<fs::path>& data_dir) {
  auto blobs = app_data_path("blobs", data_dir);
  if (!blobs) return std::nullopt;
  fs::path dir = *blobs / "pack-media";
  platform_dirs::create_private_dirs(dir);
  return dir;
}

std::optional<fs::path> media_blob_dir() { return media_blob_dir(platform_dirs::app_data_dir()); }

// The packs store's collector walks this folder; it learns where it is from here.
[[maybe_unused]] static const bool media_blob_dir_registered =
    (storage::register_media_blob_dir([] { return media_blob_dir(); }), true);

// Forwards to the storage side, so grave names are read by one rule in both places. The pair is
// the stamp, then the hash.
std::optional<std::pair<std::uint64_t, std::string>> parse_grave_name(std::string_view name) {
  return storage::parse_grave_name(name);
}

// One hash may have several graves, and the highest stamp wins: with stamps 5 and 9 the entry
// stamped 9 is returned. On equal stamps the first one listed stays. An unreadable or missing
// ".gc" folder gives the same empty result as no match.
std::optional<fs::path> find_latest_grave(const fs::path& blob_dir, std::string_view hash) {
  if (!is_media_hash(hash)) return std::nullopt;
  auto ents = detail::read_dir(blob_dir / ".gc");
  if (!ents) return std::nullopt;
  std::optional<std::pair<std::uint64_t, std::string>> best;  // stamp, entry name
  for (const auto& e : *ents) {
    auto g = parse_grave_name(e.name);
    if (!g || g->second != hash) continue;
    if (!best || g->first > best->first) best = std::pair{g->first, e.name};
  }
  if (!best) return std::nullopt;
  return blob_dir / ".gc" / best->second;
}

std::expected<bool, std::string> write_media_blob(std::string_view hash, std::string_view bytes_base64,
                                                  const std::optional<fs::path>& data_dir) {
  auto dir = media_blob_dir(data_dir);
  if (!dir) return std::unexpected(std::string(kNoAppData));
  if (!is_media_hash(hash)) return std::unexpected(fmt::format("invalid media hash: {}", text::debug_quote(hash)));
  fs::path path = *dir / blob_file_name(hash);
  // False means the blob was already there, not that something failed. The check comes before
  // decoding, so the given bytes are not looked at for a known hash.
  if (regular_file_at(path)) return false;
  auto bytes = base64::decode(bytes_base64);
  if (!bytes) return std::unexpected(fmt::format("media blob {}: b64 decode: {}", hash, bytes.error()));
  if (auto w = atomic_write(path, *bytes, WriteOptions{.secret = true}); !w)
    return std::unexpected(fmt::format("write media blob {}: {}", hostlog::elide_path(path), w.error().message()));
  return true;
}

std::expected<std::string, std::string> read_media_blob(std::string_view hash,
                                                        const std::optional<fs::path>& data_dir) {
  auto dir = media_blob_dir(data_dir);
  if (!dir) return std::unexpected(std::string(kNoAppData));
  if (!is_media_hash(hash)) return std::unexpected(fmt::format("invalid media hash: {}", text::debug_quote(hash)));
  std::string_view short_hash = hash.substr(0, 8);
  fs::path source = *dir / blob_file_name(hash);
  // The blob is opened from its held folder by name, never through a link.
  auto held = held_dir::hold(*dir);
  if (!held) return std::unexpected(fmt::format("read media blob {}: {}", hostlog::elide_path(source), errno_text(held.error())));
  auto opened = held_dir::open_regular(held->fd.get(), blob_file_name(hash));
  // These four errors mean that no usable blob sits under the name: nothing there, a link, a
  // folder or another non-regular file. Anything else, such as a denied permission, is reported as
  // an error instead of being hidden by the search for a grave.
  const bool absent = !opened && (opened.error() == std::errc::no_such_file_or_directory ||
                                  opened.error() == std::errc::too_many_symbolic_link_levels ||
                                  opened.error() == std::errc::is_a_directory ||
                                  opened.error() == held_dir::make_error_code(held_dir::HeldError::not_regular));
  if (!opened && !absent)
    return std::unexpected(fmt::format("read media blob {}: {}", hostlog::elide_path(source), opened.error().message()));
  if (!opened) {
    auto grave = find_latest_grave(*dir, hash);
    // Neither blob nor grave is an empty string rather than an error, so callers must check for
    // it.
    if (!grave) return std::string();
    hostlog::line(fmt::format(
        "[halm:gc] media blob {} served from the graveyard — marked in error, this cycle will resurrect it",
        short_hash));
    // From here on `source` names the grave, so later error texts point at the file really read.
    source = std::move(*grave);
    auto graves = held_dir::hold_at(held->fd.get(), ".gc");
    if (!graves) return std::unexpected(fmt::format("read media blob {}: {}", hostlog::elide_path(source), errno_text(graves.error())));
    // Only the entry's name is taken from the path found above; it is opened beneath the folder
    // already held. A grave that vanished since the lookup is an error, not an empty answer.
    opened = held_dir::open_regular(graves->fd.get(), source.filename().native());
    if (!opened)
      return std::unexpected(fmt::format("read media blob {}: {}", hostlog::elide_path(source), opened.error().message()));
  }
  auto start = std::chrono::steady_clock::now();
  auto bytes = read_open_file(opened->release());
  if (!bytes)
    return std::unexpected(fmt::format("read media blob {}: {}", hostlog::elide_path(source), bytes.error()));
  std::string b64 = base64::encode(*bytes);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  hostlog::line(fmt::format("[media-blob] read hash={} bytes={} b64_chars={} native_ms={}", short_hash, bytes->size(),
                            b64.size(), ms));
  return b64;
}

// Answers in the order asked and keeps duplicates; malformed hashes are dropped without an error.
// Graves are not searched, so a hash that read_media_blob could still serve from ".gc" is left
// out.
std::expected<std::vector<std::string>, std::string> media_blobs_present(const std::vector<std::string>& hashes,
                                                                         const std::optional<fs::path>& data_dir) {
  auto dir = media_blob_dir(data_dir);
  if (!dir) return std::unexpected(std::string(kNoAppData));
  std::vector<std::string> out;
  for (const auto& h : hashes)
    if (is_media_hash(h) && regular_file_at(*dir / blob_file_name(h))) out.push_back(h);
  return out;
}

}  // namespace halm::files
