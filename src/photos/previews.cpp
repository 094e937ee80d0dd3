#include "photos/previews.h"

#include <cerrno>
#include <vector>

#include "app/atomic_write.h"
#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "common/base64.h"
#include "common/os_io.h"
#include "common/paths.h"
#include "common/text.h"
#include "imaging/encode.h"
#include "imaging/resize.h"
#include "photos/thumbs.h"
#include "photos/watched_dirs.h"

namespace halm::photos {

namespace fs = std::filesystem;

void FairSemaphore::acquire() {
  std::unique_lock lk(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lk, [&] { return serving_ == ticket && available_ > 0; });
  ++serving_;
  --available_;
  cv_.notify_all();  // the next ticket may go too when a permit is left
}

void FairSemaphore::release() {
  {
    std::lock_guard lk(mu_);
    ++available_;
  }
  cv_.notify_all();
}

std::size_t FairSemaphore::waiting() const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

FairSemaphore& preview_semaphore() {
  static auto* s = new FairSemaphore(3);
  return *s;
}

namespace {

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The watched folder a photo lies in, which its file is opened beneath; for
// one in no live watched folder, the photo's own folder.
fs::path photo_root(const fs::path& photo, StorePool& pool) {
  if (auto dirs = watched_dirs::list_by_domain("photos", pool))
    for (const auto& d : *dirs)
      if (paths::below(photo, fs::path(d.abspath))) return fs::path(d.abspath);
  return photo.parent_path();
}

std::string no_app_dir() { return std::string("app_data_dir: ") + storage::kNoAppDataDir; }

}  // namespace

std::expected<std::string, std::string> ensure_preview(std::int64_t photo_id, const fs::path& app_data_dir,
                                                       StorePool& pool) {
  auto src = preview_source(photo_id, pool);
  if (!src) return std::unexpected(src.error().message());
  const fs::path folder = app_data_dir / "blobs" / "photo-previews";
  const std::string stem = file_stem(src->phash ? hash_from_bytes(*src->phash) : std::nullopt, photo_id);
  const fs::path file = stem_path(folder, stem, ".jpg");
  // A repeated request costs one store read and this test.
  if (is_regular(file)) return path_text(file);
  if (!is_regular(src->abspath)) return std::unexpected("original not found: " + src->abspath);

  FairSemaphore::Permit permit(preview_semaphore());
  if (is_regular(file)) return path_text(file);  // made by another call while this one waited
  auto decoded = decode_image(photo_root(src->abspath, pool), src->abspath, kPreviewBox);
  if (!decoded) return std::unexpected("decode: " + decoded.error().message());
  auto [w, h] = imaging::fit_within(decoded->width, decoded->height, kPreviewBox);
  imaging::Image img = imaging::resize_triangle(decoded->image, w, h);
  img = imaging::to_rgb(imaging::apply_orientation(std::move(img), decoded->orientation));
  if (!platform_dirs::create_private_dirs(file.parent_path()))
    return std::unexpected("mkdir " + file.parent_path().string() + ": " + os_io::os_error_text(errno));
  std::vector<std::uint8_t> buf = preview_jpeg_buffer();
  if (auto e = imaging::encode_jpeg_baseline(img, kPreviewQuality, buf); !e) return std::unexpected("encode: " + e.error());
  // Replaced whole, so a half-written preview is never served.
  if (auto wr = atomic_write(file, std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()),
                               WriteOptions{.secret = true}); !wr)
    return std::unexpected("write " + file.string() + ": " + os_io::os_error_text(wr.error()));
  return path_text(file);
}

std::size_t sweep_preview_temporaries(const fs::path& app_data_dir) {
  const fs::path root = app_data_dir / "blobs" / "photo-previews";
  std::vector<fs::path> folders{root};
  std::size_t removed = 0;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const bool shards = i == 0;  // previews sit one level down, in folders named after their stem
    std::error_code ec;
    for (fs::directory_iterator it(folders[i], ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path p = it->path();
      std::error_code st_ec;
      const auto st = fs::symlink_status(p, st_ec);
      if (st_ec) continue;
      if (shards && fs::is_directory(st)) {
        folders.push_back(p);
        continue;
      }
      const std::string name = p.filename().string();
      if (!fs::is_regular_file(st) || name.size() < 6 || name.front() != '.' || !name.ends_with(".tmp")) continue;
      std::error_code rm;
      if (fs::remove(p, rm)) ++removed;
    }
  }
  if (removed > 0) hostlog::line("[halm:photos] preview stale-tmp SWEPT removed=" + std::to_string(removed));
  return removed;
}

std::expected<std::string, std::string> photos_ensure_preview(std::int64_t photo_id) {
  auto dir = platform_dirs::app_data_dir();
  if (!dir) {
    // The store read comes first, as it would with a data directory.
    if (auto src = preview_source(photo_id); !src) return std::unexpected(src.error().message());
    return std::unexpected(no_app_dir());
  }
  return ensure_preview(photo_id, *dir);
}

namespace {

// One plain path segment: not empty, not "." or "..", no separator or colon, and
// no NUL or other control character (C0, DEL, C1, line and paragraph separators).
bool is_plain_segment(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || !text::validate_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = text::next_char(name, i);
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 ||
        c == 0x2029)
      return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> migration_write_blob(const std::string& name, const std::string& base64_text,
                                                             const fs::path& app_data_dir) {
  if (!is_plain_segment(name)) return std::unexpected("invalid filename: " + name);
  const fs::path folder = app_data_dir / "blobs" / "migrated-photos";
  if (!platform_dirs::create_private_dirs(folder))
    return std::unexpected("mkdir " + folder.string() + ": " + os_io::os_error_text(errno));
  auto bytes = base64::decode(base64_text);
  if (!bytes) return std::unexpected("b64 decode: " + bytes.error());
  const fs::path file = folder / name;
  // Through a temporary sibling: a link planted at the target is replaced, not followed.
  if (auto wr = atomic_write(file, *bytes, WriteOptions{.secret = true}); !wr)
    return std::unexpected("write " + file.string() + ": " + os_io::os_error_text(wr.error()));
  return path_text(file);
}

std::expected<std::string, std::string> photos_migration_write_blob(const std::string& filename,
                                                                    const std::string& base64_text) {
  if (!is_plain_segment(filename)) return std::unexpected("invalid filename: " + filename);
  auto dir = platform_dirs::app_data_dir();
  if (!dir) return std::unexpected(no_app_dir());
  return migration_write_blob(filename, base64_text, *dir);
}

}  // namespace halm::photos
