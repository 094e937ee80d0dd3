#!/usr/bin/env python3
"""The packs store through the console: doors, reads, leases, envelope, move, workspace delete, effects."""
import hashlib
import os
import re
import struct

from console_lib import Profile, Table, call, sqlite_rows, main_of

RETIRED = {"err": "retired: the packstore route is active \u2014 raw pack writers are unreachable; "
                  "use the door-family envelopes (S-A)"}
HEX64 = re.compile(r"^[0-9a-f]{64}$")


def ws_row(ws_id, title, **over):
    row = {"ws_id": ws_id, "title": title, "canvas_type": "board", "item_order": "[]", "context_files": "[]",
           "files": "[]", "save_seq": 1, "saved_at": 10, "updated_at": 10, "schema_version": 1, "current_pack_id": ""}
    row.update(over)
    return row


def ws_out(ws_id, title, revision, **over):
    """The row as the reads write it: every field, trail and revision included."""
    row = ws_row(ws_id, title, **over)
    row.setdefault("trail", "")
    row["revision"] = revision
    return row


def commit(ws, pack, mode, **fields):
    req = {"ws_id": ws, "pack_id": pack, "mode": mode, "writer_version": 1, "next_seq": 0}
    req.update(fields)
    return call("pack_commit", request=req)


def snap(ws, pack, rev, content, title, canvas, updated, seq, effect=None, deleted=False, schema=0, reader=0):
    return {"ws_id": ws, "pack_id": pack, "revision": rev, "deleted": deleted, "content": content, "title": title,
            "canvas_type": canvas, "updated_at": updated, "save_seq": seq, "last_effect_id": effect,
            "schema_version": schema, "min_reader_version": reader}


def prow(ws, pack, canvas, title, updated, seq, content, rev, deleted=0):
    return {"ws_id": ws, "pack_id": pack, "canvas_type": canvas, "title": title, "updated_at": updated,
            "save_seq": seq, "content": content, "revision": rev, "deleted": deleted}


def mutation_hash(mode_word, content=None, title=None, canvas=None, updated=None, schema=None, reader=None):
    b = b"packstore-mutation-v1\0" + struct.pack(">I", len(mode_word)) + mode_word.encode()
    for t in (content, title, canvas):
        b += b"\0" if t is None else b"\1" + struct.pack(">I", len(t.encode())) + t.encode()
    for n in (updated, schema, reader):
        b += b"\0" if n is None else b"\1" + struct.pack(">q", n)
    b += b"\1" if mode_word == "tombstone" else b"\0"
    return hashlib.sha256(b).hexdigest()


def outcome(word, **fields):
    return {"ok": {"outcome": word, **fields}}


def refused(reason, snapshot=None):
    return outcome("refused", reason=reason, snapshot=snapshot)


def effect_answer(rev, ws="w1", pack="p1", content='{"a":1}'):
    """An applied commit carrying an effect: last_effect_id is a 64-digit lower-case hex id."""
    def pred(a):
        o = a.get("ok") or {}
        s = o.get("snapshot") or {}
        return (list(o) == ["outcome", "snapshot", "generation"] and o["outcome"] == "applied"
                and o["generation"] == rev and isinstance(s.get("last_effect_id"), str)
                and HEX64.match(s["last_effect_id"]) is not None
                and {k: v for k, v in s.items() if k != "last_effect_id"} ==
                {k: v for k, v in snap(ws, pack, rev, content, "T", "doc", 5, 4).items() if k != "last_effect_id"})
    return pred


def main(console):
    t = Table("packs")
    with Profile(console) as p:
        upd = lambda rev: {"mode": "update", "expected_rev": rev}
        rows = [
            ("commit count at start", call("packs_commit_count"), lambda a: isinstance(a.get("ok"), int)),
            ("no workspaces yet", call("packs_load_workspaces"), {"ok": []}),
            ("no packs yet", call("packs_load_all"), {"ok": []}),
            ("unknown workspace loads empty", call("packs_load_workspace", wsId="w1"), {"ok": {"meta": None, "packs": []}}),
            ("create_absent without a workspace record",
             commit("w1", "p1", {"mode": "create_absent"}, content="{}"), refused("workspace_gone")),
            ("envelope with an empty ws_id", call("pack_envelope", request={"ws_id": ""}),
             outcome("refused", pack_id=None, reason="invalid", snapshot=None)),
            ("envelope writes the workspace record",
             call("pack_envelope", request={"ws_id": "w1", "writer_version": 1, "record": {"row": ws_row("w1", "One")}}),
             outcome("applied", snapshots=[], records=[{"ws_id": "w1", "revision": 1}])),
            ("envelope creating the same record again",
             call("pack_envelope", request={"ws_id": "w1", "record": [ws_row("w1", "One")]}),
             lambda a: (a.get("ok") or {}).get("outcome") == "refused"
             and a["ok"].get("reason") == "already_exists" and a["ok"].get("snapshot") is None),
            ("create_absent", commit("w1", "p1", {"mode": "create_absent", "expected_rev": 3}, content="{}",
                                     meta_delta={"title": "T", "canvas_type": "doc", "updated_at": 5}, next_seq=3),
             outcome("applied", snapshot=snap("w1", "p1", 1, "{}", "T", "doc", 5, 3), generation=1)),
            ("create_absent on a live pack", commit("w1", "p1", {"mode": "create_absent"}, content="{}"),
             refused("already_exists", snap("w1", "p1", 1, "{}", "T", "doc", 5, 3))),
            ("update without content", commit("w1", "p1", upd(1)), refused("invalid")),
            ("tombstone with content and a negative revision", commit("w1", "p1", {"mode": "tombstone",
                                                                                   "expected_rev": -1}, content="{}"),
             refused("invalid_revision")),
            ("negative next_seq", commit("w1", "p1", upd(1), content="{}", next_seq=-1), refused("invalid_fence")),
            ("empty pack id", commit("w1", "", upd(1), content="{}"), refused("invalid")),
            ("negative plan version", commit("w1", "p1", upd(1), content="{}",
                                              effect={"owner_run_id": "r1", "op_id": "o1", "plan_version": -1}),
             refused("invalid_plan_version")),
            ("claiming a lease never taken", commit("w1", "p1", upd(1), content="{}",
                                                    lease={"run_id": "run-a", "fencing_token": 1}),
             refused("lease_stale")),
            ("update with the right revision and an effect",
             commit("w1", "p1", upd(1), content='{"a":1}', effect={"owner_run_id": "r1", "op_id": "o1", "plan_version": 0}),
             effect_answer(2)),
            ("the same effect again with a stale revision is a replay",
             commit("w1", "p1", upd(1), content='{"a":1}', next_seq=77,
                    effect={"owner_run_id": "r1", "op_id": "o1", "plan_version": 0}),
             lambda a: (a.get("ok") or {}).get("outcome") == "already_applied" and a["ok"].get("committed_rev") == 2
             and list(a["ok"]) == ["outcome", "committed_rev", "snapshot"] and a["ok"]["snapshot"]["revision"] == 2),
            ("the same effect with another payload", commit("w1", "p1", upd(2), content='{"a":2}',
                                                            effect={"owner_run_id": "r1", "op_id": "o1",
                                                                    "plan_version": 0}),
             lambda a: (a.get("ok") or {}).get("reason") == "effect_payload_mismatch"
             and a["ok"]["snapshot"]["revision"] == 2),
            ("update with a stale revision", commit("w1", "p1", upd(1), content="{}"),
             lambda a: (a.get("ok") or {}).get("outcome") == "conflict" and a["ok"].get("current_rev") == 2
             and a["ok"]["snapshot"]["content"] == '{"a":1}'),
            ("raising the reader floor above the writer", commit("w1", "p1", upd(2), content='{"a":1}',
                                                                 schema_delta={"min_reader_version": 3}),
             lambda a: (a.get("ok") or {}).get("reason") == "read_only"),
            ("mode tags are lower case", commit("w1", "p1", {"mode": "Update", "expected_rev": 1}, content="{}"),
             lambda a: "err" in a and a["err"].startswith("invalid args `request` for command `pack_commit`: ")),
            ("update mode needs expected_rev", commit("w1", "p1", {"mode": "update"}, content="{}"),
             lambda a: "err" in a and "missing field `expected_rev`" in a["err"]),
            ("request without next_seq", call("pack_commit", request={"ws_id": "w1", "pack_id": "p1",
                                                                      "mode": upd(2), "writer_version": 1}),
             lambda a: "err" in a and "missing field `next_seq`" in a["err"]),
            ("reads after the commits", call("packs_load_workspace", wsId="w1"),
             {"ok": {"meta": ws_out("w1", "One", 1),
                     "packs": [prow("w1", "p1", "doc", "T", 5, 4, '{"a":1}', 2)]}}),
            ("load_all", call("packs_load_all"), {"ok": [prow("w1", "p1", "doc", "T", 5, 4, '{"a":1}', 2)]}),
            ("load_workspaces", call("packs_load_workspaces"), {"ok": [ws_out("w1", "One", 1)]}),
            ("probe a live pack", call("packs_probe_row", wsId="w1", packId="p1"), {"ok": [5, 4]}),
            ("probe an absent pack", call("packs_probe_row", wsId="w1", packId="nope"), {"ok": None}),
            ("locate", call("packs_locate", packId="p1"), {"ok": "w1"}),
            ("effect lookup", call("pack_effect_lookup", wsId="w1", packId="p1", ownerRunId="r1", opId="o1"),
             lambda a: isinstance(a.get("ok"), list) and len(a["ok"]) == 1
             and list(a["ok"][0]) == ["effect_id", "plan_version", "revision", "superseded"]
             and HEX64.match(a["ok"][0]["effect_id"]) is not None
             and a["ok"][0]["plan_version"] == 0 and a["ok"][0]["revision"] == 2 and a["ok"][0]["superseded"] is False),
            ("effect lookup of another op", call("pack_effect_lookup", wsId="w1", packId="p1", ownerRunId="r1",
                                                 opId="o2"), {"ok": []}),
            # Leases.
            ("acquire", call("pack_lease_acquire", request={"ws_id": "w1", "pack_id": "p1", "run_id": "run-a",
                                                            "instance_id": "i1", "ttl_ms": 1000, "now_ms": 5000}),
             outcome("held", fencing_token=1, expires_at_ms=6000)),
            ("acquire by another run while held",
             call("pack_lease_acquire", request=["w1", "p1", "run-b", "i2", 1000, 5500]),
             outcome("held_by_other", holder={"ws_id": "w1", "pack_id": "p1", "run_id": "run-a", "instance_id": "i1",
                                              "fencing_token": 1, "acquired_at_ms": 5000, "expires_at_ms": 6000})),
            ("held leases", call("pack_leases_held", wsId="w1"),
             {"ok": [{"ws_id": "w1", "pack_id": "p1", "run_id": "run-a", "instance_id": "i1", "fencing_token": 1,
                      "acquired_at_ms": 5000, "expires_at_ms": 6000}]}),
            ("renew with the token", call("pack_lease_renew", request={"ws_id": "w1", "pack_id": "p1",
                                                                       "run_id": "run-a", "fencing_token": 1,
                                                                       "ttl_ms": 2000, "now_ms": 5600}),
             outcome("ok", expires_at_ms=7600)),
            ("renew with a wrong token", call("pack_lease_renew", request={"ws_id": "w1", "pack_id": "p1",
                                                                           "run_id": "run-a", "fencing_token": 2,
                                                                           "ttl_ms": 2000, "now_ms": 5600}),
             outcome("lost", holder={"ws_id": "w1", "pack_id": "p1", "run_id": "run-a", "instance_id": "i1",
                                     "fencing_token": 1, "acquired_at_ms": 5000, "expires_at_ms": 7600})),
            ("commit without a claim while held", commit("w1", "p1", upd(2), content="{}"), refused("lease_held")),
            ("commit by the holder with another token", commit("w1", "p1", upd(2), content="{}",
                                                               lease={"run_id": "run-a", "fencing_token": 9}),
             refused("lease_stale")),
            ("commit by the holder", commit("w1", "p1", upd(2), content='{"b":1}', next_seq=4,
                                            lease=["run-a", 1]),
             outcome("applied", snapshot=snap("w1", "p1", 3, '{"b":1}', "T", "doc", 5, 5), generation=3)),
            ("delete workspace while a lease is held",
             call("pack_delete_workspace", request={"ws_id": "w1", "expected_rev": 1, "next_seq": 0}),
             outcome("refused", pack_id="p1", reason="lease_held", snapshot=None)),
            ("release", call("pack_lease_release", request={"ws_id": "w1", "pack_id": "p1", "run_id": "run-a",
                                                            "fencing_token": 1}), outcome("released")),
            ("release again", call("pack_lease_release", request=["w1", "p1", "run-a", 1]),
             outcome("not_holder", holder=None)),
            ("no held leases after release", call("pack_leases_held", wsId="w1"), {"ok": []}),
            ("acquire after release takes the next token",
             call("pack_lease_acquire", request={"ws_id": "w1", "pack_id": "p1", "run_id": "run-b",
                                                 "instance_id": "i2", "ttl_ms": 10, "now_ms": 8000}),
             outcome("held", fencing_token=2, expires_at_ms=8010)),
            ("release it", call("pack_lease_release", request=["w1", "p1", "run-b", 2]), outcome("released")),
            ("lease refusal: empty run id", call("pack_lease_acquire", request=["w1", "p1", "", "i", 10, 1]),
             outcome("refused", reason="invalid")),
            # A second workspace, then the envelope, the move and the workspace delete.
            ("envelope: record and a pack", call("pack_envelope", request={
                "ws_id": "w2", "writer_version": 1, "record": {"row": ws_row("w2", "Two"), "expected_rev": None},
                "items": [{"pack_id": "q1", "mode": {"mode": "create_absent"}, "content": "[1]",
                           "meta_delta": {"title": "Q", "canvas_type": "sheet", "updated_at": 7}, "next_seq": 2}]}),
             outcome("applied", snapshots=[snap("w2", "q1", 1, "[1]", "Q", "sheet", 7, 2)],
                     records=[{"ws_id": "w2", "revision": 1}])),
            ("envelope naming one pack twice", call("pack_envelope", request={
                "ws_id": "w2", "items": [{"pack_id": "q2", "mode": {"mode": "create_absent"}, "content": "1",
                                          "next_seq": 1},
                                         {"pack_id": "q2", "mode": {"mode": "create_absent"}, "content": "2",
                                          "next_seq": 1}]}),
             lambda a: (a.get("ok") or {}).get("outcome") == "refused"
             and a["ok"].get("reason") == "duplicate_item"),
            ("move onto its own key", call("pack_move", request={
                "from_ws_id": "w1", "from_pack_id": "p1", "to_ws_id": "w1", "to_pack_id": "p1",
                "save_seq": 9, "expected_rev": 3}),
             lambda a: (a.get("ok") or {}).get("reason") == "invalid"),
            ("move with a stale revision", call("pack_move", request={
                "from_ws_id": "w1", "from_pack_id": "p1", "to_ws_id": "w2", "to_pack_id": "p1",
                "save_seq": 9, "expected_rev": 2}),
             lambda a: (a.get("ok") or {}).get("outcome") == "conflict" and a["ok"].get("pack_id") == "p1"
             and a["ok"].get("current_rev") == 3 and a["ok"]["snapshot"]["ws_id"] == "w1"),
            ("move into a workspace without a record", call("pack_move", request={
                "from_ws_id": "w1", "from_pack_id": "p1", "to_ws_id": "w9", "to_pack_id": "p1",
                "save_seq": 9, "expected_rev": 3}),
             lambda a: (a.get("ok") or {}).get("reason") == "workspace_gone"),
            ("move to the other workspace with its record", call("pack_move", request={
                "from_ws_id": "w1", "from_pack_id": "p1", "to_ws_id": "w2", "to_pack_id": "p9",
                "save_seq": 9, "expected_rev": 3,
                "to_meta": {"row": ws_row("w2", "Two", item_order='["q1","p9"]'), "expected_rev": 1}}),
             outcome("applied", snapshots=[snap("w2", "p9", 4, '{"b":1}', "T", "doc", 5, 9)],
                     records=[{"ws_id": "w2", "revision": 2}])),
            ("moved pack located in its new workspace", call("packs_locate", packId="p9"), {"ok": "w2"}),
            ("old key is free", call("packs_locate", packId="p1"), {"ok": None}),
            ("effects travel with the row", call("pack_effect_lookup", wsId="w2", packId="p9", ownerRunId="r1",
                                                 opId="o1"),
             lambda a: isinstance(a.get("ok"), list) and [r["revision"] for r in a["ok"]] == [2]),
            ("delete w2 with a stale record revision",
             call("pack_delete_workspace", request={"ws_id": "w2", "expected_rev": 1, "next_seq": 0}),
             outcome("conflict", pack_id=None, current_rev=2, snapshot=None)),
            ("delete w2", call("pack_delete_workspace", request=["w2", 2, 20, 1234]),
             outcome("applied", snapshots=[], records=[{"ws_id": "w2", "revision": 2}])),
            ("delete w2 again", call("pack_delete_workspace", request=["w2", 2, 20, 1234]),
             lambda a: (a.get("ok") or {}).get("reason") == "missing"),
            ("tombstones left by the delete", call("packs_load_workspace", wsId="w2"),
             {"ok": {"meta": None, "packs": [prow("w2", "p9", "doc", "T", 1234, 20, '{"b":1}', 5, 1),
                                             prow("w2", "q1", "sheet", "Q", 1234, 20, "[1]", 2, 1)]}}),
            ("a tombstone is not located", call("packs_locate", packId="q1"), {"ok": None}),
            ("a tombstone is not probed", call("packs_probe_row", wsId="w2", packId="q1"), {"ok": None}),
            ("workspace record recreated above the removed revision", call("pack_envelope", request={
                "ws_id": "w2", "record": {"row": ws_row("w2", "Again")}}),
             outcome("applied", snapshots=[], records=[{"ws_id": "w2", "revision": 3}])),
            ("resurrect a tombstone", commit("w2", "q1", {"mode": "resurrect", "expected_rev": 2}, content="[2]"),
             lambda a: (a.get("ok") or {}).get("outcome") == "applied" and a["ok"]["snapshot"]["deleted"] is False
             and a["ok"]["snapshot"]["revision"] == 3 and a["ok"]["snapshot"]["content"] == "[2]"),
            ("tombstone keeps the body", commit("w2", "q1", {"mode": "tombstone", "expected_rev": 3}),
             lambda a: (a.get("ok") or {}).get("outcome") == "applied" and a["ok"]["snapshot"]["deleted"] is True
             and a["ok"]["snapshot"]["content"] == "[2]"),
            ("update on a tombstone", commit("w2", "q1", upd(4), content="[3]"),
             lambda a: (a.get("ok") or {}).get("reason") == "gone" and a["ok"]["snapshot"]["revision"] == 4),
            # The retired raw writers answer one fixed text, after their arguments are taken.
            ("packs_delete", call("packs_delete", wsId="w1", packId="p1"), RETIRED),
            ("packs_put_many with no rows", call("packs_put_many", rows=[]), RETIRED),
            ("packs_delete_workspace", call("packs_delete_workspace", wsId="w1"), RETIRED),
            ("packs_replace_workspace", call("packs_replace_workspace", meta=ws_row("w1", "X"), rows=[]), RETIRED),
            ("packs_move_pack", call("packs_move_pack", request={"from_ws_id": "w1", "from_pack_id": "p1",
                                                                 "to_ws_id": "w2", "to_pack_id": "p1", "save_seq": 1},
                                     run=None), RETIRED),
            ("packs_replace_workspace without meta", call("packs_replace_workspace", rows=[]),
             {"err": "invalid args `meta` for command `packs_replace_workspace`: "
                     "command packs_replace_workspace missing required key meta"}),
            ("commit count at the end", call("packs_commit_count"), lambda a: isinstance(a.get("ok"), int)),
        ]
        answers, _ = t.run_rows(p, rows)
        if len(answers) == len(rows):
            # Every applied door and every taken/renewed/released lease is one commit; refusals commit nothing.
            commits = sum(1 for a in answers[1:-1] if isinstance(a.get("ok"), dict) and a["ok"].get("outcome") in
                          ("applied", "held", "ok", "released"))
            t.check("commit counter grew by the applied writes", answers[-1]["ok"] - answers[0]["ok"], commits)

        db = os.path.join(p.data_dir, "packs.sqlite3")
        t.check("pack rows on disk", sqlite_rows(db, "SELECT ws_id, pack_id, revision, deleted, save_seq, content "
                                                     "FROM packs ORDER BY ws_id, pack_id"),
                [["w2", "p9", "5", "1", "20", '{"b":1}'], ["w2", "q1", "4", "1", "22", "[2]"]])
        t.check("workspace records on disk", sqlite_rows(db, "SELECT ws_id, title, revision FROM workspaces "
                                                             "ORDER BY ws_id"), [["w1", "One", "1"], ["w2", "Again", "3"]])
        t.check("lease rows stay, vacated", sqlite_rows(db, "SELECT target_id, ws_id, run_id IS NULL, fencing_token, "
                                                            "expires_at_ms FROM pack_leases"),
                [["pack:p1", "w1", "1", "2", "0"]])
        t.check("ledger row keyed to the new place with its payload hash", sqlite_rows(
            db, "SELECT ws_id, pack_id, owner_run_id, op_id, plan_version, revision, superseded, mutation_hash "
                "FROM pack_effects"),
            [["w2", "p9", "r1", "o1", "0", "2", "0", mutation_hash("update", content='{"a":1}')]])
        t.check("workspace lineage floor raised by the delete", sqlite_rows(
            db, "SELECT floor FROM lineage_floor WHERE ws_id = 'w2' AND pack_id = ''"), [["2"]])
    return t.finish()


if __name__ == "__main__":
    main_of(main)
