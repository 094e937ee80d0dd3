// Shared set-up of the packs tests: the private profile of the test binary, a
// fresh sealed packs store per test, and small builders for requests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/hostlog.h"
#include "storage/packs_internal.h"
#include "storage/pack_doors.h"
#include "storage/pack_gc.h"
#include "storage/pack_reads.h"
#include "storage/packs_seal.h"
#include "support/files.h"
#include "support/private_profile.h"

namespace halm::packs_test {

namespace fs = std::filesystem;
using namespace halm::storage;

using halm::testing::read_file;
using halm::testing::TempDir;

// The process's own profile (see support/private_profile.h).
inline const fs::path& profile_root() { return halm::test::private_profile(); }

// Host-log lines written while the capture is alive.
class LogCapture {
 public:
  LogCapture() : path_(profile_root() / "halm.log") { start_ = fs::exists(path_) ? fs::file_size(path_) : 0; }
  std::vector<std::string> lines() const {
    std::string all = read_file(path_);
    std::vector<std::string> out;
    std::istringstream in(all.substr(std::min<std::size_t>(start_, all.size())));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Lines containing `needle`.
  std::vector<std::string> with(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  fs::path path_;
  std::uintmax_t start_;
};

struct Store {
  TempDir dir;
  PacksHandle h;

  Store() : h(open()) {}
  fs::path file() const { return dir.path() / "packs.sqlite3"; }

  PacksHandle open() {
    (void)profile_root();
    auto r = open_packs_store(dir.path() / "packs.sqlite3");
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }

  // One read of the store, as with_packs would run it.
  template <class F>
  auto read(F f) {
    ReadScope scope(*h.hooks);
    return f(h.conn);
  }
  std::int64_t i64(const char* sql_text) {
    return read([&](sql::Db& db) { return db.query_i64(sql_text).value().value_or(-999); });
  }
  std::string text(const char* sql_text, std::string_view arg) {
    return read([&](sql::Db& db) { return db.query_text(sql_text, arg).value().value_or("<none>"); });
  }

  // Runs raw SQL in a door transaction over `ws` (test set-up only).
  void raw(const std::vector<std::string>& ws, const char* sql_text, bool purge = false) {
    TxnFrame frame(FrameSpec::list(ws, purge));
    auto tx = PacksTxn::begin(h, frame);
    ASSERT_TRUE(tx) << tx.error().message();
    auto r = tx->execute(sql_text);
    ASSERT_TRUE(r) << r.error().message();
    auto c = tx->commit();
    ASSERT_TRUE(c) << c.error().message();
  }
};

inline WorkspaceRow ws_row(std::string ws, std::string item_order = "[]") {
  WorkspaceRow r;
  r.ws_id = std::move(ws);
  r.title = "T";
  r.canvas_type = "board";
  r.item_order = std::move(item_order);
  r.context_files = "[]";
  r.files = "[]";
  return r;
}

// Creates the workspace record (revision 1 on a fresh key).
inline std::int64_t make_ws(Store& s, const std::string& ws, std::optional<std::int64_t> expected = std::nullopt) {
  PackEnvelopeRequest req;
  req.ws_id = ws;
  req.record = PackEnvelopeRecord{ws_row(ws), expected};
  auto r = envelope_in_tx(s.h, req);
  EXPECT_TRUE(r && r->kind == PackEnvelopeOutcome::Kind::Applied) << (r ? envelope_outcome_json(*r) : r.error().message());
  return r && !r->records.empty() ? r->records[0].revision : -1;
}

inline PackCommitRequest req(std::string ws, std::string pack, ModeKind mode, std::int64_t expected,
                             std::optional<std::string> content) {
  PackCommitRequest r;
  r.ws_id = std::move(ws);
  r.pack_id = std::move(pack);
  r.mode = CommitMode(mode, expected);
  r.content = std::move(content);
  r.next_seq = 0;
  return r;
}

// A commit's answer laid flat for tables of cases: which alternative it is,
// the revision it names (generation, committed or current), the refusal and
// the snapshot where it has them, and the answer's JSON for messages.
struct CommitSeen {
  enum class Kind { Applied, AlreadyApplied, Superseded, Conflict, Refused };
  Kind kind = Kind::Refused;
  std::optional<std::int64_t> rev;
  std::optional<PackRefusal> reason;
  std::optional<PackSnapshot> snapshot;
  std::string json;
};

inline CommitSeen seen(const PackCommitOutcome& o) {
  using K = CommitSeen::Kind;
  CommitSeen v;
  v.json = commit_outcome_json(o);
  if (auto* a = std::get_if<CommitApplied>(&o)) v = {K::Applied, a->generation, {}, a->snapshot, v.json};
  if (auto* a = std::get_if<CommitAlreadyApplied>(&o)) v = {K::AlreadyApplied, a->committed_rev, {}, a->snapshot, v.json};
  if (auto* a = std::get_if<CommitSuperseded>(&o)) v = {K::Superseded, a->current_rev, {}, a->snapshot, v.json};
  if (auto* a = std::get_if<CommitConflict>(&o)) v = {K::Conflict, a->current_rev, {}, a->snapshot, v.json};
  if (auto* a = std::get_if<CommitRefused>(&o)) v = {K::Refused, {}, a->reason, a->snapshot, v.json};
  return v;
}

inline CommitSeen commit(Store& s, const PackCommitRequest& r) {
  auto o = pack_commit(s.h, r);
  if (!o) throw std::runtime_error(o.error().message());
  return seen(*o);
}

// Creates a live pack and answers its revision.
inline std::int64_t make_pack(Store& s, const std::string& ws, const std::string& pack, std::string content = "{}") {
  auto o = commit(s, req(ws, pack, ModeKind::CreateAbsent, 0, content));
  EXPECT_EQ(o.kind, CommitSeen::Kind::Applied) << o.json;
  return o.rev.value_or(-1);
}

inline PackLeaseAcquireOutcome acquire(Store& s, std::string ws, std::string pack, std::string run, std::int64_t now,
                                       std::int64_t ttl = 1000) {
  PackLeaseAcquireRequest r{std::move(ws), std::move(pack), std::move(run), "inst", ttl, now};
  auto o = lease_acquire(s.h, r);
  if (!o) throw std::runtime_error(o.error().message());
  return *o;
}

}  // namespace halm::packs_test
