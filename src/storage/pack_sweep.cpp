/*
 * Removes pack rows whose workspace no longer has a row in the workspaces table, after saving them
 * to a JSON file. A first read names the orphan workspaces; a transaction then lists them again
 * and goes on only if both lists agree. Inside it the rows are read, parked on disk, their ledger
 * purged, the rows deleted and the whole committed. That order matters: a deletion is committed
 * only once its rows have been written and synced.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "storage/packs_internal.h"
#include "storage/pack_gc.h"

namespace halm::storage {

namespace fs = std::filesystem;

namespace {

StorageError io_error(int err) { return StorageError::io(std::strerror(err)); }

// Writes all of `bytes` to a file created exclusively; false with errno set.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the bytes: if 4 of 10 are taken, the view shrinks to the last
    // 6 and the loop goes on.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::fsync(fd) == 0;
}

}  // namespace

// The sorted, distinct order is part of the contract, because the sweep compares two of these
// lists with a plain vector comparison.
StorageResult<std::vector<std::string>> list_orphan_workspaces(sql::Db& db) {
  auto st = HALM_TRY(db.prepare(
      "SELECT DISTINCT ws_id FROM packs WHERE ws_id NOT IN (SELECT ws_id FROM workspaces) ORDER BY ws_id"));
  return collect_rows<std::string>(st, [](const sql::Stmt& s) { return s.col_text(0); });
}

StorageResult<std::string> park_orphan_rows(const fs::path& data_root, std::uint64_t now_ms,
                                            const std::vector<PackRow>& rows) {
  const fs::path dir = data_root / "gc-orphans";
  if (!platform_dirs::create_private_dirs(dir)) return std::unexpected(io_error(errno));
  const std::string bytes = pack_rows_pretty(rows);
  // The file is the only copy of the rows once the sweep commits, so an
  // earlier file of the same millisecond is never replaced: the new one takes
  // the next free suffix instead.
  for (unsigned n = 0; n < 10000; ++n) {
    // With now_ms 1700 the names tried are gc-orphans-1700.json, gc-orphans-1700-1.json and so on
    // up to suffix 9999.
    std::string name = n == 0 ? fmt::format("gc-orphans-{}.json", now_ms) : fmt::format("gc-orphans-{}-{}.json", now_ms, n);
    fs::path path = dir / name;
    // O_EXCL joins the existence check and the creation in one step, so two sweeps cannot both
    // take one name. Mode 0600 keeps the contents to the owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(io_error(errno));
    }
    if (!write_all(fd, bytes)) {
      // Saved first, since close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(io_error(err));
    }
    // Close can still report a failed write, so the file is not counted as parked until it
    // succeeds.
    if (::close(fd) != 0) {
      int err = errno;
      ::unlink(path.c_str());
      return std::unexpected(io_error(err));
    }
    // Syncs the directory so that the new name, too, survives a crash. This is best effort: a
    // failure here does not fail the sweep.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
    return name;
  }
  return std::unexpected(StorageError::io("no free parking file name in " + hostlog::elide_path(dir)));
}

StorageResult<SweepReport> sweep_orphan_rows_in_tx(PacksHandle& h, std::vector<std::string> named,
                                                   const fs::path& data_root, std::uint64_t now_ms) {
  TxnFrame frame(FrameSpec::list(named, true));
  auto tx = HALM_TRY(PacksTxn::begin(h, frame));
  HALM_TRY_VOID(tx.check_open());
  auto now = HALM_TRY(list_orphan_workspaces(tx.conn()));
  // If named is a,b and a workspace c was orphaned since, the lists differ and the transaction is
  // rolled back with an empty report.
  if (now != named) {
    hostlog::line(fmt::format(
        "[halm:gc] packs orphan set moved between the sweep's phases (named={} now={}) — nothing swept; the next "
        "sweep re-decides",
        fmt::join(named, ","), fmt::join(now, ",")));
    HALM_TRY_VOID(tx.rollback());
    return SweepReport{};
  }
  std::vector<PackRow> rows;
  {
    // The condition is the same as in the DELETE below, and both run in one transaction, so the
    // parked rows are the deleted rows.
    static const std::string kOrphanRows =
        "SELECT " + pack_row_columns().select_list() + " FROM packs WHERE ws_id NOT IN (SELECT ws_id FROM workspaces)";
    auto st = HALM_TRY(tx.prepare(kOrphanRows));
    rows = HALM_TRY(collect_rows(st, pack_row_columns()));
  }
  std::uint64_t bytes = 0;
  for (const auto& r : rows) bytes += r.content.size();
  // Must precede the purge and the delete: a failure here returns before either has run. A failure
  // in a later step leaves the file on disk.
  std::string parked = HALM_TRY(park_orphan_rows(data_root, now_ms, rows));
  std::int64_t purged = HALM_TRY(purge_orphan_ledger(tx));
  if (purged > 0) hostlog::line(fmt::format("[halm:gc] packs orphan ledger purged rows={} (floors raised first)", purged));
  std::int64_t deleted = HALM_TRY(tx.execute("DELETE FROM packs WHERE ws_id NOT IN (SELECT ws_id FROM workspaces)"));
  HALM_TRY_VOID(tx.commit());
  SweepReport rep;
  rep.workspaces = std::move(named);
  rep.parked = std::move(parked);
  rep.orphan_rows = static_cast<std::uint64_t>(deleted);
  rep.bytes = bytes;
  return rep;
}

StorageResult<SweepReport> sweep_orphan_rows(PacksHandle& h, const fs::path& data_root, std::uint64_t now_ms) {
  std::vector<std::string> first;
  {
    ReadScope scope(*h.hooks);
    first = HALM_TRY(list_orphan_workspaces(h.conn));
  }
  // With no orphans, neither a transaction nor a file is started.
  if (first.empty()) return SweepReport{};
  return sweep_orphan_rows_in_tx(h, std::move(first), data_root, now_ms);
}

std::expected<SweepReport, std::string> packs_sweep(StorePool& pool, const std::optional<fs::path>& data_root,
                                                   std::uint64_t now_ms) {
  if (!data_root)
    return std::unexpected(
        StorageError::internal("HOME unavailable — cannot locate the app data root").message());
  auto rep = pool.with_packs_handle(
      [&](PacksHandle& h) -> StorageResult<SweepReport> { return sweep_orphan_rows(h, *data_root, now_ms); });
  if (!rep) return std::unexpected(rep.error().message());
  // A sweep that deleted nothing, including one that found the set moved, logs no summary.
  if (rep->orphan_rows != 0)
    hostlog::line(fmt::format("[halm:gc] packs orphan_rows_swept={} workspaces={} bytes={} parked={}",
                              rep->orphan_rows, fmt::join(rep->workspaces, ","), rep->bytes,
                              rep->parked.value_or("none")));
  return std::move(*rep);
}

// The inner scopes end each writer before its text is relied on: the array before the next field,
// the object before out is returned.
std::string sweep_report_json(const SweepReport& r) {
  std::string out;
  {
    wire::ObjectWriter o(out);
    o.field("orphan_rows", r.orphan_rows);
    {
      auto a = o.array("workspaces");
      a.items(r.workspaces);
    }
    o.field("bytes", r.bytes).field("parked", r.parked);
  }
  return out;
}

}  // namespace halm::storage
