// commit_in_tx through the pack_commit door: one table of cases, each on a
// fresh store.
#include <functional>

#include "packs_test_util.h"
#include "storage/effect_id.h"

namespace halm::packs_test {
namespace {

using K = CommitSeen::Kind;
using R = PackRefusal;
// The top of the signed 64-bit range, used as an expected revision. The SQL strings in the table
// spell the same value out as 9223372036854775807.
constexpr std::int64_t kMax = INT64_MAX;

// One row of the table below. The first two callables run in order against the row's own store:
// setup builds the state, then request builds the commit. The remaining fields say what the answer
// must look like.
struct Case {
  const char* name;
  std::function<void(Store&)> setup;
  std::function<PackCommitRequest()> request;
  K kind;
  // Left empty when the expected kind is not Refused, and the loop then skips the comparison.
  std::optional<R> reason;         // refused
  // Refused rows leave this empty and skip the check. Otherwise it is the revision the answer
  // carries: a stale update against revision 1 expects 1, the current one, and a successful update
  // expects 2.
  std::optional<std::int64_t> rev;  // generation / committed / current
  bool snapshot;                    // whether the answer carries one
  // Runs last, after the general checks, for expectations that belong to one row. It gets the
  // store too, so it can query tables that the answer does not expose.
  std::function<void(Store&, const CommitSeen&)> more = nullptr;
};

// The workspace has to come first, because creating a pack without a workspace record is refused
// with WorkspaceGone. The text body-1 differs from the default of upd, so a test can tell an old
// body from a new one.
void live(Store& s) {
  make_ws(s, "w");
  make_pack(s, "w", "p", "body-1");  // revision 1
}
// The tombstone is itself a commit and moves the pack from revision 1 to 2. Requests against this
// state therefore pass 2 as the expected revision when they mean to get past the revision check.
void tomb(Store& s) {
  live(s);
  auto o = commit(s, req("w", "p", ModeKind::Tombstone, 1, std::nullopt));  // revision 2
  // A failed ASSERT returns from this helper only, not from the test that called it. The table
  // loop looks for the fatal failure itself after setup.
  ASSERT_EQ(o.kind, K::Applied);
}
// The workspace exists but holds no pack, so a refusal here is about the missing pack and not
// about the workspace.
void ws_only(Store& s) { make_ws(s, "w"); }
void nothing(Store&) {}

// rev is the revision the caller believes is stored. Passing 0 against a live pack at revision 1
// gives a conflict.
PackCommitRequest upd(std::int64_t rev, std::string content = "body-2") {
  return req("w", "p", ModeKind::Update, rev, std::move(content));
}
PackCommitRequest create(std::string content = "c") { return req("w", "p", ModeKind::CreateAbsent, 0, std::move(content)); }
// This and the with_ helpers take the request by value and return it, so they nest:
// with_seq(with_effect(upd(0), 3), 99) builds one request carrying both an effect and a sequence
// number.
PackCommitRequest claim(PackCommitRequest r, std::string run, std::int64_t token) {
  r.lease = LeaseFence{std::move(run), token};
  return r;
}
// The run is fixed and the operation defaults to op1, so two calls with the same plan number name
// the same effect, whatever content the request carries. The replay and payload mismatch rows
// depend on that.
PackCommitRequest with_effect(PackCommitRequest r, std::int64_t plan, std::string op = "op1") {
  r.effect = PackCommitEffectWire{"run1", std::move(op), plan};
  return r;
}
// sv is the requested schema version and mrv the requested minimum reader version. An empty
// optional asks for no change to the stored value, while writer is the version that gets compared
// with the reader floors.
PackCommitRequest with_schema(PackCommitRequest r, std::optional<std::int64_t> sv, std::optional<std::int64_t> mrv,
                              std::int64_t writer) {
  r.schema_delta = {sv, mrv};
  r.writer_version = writer;
  return r;
}
// next is a lower bound for the new save_seq, not the value itself. The stored value plus one wins
// when it is larger: stored 10 with next 4 gives 11, and stored 10 with next 20 gives 20.
PackCommitRequest with_seq(PackCommitRequest r, std::int64_t next) {
  r.next_seq = next;
  return r;
}
// Another run holds p, acquired at t=100 for 10 ms (long expired by any clock).
void held_by_other(Store& s) {
  // The lease ends at 110, yet commits without a claim are still refused with LeaseHeld. For a
  // commit, expiry alone does not free the pack; the release rows below show what does.
  live(s);
  ASSERT_EQ(acquire(s, "w", "p", "other", 100, 10).kind, PackLeaseAcquireOutcome::Kind::Held);
}
// The first acquisition hands out token 1, so a claim of "me" with 1 matches and the same run with
// 7 is stale.
void held_by_me(Store& s) {
  live(s);
  ASSERT_EQ(acquire(s, "w", "p", "me", 100).kind, PackLeaseAcquireOutcome::Kind::Held);  // token 1
}

// The rows cover modes, request values, leases, schema floors, numeric limits, corrupt stored
// values and effects. Where a request breaks two rules, the expected reason also fixes which check
// comes first: revision -1 together with tombstone content must answer InvalidRevision, not
// Invalid.
TEST(PackCommit, CaseTable) {
  const std::vector<Case> cases = {
      // modes against absent, live and tombstoned rows
      {"create on absent", ws_only, [] { return with_seq(create(), 0); }, K::Applied, {}, 1, true,
       [](Store&, const CommitSeen& o) {
         EXPECT_EQ(o.snapshot->save_seq, 1);  // a new row's watermark is at least 1
         EXPECT_EQ(o.snapshot->title, "");
         EXPECT_EQ(o.snapshot->last_effect_id, std::nullopt);
       }},
      {"create without workspace record", nothing, [] { return create(); }, K::Refused, R::WorkspaceGone, {}, false},
      {"create on live", live, [] { return create(); }, K::Refused, R::AlreadyExists, {}, true},
      {"create on tombstone", tomb, [] { return create(); }, K::Refused, R::AlreadyExists, {}, true,
       [](Store&, const CommitSeen& o) { EXPECT_TRUE(o.snapshot->deleted); }},
      {"update on absent", ws_only, [] { return upd(0); }, K::Refused, R::Missing, {}, false},
      {"update on live", live, [] { return upd(1); }, K::Applied, {}, 2, true,
       [](Store&, const CommitSeen& o) { EXPECT_EQ(o.snapshot->content, "body-2"); }},
      {"update with a stale revision", live, [] { return upd(0); }, K::Conflict, {}, 1, true},
      {"update on tombstone", tomb, [] { return upd(2); }, K::Refused, R::Gone, {}, true},
      {"resurrect on live", live, [] { return req("w", "p", ModeKind::Resurrect, 1, "x"); }, K::Refused,
       R::AlreadyExists, {}, true},
      {"resurrect on absent", ws_only, [] { return req("w", "p", ModeKind::Resurrect, 0, "x"); }, K::Refused,
       R::Missing, {}, false},
      {"resurrect on tombstone", tomb, [] { return req("w", "p", ModeKind::Resurrect, 2, "back"); }, K::Applied, {},
       3, true, [](Store&, const CommitSeen& o) { EXPECT_FALSE(o.snapshot->deleted); }},
      {"tombstone on live keeps the body", live, [] { return req("w", "p", ModeKind::Tombstone, 1, std::nullopt); },
       K::Applied, {}, 2, true,
       [](Store&, const CommitSeen& o) {
         // The request carries no content, so the body seen in the next check can only come from
         // the row written by setup. Deleting marks the row and leaves its text in place.
         EXPECT_TRUE(o.snapshot->deleted);
         EXPECT_EQ(o.snapshot->content, "body-1");
       }},
      {"tombstone on tombstone", tomb, [] { return req("w", "p", ModeKind::Tombstone, 2, std::nullopt); },
       K::Refused, R::Gone, {}, true},
      {"tombstone on absent", ws_only, [] { return req("w", "p", ModeKind::Tombstone, 0, std::nullopt); },
       K::Refused, R::Missing, {}, false},
      // request values
      {"tombstone with content", live, [] { return req("w", "p", ModeKind::Tombstone, 1, "x"); }, K::Refused,
       R::Invalid, {}, false},
      {"negative revision beats content check", live,
       [] { return req("w", "p", ModeKind::Tombstone, -1, "x"); }, K::Refused, R::InvalidRevision, {}, false},
      {"update without content", live, [] { return req("w", "p", ModeKind::Update, 1, std::nullopt); }, K::Refused,
       R::Invalid, {}, false},
      {"empty pack id", ws_only, [] { return req("w", "", ModeKind::CreateAbsent, 0, "x"); }, K::Refused,
       R::Invalid, {}, false},
      {"negative writer version", ws_only, [] { return with_schema(create(), {}, {}, -1); }, K::Refused, R::Invalid,
       {}, false},
      {"negative next_seq", ws_only, [] { return with_seq(create(), -1); }, K::Refused, R::InvalidFence, {}, false},
      {"negative plan version", ws_only, [] { return with_effect(create(), -1); }, K::Refused,
       R::InvalidPlanVersion, {}, false},
      {"negative schema floor", ws_only, [] { return with_schema(create(), -1, {}, 0); }, K::Refused,
       R::InvalidSchemaState, {}, false},
      // lease fences
      {"claim on a never-leased pack", live, [] { return claim(upd(1), "me", 1); }, K::Refused, R::LeaseStale, {},
       false},
      {"no claim on another run's expired lease", held_by_other, [] { return upd(1); }, K::Refused, R::LeaseHeld, {},
       false},
      {"claim by the wrong run", held_by_other, [] { return claim(upd(1), "me", 1); }, K::Refused, R::LeaseHeld, {},
       false},
      {"claim with a stale token", held_by_me, [] { return claim(upd(1), "me", 7); }, K::Refused, R::LeaseStale, {},
       false},
      {"claim by the holder", held_by_me, [] { return claim(upd(1), "me", 1); }, K::Applied, {}, 2, true},
      {"holder's claim from another workspace",
       [](Store& s) {
         // The lease row inserted next has the same run and token as the claim, and only its
         // workspace differs. That isolates the workspace mismatch from the wrong-run and
         // stale-token refusals.
         live(s);
         s.raw({"w2"},
               "INSERT INTO pack_leases VALUES ('w2', 'p', 'pack:p', 'me', 'i', 1, 0, 10)");
       },
       [] { return claim(upd(1), "me", 1); }, K::Refused, R::LeaseWorkspaceMismatch, {}, false},
      {"vacated lease with a claim",
       [](Store& s) {
         // Releasing leaves the pack without a holder. The claim still names the token that was
         // valid a moment ago, but it is refused as stale, although no other run has taken the
         // lease.
         held_by_me(s);
         ASSERT_TRUE(lease_release(s.h, {"w", "p", "me", 1}));
       },
       [] { return claim(upd(1), "me", 1); }, K::Refused, R::LeaseStale, {}, false},
      {"vacated lease without a claim",
       [](Store& s) {
         // Same vacated state as the row above, but the request makes no claim. With no holder
         // left, a plain update goes through.
         held_by_me(s);
         ASSERT_TRUE(lease_release(s.h, {"w", "p", "me", 1}));
       },
       [] { return upd(1); }, K::Applied, {}, 2, true},
      // schema floors
      {"writer below the stored reader floor",
       [](Store& s) {
         // The stored reader floor becomes 2. The request then comes from writer 1 and asks for
         // floor 3, so it is already too old for what is stored, before the requested floor
         // matters.
         live(s);
         ASSERT_EQ(commit(s, with_schema(upd(1), 2, 2, 2)).kind, K::Applied);  // rev 2, sv 2, mrv 2
       },
       [] { return with_schema(upd(2), {}, 3, 1); }, K::Refused, R::ReadOnly, {}, true},
      {"writer below the requested reader floor",
       [](Store& s) {
         // Writer 2 satisfies the stored floor of 2 but not the floor of 3 that it asks for. A
         // writer may not raise the floor above its own version.
         live(s);
         ASSERT_EQ(commit(s, with_schema(upd(1), 2, 2, 2)).kind, K::Applied);
       },
       [] { return with_schema(upd(2), {}, 3, 2); }, K::Refused, R::ReadOnly, {}, true},
      {"reader floor raised by a writer at it",
       [](Store& s) {
         // Same stored state and same requested floor as the row above. Writer 3 equals the new
         // floor, which is enough: the comparison refuses only versions below it.
         live(s);
         ASSERT_EQ(commit(s, with_schema(upd(1), 2, 2, 2)).kind, K::Applied);
       },
       [] { return with_schema(upd(2), {}, 3, 3); }, K::Applied, {}, 3, true,
       [](Store&, const CommitSeen& o) {
         EXPECT_EQ(o.snapshot->min_reader_version, 3);
         EXPECT_EQ(o.snapshot->schema_version, 2);  // absent delta keeps the stored floor
       }},
      {"schema floor lowered",
       [](Store& s) {
         // The reader floor stays 0 here so that writer 0 is not stopped as read-only. What
         // remains is the attempt to take the schema version from 2 down to 1.
         live(s);
         ASSERT_EQ(commit(s, with_schema(upd(1), 2, 0, 0)).kind, K::Applied);
       },
       [] { return with_schema(upd(2), 1, {}, 0); }, K::Refused, R::InvalidSchemaState, {}, true},
      // revisions above the floor and at the i64 limit
      {"create above a lineage floor",
       [](Store& s) {
         // There is no pack row, only a floor of 7 for this key. The new row starts at 8 instead
         // of 1, so a revision number at or below the floor is not handed out again.
         ws_only(s);
         s.raw({"w"}, "INSERT INTO lineage_floor VALUES ('w', 'p', 7)");
       },
       [] { return create(); }, K::Applied, {}, 8, true},
      {"update above a lineage floor",
       [](Store& s) {
         // The stored revision is set to 5 to match the request. The next revision comes from the
         // larger of row and floor, plus one: max(5, 9) + 1 = 10.
         live(s);
         s.raw({"w"}, "UPDATE packs SET revision = 5 WHERE pack_id = 'p'");
         s.raw({"w"}, "INSERT INTO lineage_floor VALUES ('w', 'p', 9)");
       },
       [] { return upd(5); }, K::Applied, {}, 10, true},
      {"stored revision at the limit",
       [](Store& s) {
         // The expected revision equals the stored one, so there is no conflict. The refusal comes
         // from having no next revision to give, and the existing row is still returned as the
         // snapshot.
         live(s);
         s.raw({"w"}, "UPDATE packs SET revision = 9223372036854775807 WHERE pack_id = 'p'");
       },
       [] { return upd(kMax); }, K::Refused, R::RevisionExhausted, {}, true},
      {"lineage floor at the limit",
       [](Store& s) {
         // The same limit reached through the floor alone. No pack row exists, so unlike the row
         // above the answer has no snapshot.
         ws_only(s);
         s.raw({"w"}, "INSERT INTO lineage_floor VALUES ('w', 'p', 9223372036854775807)");
       },
       [] { return create(); }, K::Refused, R::RevisionExhausted, {}, false},
      {"stored save_seq at the limit",
       [](Store& s) {
         // The revision could still grow, but save_seq has to rise on each applied update and has
         // no room left. This counter has its own refusal reason.
         live(s);
         s.raw({"w"}, "UPDATE packs SET save_seq = 9223372036854775807 WHERE pack_id = 'p'");
       },
       [] { return upd(1); }, K::Refused, R::JournalFenceExhausted, {}, true},
      {"save_seq: stored + 1 over a lower next_seq",
       [](Store& s) {
         live(s);
         s.raw({"w"}, "UPDATE packs SET save_seq = 10 WHERE pack_id = 'p'");
       },
       [] { return with_seq(upd(1), 4); }, K::Applied, {}, 2, true,
       [](Store&, const CommitSeen& o) { EXPECT_EQ(o.snapshot->save_seq, 11); }},
      {"save_seq: a higher next_seq wins",
       [](Store& s) {
         live(s);
         s.raw({"w"}, "UPDATE packs SET save_seq = 10 WHERE pack_id = 'p'");
       },
       [] { return with_seq(upd(1), 20); }, K::Applied, {}, 2, true,
       [](Store&, const CommitSeen& o) { EXPECT_EQ(o.snapshot->save_seq, 20); }},
      // stored values out of range
      {"stored deleted flag not 0 or 1",
       [](Store& s) {
         // The expected revision is correct, so the refusal comes from the stored flag. A row that
         // does not decode is not returned as a snapshot either.
         live(s);
         s.raw({"w"}, "UPDATE packs SET deleted = 2 WHERE pack_id = 'p'");
       },
       [] { return upd(1); }, K::Refused, R::Invalid, {}, false},
      {"stored revision negative",
       [](Store& s) {
         // The request passes -1 + 1 = 0, a valid value, so InvalidRevision must come from the
         // stored -1 and not from checking the request.
         live(s);
         s.raw({"w"}, "UPDATE packs SET revision = -1 WHERE pack_id = 'p'");
       },
       [] { return upd(-1 + 1); }, K::Refused, R::InvalidRevision, {}, false},
      // effects
      {"effect applied stamps the ledger", ws_only, [] { return with_effect(create(), 2); }, K::Applied, {}, 1, true,
       [](Store& s, const CommitSeen& o) {
         // Plan number 2 enters the effect id as the text v2. The row and the ledger must agree on
         // this id, because a later replay is recognised by it.
         EXPECT_EQ(o.snapshot->last_effect_id, effect_id("run1", "op1", "v2"));
         EXPECT_EQ(s.i64("SELECT count(*) FROM pack_effects WHERE revision = 1 AND superseded = 0"), 1);
       }},
      {"exact replay with a stale expected_rev and next_seq",
       [](Store& s) {
         // The replay repeats run, operation, plan and content, but gives expected revision 0 and
         // next_seq 99. Neither is part of the mutation hash, so it still counts as the same
         // change and answers revision 2 before the revision check can report a conflict.
         live(s);
         ASSERT_EQ(commit(s, with_effect(upd(1), 3)).kind, K::Applied);  // revision 2
       },
       [] { return with_seq(with_effect(upd(0), 3), 99); }, K::AlreadyApplied, {}, 2, true},
      {"same effect id, other payload",
       [](Store& s) {
         // The expected revision 2 is current, so this is not a conflict. The effect id is the
         // same but the content hashes differently, and one id may stand for one payload only.
         live(s);
         ASSERT_EQ(commit(s, with_effect(upd(1), 3)).kind, K::Applied);
       },
       [] { return with_effect(upd(2, "different"), 3); }, K::Refused, R::EffectPayloadMismatch, {}, true},
      {"older plan version after a newer one",
       [](Store& s) {
         // Plan 3 has already been applied for this operation. Plan 2 arrives with the correct
         // revision and is still turned away, since plan versions of one operation may not go
         // backwards.
         live(s);
         ASSERT_EQ(commit(s, with_effect(upd(1), 3)).kind, K::Applied);
       },
       [] { return with_effect(upd(2), 2); }, K::Superseded, {}, 2, true},
      {"replay of a plan version a newer one superseded",
       [](Store& s) {
         // Plan 2 is applied first and then overtaken by plan 3, which marks the older ledger row
         // as superseded. Replaying plan 2 must then answer Superseded with current revision 3,
         // not AlreadyApplied with revision 2.
         live(s);
         ASSERT_EQ(commit(s, with_effect(upd(1), 2)).kind, K::Applied);  // revision 2
         ASSERT_EQ(commit(s, with_effect(upd(2, "v3"), 3)).kind, K::Applied);  // revision 3
         EXPECT_EQ(s.i64("SELECT superseded FROM pack_effects WHERE plan_version = 2"), 1);
       },
       [] { return with_effect(upd(1), 2); }, K::Superseded, {}, 3, true},
      {"slot collision",
       [](Store& s) {
         // The ledger already has a row for run1, op1 and plan 4, but under an id that is not the
         // one derived from those three. The slot matches while the id does not, so the request is
         // neither a replay nor a new effect.
         live(s);
         s.raw({"w"},
               "INSERT INTO pack_effects VALUES ('w', 'p', 'not-the-derived-id', 'run1', 'op1', 4, 1, 'h', 0, 0)");
       },
       [] { return with_effect(upd(1), 4); }, K::Refused, R::InvalidSlotCollision, {}, true},
      {"update without an effect clears last_effect_id",
       [](Store& s) {
         // The first commit stamps the pack with an effect id. A later plain update must remove
         // the stamp, because the content no longer comes from that effect.
         live(s);
         ASSERT_EQ(commit(s, with_effect(upd(1), 1)).kind, K::Applied);
       },
       [] { return upd(2); }, K::Applied, {}, 3, true,
       [](Store&, const CommitSeen& o) { EXPECT_EQ(o.snapshot->last_effect_id, std::nullopt); }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so no row sees leases, floors or ledger entries left by an earlier
    // one.
    Store s;
    c.setup(s);
    // An ASSERT inside setup does not leave this function. Without this check the request would
    // run against a half-built state; returning also skips the remaining rows.
    if (::testing::Test::HasFatalFailure()) return;
    // A fingerprint of the packs table, taken after setup and before the commit. group_concat
    // gives NULL on an empty table, hence the coalesce. The condition on ?1 merely uses up the
    // parameter that text() is given.
    const auto before_packs = s.text("SELECT coalesce(group_concat(revision || ':' || save_seq || ':' || deleted), '') FROM packs "
                                     "WHERE ?1 = ?1", "");
    const auto before_ledger = s.i64("SELECT count(*) FROM pack_effects");
    auto o = commit(s, c.request());
    EXPECT_EQ(o.kind, c.kind) << o.json;
    if (c.reason) {
      EXPECT_EQ(o.reason, c.reason) << o.json;
    }
    if (c.rev) {
      EXPECT_EQ(o.rev, *c.rev) << o.json;
    }
    // Checked in both directions: a snapshot where none is expected fails as well as a missing
    // one.
    EXPECT_EQ(o.snapshot.has_value(), c.snapshot) << o.json;
    if (o.kind == K::Applied) {
      EXPECT_EQ(o.rev, o.snapshot->revision);
      // The applied snapshot is the row as stored, field for field.
      const PackSnapshot& a = *o.snapshot;
      // Built in the same column order as the query below, so the two strings can be compared
      // directly. last_effect_id is written as a quoted text or the word NULL to match what
      // quote() returns; a bare NULL would turn the whole concatenation into NULL.
      const std::string answered = std::to_string(a.revision) + "|" + (a.deleted ? "1" : "0") + "|" + a.content + "|" +
                                   std::to_string(a.save_seq) + "|" +
                                   (a.last_effect_id ? "'" + *a.last_effect_id + "'" : "NULL") + "|" + a.title + "|" +
                                   a.canvas_type + "|" + std::to_string(a.updated_at) + "|" +
                                   std::to_string(a.schema_version) + "|" + std::to_string(a.min_reader_version);
      EXPECT_EQ(s.text("SELECT revision || '|' || deleted || '|' || content || '|' || save_seq || '|' || "
                       "quote(last_effect_id) || '|' || title || '|' || canvas_type || '|' || updated_at || '|' || "
                       "schema_version || '|' || min_reader_version FROM packs WHERE ws_id || '/' || pack_id = ?1",
                       a.ws_id + "/" + a.pack_id),
                answered);
    } else {
      // Anything but applied leaves the store as it was.
      EXPECT_EQ(s.text("SELECT coalesce(group_concat(revision || ':' || save_seq || ':' || deleted), '') FROM packs WHERE ?1 = ?1",
                       ""),
                before_packs);
      // The ledger is checked too, because a refused effect must not leave a row that a retry
      // would then take for an applied one.
      EXPECT_EQ(s.i64("SELECT count(*) FROM pack_effects"), before_ledger);
    }
    if (c.more) c.more(s, o);
  }
}

// Builds the outcomes by hand, without a store, and compares their JSON byte for byte. Key order
// and spacing therefore count as part of the format.
TEST(PackCommit, AnswerTextsPerOutcome) {
  PackSnapshot snap;
  snap.ws_id = "w";
  snap.pack_id = "p";
  snap.revision = 3;
  snap.content = "{\"a\":1}";
  snap.title = "T";
  snap.canvas_type = "doc";
  snap.updated_at = 5;
  snap.save_seq = 2;
  snap.last_effect_id = "e";
  // The content is JSON held as a string, so its quotes appear escaped instead of nested as an
  // object. The two version fields are not set above and print as 0.
  const std::string s =
      R"({"ws_id":"w","pack_id":"p","revision":3,"deleted":false,"content":"{\"a\":1}","title":"T",)"
      R"("canvas_type":"doc","updated_at":5,"save_seq":2,"last_effect_id":"e","schema_version":0,)"
      R"("min_reader_version":0})";
  // The revision has a different key per outcome: generation, committed_rev or current_rev. A
  // missing snapshot is written as null and the key stays.
  const struct {
    PackCommitOutcome outcome;
    std::string want;
  } cases[] = {
      {CommitApplied{snap, 3}, R"({"outcome":"applied","snapshot":)" + s + R"(,"generation":3})"},
      {CommitAlreadyApplied{2, snap}, R"({"outcome":"already_applied","committed_rev":2,"snapshot":)" + s + "}"},
      {CommitSuperseded{3, snap}, R"({"outcome":"superseded","current_rev":3,"snapshot":)" + s + "}"},
      {CommitConflict{3, snap}, R"({"outcome":"conflict","current_rev":3,"snapshot":)" + s + "}"},
      {CommitConflict{3, std::nullopt}, R"({"outcome":"conflict","current_rev":3,"snapshot":null})"},
      {CommitRefused{R::LeaseStale, std::nullopt}, R"({"outcome":"refused","reason":"lease_stale","snapshot":null})"},
      {CommitRefused{R::Gone, snap}, R"({"outcome":"refused","reason":"gone","snapshot":)" + s + "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(commit_outcome_json(c.outcome), c.want);
}

// Fixed digests pin the byte layout that is hashed. Changing that layout would make stored hashes
// disagree with the same request sent again, turning an exact replay into a payload mismatch.
TEST(PackCommit, MutationHashKnownAnswers) {
  // Computed independently with python3 hashlib over the documented byte layout.
  auto r = req("w", "p", ModeKind::Update, 1, "{}");
  EXPECT_EQ(mutation_hash(r), "6b215357331c4f0727e6bcb94bf79a869eb008d32e18b90488cdffdf194ee708");
  r = req("w", "p", ModeKind::CreateAbsent, 0, "{\"a\":1}");
  // Covers the optional fields when they are present, including a negative number.
  r.meta_delta = {"T", "doc", -5};
  r.schema_delta = {3, 2};
  EXPECT_EQ(mutation_hash(r), "2a49bfdd3da3411261dde0869945e86165b7343e8fe93994493513df0b7e7324");
  r = req("w", "p", ModeKind::Tombstone, 4, std::nullopt);
  EXPECT_EQ(mutation_hash(r), "1fe2328c8c92661f108237b70457839e70b906bf13c8b17bc94b6134704a2e93");
  // Content with two- and three-byte UTF-8 characters, which separates a length in bytes from a
  // length in characters. The deltas below mix absent and present fields, so an absent one has to
  // leave its mark in the layout.
  r = req("w", "p", ModeKind::Resurrect, 2, "\xc3\xa9\xe2\x82\xac");
  r.meta_delta = {std::nullopt, "x", 1700000000000};
  r.schema_delta = {std::nullopt, INT64_MAX};
  EXPECT_EQ(mutation_hash(r), "f170d628509c30ea96e2173345307e623b28dee7ec7bcd74808c8e6cf69a1dfa");
  // What is not hashed: keys, revisions, sequence, writer version, lease and effect.
  auto a = req("w", "p", ModeKind::Update, 1, "{}");
  // Differs from a in keys, revision, sequence, writer, lease and effect, but has the same mode
  // and content. Equal hashes are what lets a retry with fresh bookkeeping be recognised as the
  // same change.
  auto b = req("x", "q", ModeKind::Update, 9, "{}");
  b.next_seq = 5;
  b.writer_version = 3;
  b.lease = LeaseFence{"r", 1};
  b.effect = PackCommitEffectWire{"r", "o", 1};
  EXPECT_EQ(mutation_hash(a), mutation_hash(b));
  std::string buf;
  append_optional_bytes(buf, std::string("abc"));
  append_optional_bytes(buf, std::nullopt);
  // A present value is 01, a four-byte big-endian length and the bytes; an absent one is a single
  // 00. That makes 1 + 4 + 3 + 1 = 9 bytes. The length is passed explicitly because the literal
  // contains zero bytes, and it is split so that abc is not read as part of the hex escape.
  EXPECT_EQ(buf, std::string("\x01\x00\x00\x00\x03" "abc" "\x00", 9));
}

}  // namespace
}  // namespace halm::packs_test
