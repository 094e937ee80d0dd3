/*
 * Frees disk space of the packs store in two stages, both run by packs_gc_cycle. gc_blob_cycle
 * moves unreferenced media files into a .gc subfolder under a time-stamped name; a later cycle
 * deletes them once the stamp is old enough, or moves them back if a reference has turned up.
 * References are found by searching database rows and holder files for the hash in the file name.
 * packs_reclaim then returns free database pages to the filesystem in bounded passes. Both stages
 * return counts, which are logged and can be written as JSON.
 */
#include "storage/pack_gc.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>

#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "common/os_io.h"
#include "common/text.h"
#include "storage/pack_reads.h"

namespace halm::storage {

namespace fs = std::filesystem;

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

struct Entry {
  std::string name;
  fs::path path;
};

enum class ListStatus { Ok, Missing };

// Lists a folder; a missing folder is reported as such, every other failure
// (opening it or reading an entry) as its error text.
std::expected<std::pair<ListStatus, std::vector<Entry>>, std::string> list_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::pair{ListStatus::Missing, std::vector<Entry>{}};
    return std::unexpected(ec.message());
  }
  std::vector<Entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    out.push_back({it->path().filename().string(), it->path()});
  }
  // On an error increment(ec) makes the iterator equal to the end iterator, so the loop exits and
  // this check is what catches the failure.
  if (ec) return std::unexpected(ec.message());
  return std::pair{ListStatus::Ok, std::move(out)};
}

bool lstat_of(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

// A time before 1970 becomes the largest value, which age_of treats as lying in the future, so the
// file gets age 0 and counts as new.
std::uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000u;
}

// Clamps at 0 because unsigned subtraction would wrap: now 100 and then 250 must not give a huge
// age that passes the grace checks.
std::uint64_t age_of(std::uint64_t now, std::uint64_t then) { return then > now ? 0 : now - then; }

// Follows links, unlike regular_not_link, so a holder reached through a link is still scanned.
bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool regular_not_link(const fs::path& p) {
  struct stat st {};
  return lstat_of(p, st) && S_ISREG(st.st_mode);
}

std::expected<std::string, std::string> read_whole(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto bytes = os_io::read_fd(fd);
  ::close(fd);
  if (!bytes) return std::unexpected(std::string(std::strerror(bytes.error())));
  return std::move(*bytes);
}

bool is_root_holder(std::string_view n) {
  if (n.starts_with("halm-trash-") && n.size() >= 16 && n.ends_with(".json")) return true;
  if (n.starts_with("halm-book-") && n.size() >= 15 && n.ends_with(".json")) return true;
  return false;
}

}  // namespace

// The length is 6 for the prefix, 64 lowercase hex digits and 4 for the suffix, 74 in all. The
// substr(6, 64) calls elsewhere rely on this check having passed.
bool is_blob_name(std::string_view name) {
  if (name.size() != 74 || !name.starts_with("media-") || !name.ends_with(".bin")) return false;
  for (char c : name.substr(6, 64))
    if (!is_lower_hex(c)) return false;
  return true;
}

// Splits at the first dash, so 1700-media-H.bin, with H for the 64 digits, gives stamp 1700 and H.
// One leading plus sign is accepted; any other non-digit, an empty stamp or a bad blob name gives
// nullopt, and the cycle counts such a file as foreign.
std::optional<std::pair<std::uint64_t, std::string>> parse_grave_name(std::string_view name) {
  auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view stamp = name.substr(0, dash);
  std::string_view blob = name.substr(dash + 1);
  if (stamp.starts_with('+')) stamp.remove_prefix(1);
  if (stamp.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : stamp) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so that v cannot wrap: at v = 1844674407370955161 a digit 5 still
    // fits, while a 6 is rejected.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (!is_blob_name(blob)) return std::nullopt;
  return std::pair{v, std::string(blob.substr(6, 64))};
}

namespace {
MediaBlobDirSource& blob_dir_source() {
  static MediaBlobDirSource source = nullptr;
  return source;
}
}  // namespace

void register_media_blob_dir(MediaBlobDirSource source) { blob_dir_source() = source; }

// Gives nullopt until a source is registered; packs_gc_cycle answers a missing folder with an
// error.
std::optional<fs::path> media_blob_dir() {
  if (MediaBlobDirSource source = blob_dir_source()) return source();
  return std::nullopt;
}

// Adds the candidates found in text to referenced and keeps what earlier calls put there. A match
// counts whatever stands around it, so no format has to be parsed.
void scan_blob_references(std::string_view text, const std::set<std::string>& candidates,
                          std::set<std::string>& referenced) {
  if (text.empty() || candidates.empty()) return;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_lower_hex(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && is_lower_hex(text[i])) ++i;
    std::size_t len = i - start;
    if (len < 64) continue;
    // A hash may sit inside a longer hex run, so each 64-character window is tried: a run of 66
    // gives 3 windows.
    for (std::size_t w = start; w + 64 <= i; ++w) {
      std::string window(text.substr(w, 64));
      if (candidates.count(window)) referenced.insert(std::move(window));
    }
  }
}

// The order of phases matters: list blobs and graves, gather references, and only then restore,
// unlink and mark. Each abort comes before the first file change, because a half-read set of
// references would make blobs in use look unreferenced.
BlobCycleReport gc_blob_cycle(sql::Db& db, const fs::path& data_root, const fs::path& blob_dir, const GcSettings& s,
                              std::uint64_t now_ms) {
  BlobCycleReport rep;
  auto abort_with = [](BlobCycleReport r, std::string why) {
    r.aborted = std::move(why);
    return r;
  };

  struct Live {
    fs::path path;
    std::uint64_t mtime;
  };
  struct Grave {
    std::string hash;
    fs::path path;
    std::uint64_t stamp;
  };
  std::map<std::string, Live> live;  // ascending hash order
  std::vector<Grave> graves;
  std::uint64_t foreign = 0;

  auto blobs = list_dir(blob_dir);
  if (!blobs) return abort_with({}, "blob dir listing: " + blobs.error());
  for (const auto& e : blobs->second) {
    if (e.name == ".gc") continue;
    struct stat st {};
    // lstat does not follow links, so a link with a blob's name counts as foreign, and foreign
    // entries are neither moved nor deleted.
    if (is_blob_name(e.name) && lstat_of(e.path, st) && S_ISREG(st.st_mode)) {
      live[e.name.substr(6, 64)] = Live{e.path, mtime_ms(st)};
    } else {
      ++foreign;
    }
  }
  const fs::path grave_dir = blob_dir / ".gc";
  auto gl = list_dir(grave_dir);
  if (!gl) return abort_with({}, "graveyard listing: " + gl.error());
  for (const auto& e : gl->second) {
    if (auto g = parse_grave_name(e.name)) graves.push_back({g->second, e.path, g->first});
    else ++foreign;
  }
  // Oldest first, so the unlink limit is spent on the graves that have waited longest.
  std::sort(graves.begin(), graves.end(), [](const Grave& a, const Grave& b) {
    if (a.stamp != b.stamp) return a.stamp < b.stamp;
    return a.hash < b.hash;
  });
  rep.live = live.size();
  rep.graves = graves.size();
  rep.foreign = foreign;
  if (live.empty() && graves.empty()) return rep;

  std::set<std::string> candidates;
  for (const auto& [h, _] : live) candidates.insert(h);
  for (const auto& g : graves) candidates.insert(g.hash);

  std::vector<fs::path> holders;
  auto root = list_dir(data_root);
  // A missing root aborts, though the holder folders below may be absent: an empty holder list
  // from a wrong root would make held blobs look unreferenced.
  if (!root || root->first == ListStatus::Missing)
    return abort_with(rep, "root listing: " + (root ? std::string(std::strerror(ENOENT)) : root.error()));
  for (const auto& e : root->second)
    if (is_root_holder(e.name)) holders.push_back(e.path);
  for (const char* folder : {"pre-p2", "intent-journal", "gc-orphans"}) {
    auto l = list_dir(data_root / folder);
    if (!l) return abort_with(rep, std::string(folder) + "/ listing: " + l.error());
    for (const auto& e : l->second)
      if (regular_file(e.path)) holders.push_back(e.path);
  }
  std::sort(holders.begin(), holders.end());
  rep.holders = holders.size();

  std::set<std::string> referenced;
  auto scanned = [&]() -> StorageResult<void> {
    {
      // There is no filter on deleted, so the content of a tombstoned pack still keeps its blobs.
      auto st = HALM_TRY(db.prepare("SELECT content FROM packs"));
      while (HALM_TRY(st.step())) scan_blob_references(HALM_TRY(st.col_text(0)), candidates, referenced);
    }
    auto st = HALM_TRY(db.prepare("SELECT item_order, context_files, files FROM workspaces"));
    while (HALM_TRY(st.step()))
      for (int c = 0; c < 3; ++c) scan_blob_references(HALM_TRY(st.col_text(c)), candidates, referenced);
    return {};
  }();
  if (!scanned) return abort_with(rep, "packs rows: " + scanned.error().message());
  for (const auto& hp : holders) {
    auto bytes = read_whole(hp);
    // References inside an unreadable holder are unknown, so nothing may be collected in this
    // cycle.
    if (!bytes) return abort_with(rep, "holder " + hp.filename().string() + ": " + bytes.error());
    scan_blob_references(text::lossy_utf8(*bytes), candidates, referenced);
  }
  rep.referenced = referenced.size();

  std::error_code ec;
  for (const auto& g : graves) {
    if (!referenced.count(g.hash)) continue;
    fs::path live_path = blob_dir / ("media-" + g.hash + ".bin");
    // Looks at the disk, not the live map, since one hash can have several graves: the oldest is
    // moved back, and the next one then finds the live file and is removed.
    if (regular_not_link(live_path)) {
      fs::remove(g.path, ec);
      ++rep.resurrected;
    } else {
      fs::rename(g.path, live_path, ec);
      if (!ec) ++rep.resurrected;
    }
  }

  for (const auto& g : graves) {
    if (rep.unlinked >= s.max_unlinks) {
      rep.partial = true;
      break;
    }
    if (referenced.count(g.hash)) continue;
    if (age_of(now_ms, g.stamp) < s.grave_retention_ms) continue;
    struct stat st {};
    std::uint64_t size = lstat_of(g.path, st) ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (::unlink(g.path.c_str()) == 0) {
      ++rep.unlinked;
      rep.bytes_freed += size;
    }
  }

  // Blobs marked here are not in graves, which was filled earlier, so none is marked and deleted
  // in the same cycle.
  for (const auto& [hash, blob] : live) {
    if (rep.marked >= s.max_marks) {
      rep.partial = true;
      break;
    }
    if (referenced.count(hash)) continue;
    // With a grace of 1000 and now at 5000, a file from 4500 has age 500 and stays, even though it
    // is unreferenced.
    if (age_of(now_ms, blob.mtime) < s.mark_grace_ms) continue;
    if (!platform_dirs::create_private_dirs(grave_dir)) break;
    // The new name must keep the form parse_grave_name reads; now_ms is the stamp from which
    // retention counts. After a failed rename the blob is not counted as marked.
    fs::rename(blob.path, grave_dir / fmt::format("{}-media-{}.bin", now_ms, hash), ec);
    if (!ec) ++rep.marked;
  }
  return rep;
}

// The first row of database_list is the main database and column 2 its file path. An in-memory
// database has an empty path and gives nullopt, which file_size_or_zero turns into 0.
std::optional<fs::path> packs_db_path(sql::Db& db) {
  auto st = db.prepare("PRAGMA database_list");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto file = st->col_text(2);
  if (!file || file->empty()) return std::nullopt;
  return fs::path(*file);
}

StorageResult<std::int64_t> read_auto_vacuum(sql::Db& db) {
  auto v = HALM_TRY(db.query_i64("PRAGMA auto_vacuum"));
  return v.value_or(0);
}

StorageResult<std::int64_t> read_freelist_count(sql::Db& db) {
  auto v = HALM_TRY(db.query_i64("PRAGMA freelist_count"));
  return v.value_or(0);
}

StorageResult<std::pair<std::int64_t, std::int64_t>> incremental_vacuum(sql::Db& db, std::int64_t pages) {
  std::int64_t before = HALM_TRY(read_freelist_count(db));
  if (before > 0) {
    // The page count is a number of ours, never outside text.
    auto st = HALM_TRY(db.prepare(fmt::format("PRAGMA incremental_vacuum({})", pages)));
    while (HALM_TRY(st.step())) {
    }
  }
  std::int64_t after = HALM_TRY(read_freelist_count(db));
  return std::pair{before, after};
}

namespace {

std::uint64_t file_size_or_zero(const std::optional<fs::path>& p) {
  if (!p) return 0;
  std::error_code ec;
  auto n = fs::file_size(*p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

// Each pass borrows the handle again instead of holding it for the whole loop. With 2500 free
// pages and 1000 per pass, the freelist goes 1500, 500, 0 in 3 passes, if max_vacuum_passes allows
// that many.
StorageResult<ReclaimReport> packs_reclaim(StorePool& pool, const GcSettings& s) {
  struct Probe {
    std::int64_t auto_vacuum, freelist;
    std::optional<fs::path> path;
  };
  auto probe = HALM_TRY(pool.with_packs([](sql::Db& db) -> StorageResult<Probe> {
    std::int64_t av = HALM_TRY(read_auto_vacuum(db));
    std::int64_t fl = HALM_TRY(read_freelist_count(db));
    return Probe{av, fl, packs_db_path(db)};
  }));
  ReclaimReport r;
  r.auto_vacuum = probe.auto_vacuum;
  r.freelist_before = probe.freelist;
  r.file_bytes_before = file_size_or_zero(probe.path);
  // With auto_vacuum off, incremental_vacuum releases nothing, so the passes are skipped and the
  // report repeats the starting values.
  if (probe.auto_vacuum == 0) {
    hostlog::line(fmt::format(
        "[halm:gc] packs reclaim=noop reason=auto_vacuum_off freelist={} — this profile predates #952's PRAGMA "
        "reorder; pages are on the freelist and will never return to the filesystem",
        probe.freelist));
    r.freelist_after = probe.freelist;
    r.file_bytes_after = r.file_bytes_before;
    return r;
  }
  std::int64_t current = probe.freelist;
  while (r.passes < s.max_vacuum_passes) {
    if (current == 0) break;
    auto [before, after] = HALM_TRY(
        pool.with_packs([&](sql::Db& db) { return incremental_vacuum(db, s.vacuum_pages_per_pass); }));
    if (before - after > 0) r.pages_vacuumed += before - after;
    ++r.passes;
    current = after;
    // A pass that did not shrink the freelist ends the loop, but it still counts in passes.
    if (after >= before) break;
  }
  (void)packs_checkpoint(pool);
  r.freelist_after = current;
  // Measured after the checkpoint because in WAL mode the main file shrinks only when the log is
  // applied to it. A failed checkpoint is ignored and shows up just as an unchanged size.
  r.file_bytes_after = file_size_or_zero(probe.path);
  return r;
}

// An aborted blob cycle is logged and reclaim still runs, since freeing pages does not depend on
// the blobs. An error from the pool or from reclaim ends the call without a report, even if blob
// files have already been moved or deleted.
std::expected<GcCycleReport, std::string> packs_gc_cycle(StorePool& pool, const std::optional<fs::path>& data_root,
                                                         const std::optional<fs::path>& blob_dir, std::uint64_t now_ms) {
  if (!data_root)
    return std::unexpected(
        StorageError::internal("HOME unavailable — cannot locate the app data root").message());
  if (!blob_dir) return std::unexpected(std::string("HOME unavailable — cannot locate the blob dir"));
  GcSettings s;
  // gc_blob_cycle puts its own failures in aborted, so an error in cycle comes from with_packs
  // itself.
  auto cycle = pool.with_packs([&](sql::Db& db) -> StorageResult<BlobCycleReport> {
    return gc_blob_cycle(db, *data_root, *blob_dir, s, now_ms);
  });
  if (!cycle) return std::unexpected(cycle.error().message());
  const BlobCycleReport& b = *cycle;
  if (b.aborted) {
    hostlog::line(fmt::format("[halm:gc] packs blob cycle ABORTED reason={} — nothing marked, nothing unlinked",
                              *b.aborted));
  } else {
    hostlog::line(fmt::format(
        "[halm:gc] packs blobs live={} graves={} referenced={} holders={} resurrected={} unlinked={} "
        "bytes_freed={} marked={} foreign={} partial={}",
        b.live, b.graves, b.referenced, b.holders, b.resurrected, b.unlinked, b.bytes_freed, b.marked, b.foreign,
        b.partial));
  }
  auto rec = packs_reclaim(pool, s);
  if (!rec) return std::unexpected(rec.error().message());
  const ReclaimReport& r = *rec;
  hostlog::line(fmt::format("[halm:gc] packs reclaim auto_vacuum={} freelist={}→{} pages={} passes={} file_bytes={}→{}",
                            r.auto_vacuum, r.freelist_before, r.freelist_after, r.pages_vacuumed, r.passes,
                            r.file_bytes_before, r.file_bytes_after));
  return GcCycleReport{b, r};
}

// The nested scopes end each inner writer before the outer one, and the outer one before out is
// returned.
std::string gc_cycle_json(const GcCycleReport& report) {
  const BlobCycleReport& b = report.blobs;
  const ReclaimReport& r = report.reclaim;
  std::string out;
  {
    wire::ObjectWriter o(out);
    {
      auto bo = o.object("blobs");
      bo.field("live", b.live)
          .field("graves", b.graves)
          .field("foreign", b.foreign)
          .field("referenced", b.referenced)
          .field("holders", b.holders)
          .field("resurrected", b.resurrected)
          .field("unlinked", b.unlinked)
          .field("bytes_freed", b.bytes_freed)
          .field("marked", b.marked)
          .field("partial", b.partial)
          .field("aborted", b.aborted);
    }
    {
      auto ro = o.object("reclaim");
      ro.field("auto_vacuum", r.auto_vacuum)
          .field("freelist_before", r.freelist_before)
          .field("freelist_after", r.freelist_after)
          .field("pages_vacuumed", r.pages_vacuumed)
          .field("file_bytes_before", r.file_bytes_before)
          .field("file_bytes_after", r.file_bytes_after)
          .field("passes", r.passes);
    }
  }
  return out;
}

}  // namespace halm::storage
