// Envelope, move and workspace delete (all or nothing), and the lease doors.
#include "packs_test_util.h"

namespace halm::packs_test {
namespace {

using EK = PackEnvelopeOutcome::Kind;
using LK = PackLeaseAcquireOutcome::Kind;

// Joins packs, workspace records and lineage floors into one string, separated by bars, so that
// "nothing changed" is a single comparison. The inner selects sort the rows to keep the text
// stable, and coalesce turns an empty table into an empty section. One live pack reads like
// w/a:2:0:A2, that is key, revision, deleted flag and content.
std::string dump(Store& s) {
  return s.text(
      "SELECT coalesce((SELECT group_concat(ws_id || '/' || pack_id || ':' || revision || ':' || deleted || ':' || "
      "content, ';') FROM (SELECT * FROM packs ORDER BY ws_id, pack_id)), '') || '|' || coalesce((SELECT "
      "group_concat(ws_id || ':' || revision, ';') FROM (SELECT * FROM workspaces ORDER BY ws_id)), '') || '|' || "
      "coalesce((SELECT group_concat(ws_id || '/' || pack_id || ':' || floor, ';') FROM (SELECT * FROM "
      "lineage_floor ORDER BY ws_id, pack_id)), '') WHERE ?1 = ?1",
      "");
}

// rev is the expected revision of this one pack. Each item has its own, so one stale item can fail
// an otherwise valid envelope.
PackEnvelopeItem item(std::string pack, ModeKind mode, std::int64_t rev, std::optional<std::string> content) {
  PackEnvelopeItem it;
  it.pack_id = std::move(pack);
  it.mode = CommitMode(mode, rev);
  it.content = std::move(content);
  return it;
}

// The failing cases share one store. That works because each must leave the dump unchanged, so the
// next one starts from the same revisions: 1 for the workspace and 1 for both packs.
TEST(PackEnvelope, AppliesAllOrNothing) {
  Store s;
  make_ws(s, "w");  // revision 1
  make_pack(s, "w", "a");
  make_pack(s, "w", "b");
  const std::string before = dump(s);

  struct Case {
    const char* name;
    PackEnvelopeRequest req;
    EK kind;
    std::optional<std::string> pack;
    std::string reason;
  };
  // Fills in workspace w, so a case only states what differs. An empty record means the envelope
  // does not touch the workspace record.
  auto env = [](std::optional<PackEnvelopeRecord> rec, std::vector<PackEnvelopeItem> items) {
    PackEnvelopeRequest r;
    r.ws_id = "w";
    r.record = std::move(rec);
    r.items = std::move(items);
    return r;
  };
  std::vector<Case> cases = {
      {"second item conflicts", env(PackEnvelopeRecord{ws_row("w"), 1},
                                    {item("a", ModeKind::Update, 1, "A2"), item("b", ModeKind::Update, 0, "B2"),
                                     item("c", ModeKind::CreateAbsent, 0, "C")}),
       EK::Conflict, "b", ""},
      {"item refused by its lease claim",
       [&] {
         // Revision 1 is correct, so the claim is the sole problem: pack a was never leased, and a
         // claim on it is stale. The refusal names the item it came from.
         auto it = item("a", ModeKind::Update, 1, "A2");
         it.lease = LeaseFence{"r", 1};
         return env(std::nullopt, {it});
       }(),
       EK::Refused, "a", "lease_stale"},
      {"tombstone item with content", env(PackEnvelopeRecord{ws_row("w"), 1}, {item("a", ModeKind::Tombstone, 1, "x")}),
       EK::Refused, "a", "invalid"},
      {"record without expected_rev on an existing record", env(PackEnvelopeRecord{ws_row("w"), std::nullopt}, {}),
       EK::Refused, std::nullopt, "already_exists"},
      {"record with a stale revision", env(PackEnvelopeRecord{ws_row("w"), 0}, {}), EK::Conflict, std::nullopt, ""},
      {"record of another workspace", env(PackEnvelopeRecord{ws_row("x"), 1}, {}), EK::Refused, std::nullopt,
       "invalid"},
      {"duplicate items come before the empty-id check",
       env(std::nullopt, {item("", ModeKind::CreateAbsent, 0, "x"), item("", ModeKind::CreateAbsent, 0, "y")}),
       EK::Refused, "", "duplicate_item"},
      {"repeated id named", env(std::nullopt, {item("a", ModeKind::Update, 1, "1"), item("b", ModeKind::Update, 1, "2"),
                                               item("a", ModeKind::Update, 1, "3")}),
       EK::Refused, "a", "duplicate_item"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = envelope_in_tx(s.h, c.req);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->kind, c.kind) << envelope_outcome_json(*o);
    // An empty optional means the refusal concerns the record or the whole envelope. It differs
    // from an empty string, which the duplicate case expects because the repeated id itself is
    // empty.
    EXPECT_EQ(o->pack_id, c.pack) << envelope_outcome_json(*o);
    // Conflict cases have no reason word and leave this blank.
    if (!c.reason.empty()) {
      EXPECT_EQ(refusal_word(o->reason), c.reason);
    }
    // In the first case the record and item a are valid and b is stale, so any write made before
    // reaching b has to be undone.
    EXPECT_EQ(dump(s), before);
  }

  // Everything valid: record first, then every item, one snapshot each.
  auto ok = envelope_in_tx(s.h, env(PackEnvelopeRecord{ws_row("w", "[\"a\",\"b\",\"c\"]"), 1},
                                    {item("a", ModeKind::Update, 1, "A2"), item("b", ModeKind::Tombstone, 1, std::nullopt),
                                     item("c", ModeKind::CreateAbsent, 0, "C")}));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->kind, EK::Applied) << envelope_outcome_json(*ok);
  // Snapshots come back in item order, which is why index 1 below is the tombstoned pack b.
  ASSERT_EQ(ok->snapshots.size(), 3u);
  EXPECT_EQ(ok->records.size(), 1u);
  EXPECT_EQ(ok->records[0].revision, 2);
  EXPECT_TRUE(ok->snapshots[1].deleted);
  // Existing packs went from 1 to 2, the new one starts at 1, and the workspace record moved to 2.
  // Pack b keeps its body {} after deletion, and the last section is empty because no floor was
  // written.
  EXPECT_EQ(dump(s), "w/a:2:0:A2;w/b:2:1:{};w/c:1:0:C|w:2|");

  // No record and no items still commits.
  PackEnvelopeRequest empty;
  empty.ws_id = "w";
  EXPECT_EQ(envelope_outcome_json(*envelope_in_tx(s.h, empty)), R"({"outcome":"applied","snapshots":[],"records":[]})");
}

TEST(PackMove, DecisionsAndAllOrNothing) {
  Store s;
  make_ws(s, "a");
  make_ws(s, "b");
  make_pack(s, "a", "p", "body");  // revision 1
  make_pack(s, "b", "t");
  // Leaves a deleted pack at the destination key b/t. Moving onto it must be refused, not treated
  // as moving onto a free key.
  ASSERT_EQ(commit(s, req("b", "t", ModeKind::Tombstone, 1, std::nullopt)).kind, CommitSeen::Kind::Applied);
  {
    PackCommitRequest r = req("a", "p", ModeKind::Update, 1, "body");
    // The effect gives the source pack a ledger row and an effect stamp. The applied move at the
    // end checks what happens to both.
    r.effect = PackCommitEffectWire{"run", "op", 1};
    ASSERT_EQ(commit(s, r).kind, CommitSeen::Kind::Applied);  // revision 2, one ledger row
  }
  const std::string before = dump(s);

  // Source a/p is at revision 2 after the setup, so 2 is the matching value and 1 the stale one in
  // the cases below.
  auto mv = [](std::string to_ws, std::string to_pack, std::int64_t rev) {
    PackMoveEnvelopeRequest r;
    r.from_ws_id = "a";
    r.from_pack_id = "p";
    r.to_ws_id = std::move(to_ws);
    r.to_pack_id = std::move(to_pack);
    r.save_seq = 5;
    r.expected_rev = rev;
    return r;
  };
  struct Case {
    const char* name;
    PackMoveEnvelopeRequest req;
    EK kind;
    std::optional<std::string> pack;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"onto its own key", mv("a", "p", 2), EK::Refused, std::nullopt, "invalid"},
      {"negative save_seq", [&] { auto r = mv("b", "p", 2); r.save_seq = -1; return r; }(), EK::Refused, "p",
       "invalid_revision"},
      {"both records inside one workspace",
       [&] {
         // The target q is a different key, so this is not the own-key refusal. What is refused is
         // writing two records for the same workspace in one move.
         auto r = mv("a", "q", 2);
         r.from_meta = PackEnvelopeRecord{ws_row("a"), 1};
         r.to_meta = PackEnvelopeRecord{ws_row("a"), 1};
         return r;
       }(),
       EK::Refused, std::nullopt, "invalid"},
      {"into a workspace without a record", mv("nowhere", "p", 2), EK::Refused, std::nullopt, "workspace_gone"},
      {"stale revision after a record write",
       [&] {
         // The record revision 1 is right for b, while the pack revision 1 is behind the stored 2.
         // The record write is valid on its own and must not survive the conflict.
         auto r = mv("b", "p", 1);
         r.to_meta = PackEnvelopeRecord{ws_row("b"), 1};
         return r;
       }(),
       EK::Conflict, "p", ""},
      {"onto a tombstone", mv("b", "t", 2), EK::Refused, "t", "destination_tombstoned"},
      {"missing source", [&] { auto r = mv("b", "z", 2); r.from_pack_id = "nope"; return r; }(), EK::Refused, "nope",
       "missing"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = move_in_tx(s.h, c.req);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->kind, c.kind) << envelope_outcome_json(*o);
    EXPECT_EQ(o->pack_id, c.pack) << envelope_outcome_json(*o);
    if (!c.reason.empty()) {
      EXPECT_EQ(refusal_word(o->reason), c.reason);
    }
    // A conflict describes the source, since that is the row whose revision was compared. It
    // returns the current row and revision 2, so the caller can retry from there.
    if (c.kind == EK::Conflict) {
      ASSERT_TRUE(o->snapshot);
      EXPECT_EQ(o->snapshot->ws_id, "a");
      EXPECT_EQ(o->current_rev, 2);
    }
    EXPECT_EQ(dump(s), before);
  }

  // A held lease blocks the move even after it has expired.
  ASSERT_EQ(acquire(s, "a", "p", "r1", 0, 1).kind, LK::Held);
  // The lease was taken at 0 for 1 ms, and the move still finds it held. It has to be released
  // before the successful move below can run.
  auto held = move_in_tx(s.h, mv("b", "p", 2));
  EXPECT_EQ(refusal_word(held->reason), "lease_held");
  ASSERT_TRUE(lease_release(s.h, {"a", "p", "r1", 1}));

  // Applied: the row moves above the destination floor, the ledger follows.
  s.raw({"b"}, "INSERT INTO lineage_floor VALUES ('b', 'q', 40)");
  // The destination key has a floor of 40, so the moved row gets 41 and not 3. Revisions at the
  // new key stay above those its floor records.
  auto r = mv("b", "q", 2);
  // The optional body replaces title, type, time and content during the move; the new content is
  // checked below.
  r.body = PackMoveBody{"New", "doc", 77, "new body"};
  r.to_meta = PackEnvelopeRecord{ws_row("b", "[\"q\"]"), 1};
  auto ok = move_in_tx(s.h, r);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->kind, EK::Applied) << envelope_outcome_json(*ok);
  EXPECT_EQ(ok->snapshots.at(0).revision, 41);
  EXPECT_EQ(ok->snapshots[0].save_seq, 5);
  EXPECT_EQ(ok->snapshots[0].content, "new body");
  // The moved row loses its effect stamp, although the source row had one.
  EXPECT_EQ(ok->snapshots[0].last_effect_id, std::nullopt);
  EXPECT_EQ(ok->records.size(), 1u);
  // The ledger row is re-keyed to b/q but keeps revision 2, the revision at which its effect was
  // applied, not the new 41.
  EXPECT_EQ(s.i64("SELECT count(*) FROM pack_effects WHERE ws_id = 'b' AND pack_id = 'q' AND revision = 2"), 1);
  // The source row is removed outright; no tombstone stays behind at the old key.
  EXPECT_EQ(s.i64("SELECT count(*) FROM packs WHERE ws_id = 'a' AND pack_id = 'p'"), 0);
}

TEST(PackDeleteWorkspace, DecisionsAndEffects) {
  Store s;
  make_ws(s, "w");
  make_pack(s, "w", "a");
  make_pack(s, "w", "b");
  make_pack(s, "w", "gone");
  // This pack is already deleted, at revision 2, before the workspace is. The final check shows
  // that it is left as it is.
  ASSERT_EQ(commit(s, req("w", "gone", ModeKind::Tombstone, 1, std::nullopt)).kind, CommitSeen::Kind::Applied);
  // Puts the stored sequence of a above the next_seq of 3 used later, while b stays below it. The
  // two packs then exercise both sides of the maximum.
  s.raw({"w"}, "UPDATE packs SET save_seq = 7 WHERE pack_id = 'a'");
  const std::string before = dump(s);

  // The last field is the fixed time 1234, which lets the test recognise the packs this call
  // tombstones by their updated_at.
  auto del = [](std::string ws, std::int64_t rev, std::int64_t next) {
    return PackDeleteWorkspaceRequest{std::move(ws), rev, next, std::int64_t{1234}};
  };
  struct Case {
    const char* name;
    PackDeleteWorkspaceRequest req;
    EK kind;
    std::string reason;
    std::optional<std::string> pack;
  };
  std::vector<Case> cases = {
      {"empty id beats a negative revision", del("", -1, 0), EK::Refused, "invalid", std::nullopt},
      {"negative next_seq", del("w", 1, -1), EK::Refused, "invalid_revision", std::nullopt},
      {"no record", del("other", 1, 0), EK::Refused, "missing", std::nullopt},
      {"stale revision", del("w", 0, 0), EK::Conflict, "", std::nullopt},
      {"next_seq at the limit", del("w", 1, INT64_MAX), EK::Refused, "journal_fence_exhausted", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = delete_workspace_in_tx(s.h, c.req);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->kind, c.kind) << envelope_outcome_json(*o);
    if (!c.reason.empty()) {
      EXPECT_EQ(refusal_word(o->reason), c.reason);
    }
    EXPECT_EQ(o->pack_id, c.pack);
    // The shared store has to stay unchanged, as later cases and the successful delete all rely on
    // workspace revision 1.
    EXPECT_EQ(dump(s), before);
  }
  // Held leases: the first pack id in byte order is named, expired or not.
  ASSERT_EQ(acquire(s, "w", "b", "r", 0, 1).kind, LK::Held);
  ASSERT_EQ(acquire(s, "w", "a", "r", 0, 1).kind, LK::Held);
  auto held = delete_workspace_in_tx(s.h, del("w", 1, 3));
  EXPECT_EQ(refusal_word(held->reason), "lease_held");
  EXPECT_EQ(held->pack_id, "a");
  // Both releases use token 1 because tokens are counted per pack. With both leases gone, the same
  // delete request succeeds further down.
  ASSERT_TRUE(lease_release(s.h, {"w", "a", "r", 1}));
  ASSERT_TRUE(lease_release(s.h, {"w", "b", "r", 1}));
  EXPECT_EQ(dump(s), before);

  // The empty pack id marks the floor of the workspace record itself. It is set above the record's
  // revision 1 to show that deleting does not lower it.
  s.raw({"w"}, "INSERT INTO lineage_floor VALUES ('w', '', 5)");
  auto ok = delete_workspace_in_tx(s.h, del("w", 1, 3));
  ASSERT_TRUE(ok);
  EXPECT_EQ(envelope_outcome_json(*ok), R"({"outcome":"applied","snapshots":[],"records":[{"ws_id":"w","revision":1}]})");
  // For a, save_seq is max(7 + 1, 3) = 8; for b the requested 3 wins. Both go to revision 2 with
  // time 1234. The pack that was already deleted keeps revision 2, its sequence and its old time
  // 0.
  EXPECT_EQ(s.text("SELECT group_concat(pack_id || ':' || revision || ':' || save_seq || ':' || deleted || ':' || "
                   "updated_at, ';') FROM (SELECT * FROM packs WHERE ws_id = ?1 ORDER BY pack_id)",
                   "w"),
            "a:2:8:1:1234;b:2:3:1:1234;gone:2:2:1:0");
  EXPECT_EQ(s.i64("SELECT floor FROM lineage_floor WHERE ws_id = 'w' AND pack_id = ''"), 5);  // larger floor stays
  EXPECT_EQ(refusal_word(delete_workspace_in_tx(s.h, del("w", 1, 3))->reason), "missing");
  // Re-created, the record continues above its floor.
  EXPECT_EQ(make_ws(s, "w"), 6);
}

// Times are passed in as plain numbers, so expiry is tested to the millisecond without waiting.
// The steps build on each other: the fencing token for p grows from 1 to 4 through the test.
TEST(PackLeases, StateTable) {
  Store s;
  make_ws(s, "w");
  make_ws(s, "x");
  make_pack(s, "x", "elsewhere");

  // Validation refusals leave no row.
  for (auto [ttl, now, inst] : std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>{
           {0, 5, "i"}, {10, -1, "i"}, {10, 5, ""}, {10, INT64_MAX - 7, "i"}}) {
    auto o = lease_acquire(s.h, {"w", "p", "r1", inst, ttl, now});
    ASSERT_TRUE(o);
    EXPECT_EQ(acquire_outcome_json(*o), R"({"outcome":"refused","reason":"invalid"})");
  }
  EXPECT_EQ(s.i64("SELECT count(*) FROM pack_leases"), 0);

  EXPECT_EQ(acquire_outcome_json(acquire(s, "w", "p", "r1", 1000, 500)),
            R"({"outcome":"held","fencing_token":1,"expires_at_ms":1500})");
  // The first lease would have lasted until 1500, so the same run may acquire again before expiry.
  // It still gets a new token, which makes its earlier token stale.
  EXPECT_EQ(acquire(s, "w", "p", "r1", 1100, 500).fencing_token, 2);  // same run re-acquires
  // Another run at exactly expires_at_ms: still held by the first.
  auto other = acquire(s, "w", "p", "r2", 1600, 500);
  EXPECT_EQ(acquire_outcome_json(other),
            R"({"outcome":"held_by_other","holder":{"ws_id":"w","pack_id":"p","run_id":"r1","instance_id":"inst","fencing_token":2,"acquired_at_ms":1100,"expires_at_ms":1600}})");
  // One millisecond later it is taken over with the next token.
  EXPECT_EQ(acquire(s, "w", "p", "r2", 1601, 500).fencing_token, 3);

  // The old holder: renew and release answer the new holder.
  auto lost = lease_renew(s.h, {"w", "p", "r1", 2, 100, 1700});
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->kind, PackLeaseRenewOutcome::Kind::Lost);
  EXPECT_EQ(lost->holder->run_id, "r2");
  auto nh = lease_release(s.h, {"w", "p", "r1", 2});
  EXPECT_EQ(nh->kind, PackLeaseReleaseOutcome::Kind::NotHolder);
  EXPECT_EQ(nh->holder->fencing_token, 3);

  // The holder renews after expiry, then releases; the token survives.
  EXPECT_EQ(renew_outcome_json(*lease_renew(s.h, {"w", "p", "r2", 3, 100, 9000})),
            R"({"outcome":"ok","expires_at_ms":9100})");
  EXPECT_EQ(release_outcome_json(*lease_release(s.h, {"w", "p", "r2", 3})), R"({"outcome":"released"})");
  // Repeating the release changes nothing and reports that there is no holder, in contrast to the
  // case above where another run held the lease.
  EXPECT_EQ(release_outcome_json(*lease_release(s.h, {"w", "p", "r2", 3})), R"({"outcome":"not_holder","holder":null})");
  EXPECT_EQ(renew_outcome_json(*lease_renew(s.h, {"w", "p", "r2", 3, 1, 1})), R"({"outcome":"lost","holder":null})");
  // Releasing clears the holder but keeps the counter, so the next run gets 4. If it restarted at
  // 1, an old claim could match a new lease.
  EXPECT_EQ(acquire(s, "w", "p", "r3", 1, 5).fencing_token, 4);

  // A pack that lives in another workspace cannot be leased from this one.
  EXPECT_EQ(acquire_outcome_json(acquire(s, "w", "elsewhere", "r1", 1)),
            R"({"outcome":"refused","reason":"lease_workspace_mismatch"})");
  // A lease row left under another workspace is taken over and re-homed.
  s.raw({"x"}, "INSERT INTO pack_leases VALUES ('x', 'm', 'pack:m', NULL, NULL, 6, 0, 0)");
  EXPECT_EQ(acquire(s, "w", "m", "r1", 1).fencing_token, 7);
  EXPECT_EQ(s.text("SELECT ws_id FROM pack_leases WHERE target_id = ?1", "pack:m"), "w");
  // The token cannot grow past the i64 range.
  s.raw({"w"}, "INSERT INTO pack_leases VALUES ('w', 'full', 'pack:full', NULL, NULL, 9223372036854775807, 0, 0)");
  EXPECT_EQ(acquire(s, "w", "full", "r1", 1).kind, LK::Refused);
}

}  // namespace
}  // namespace halm::packs_test
