#!/usr/bin/env python3
"""The journal and the run records through the console, and the key a landing node shares with the packs ledger."""
import hashlib
import os

from console_lib import Profile, Table, call, sqlite_rows, masked, eq_masked, main_of

TIMES = {"createdMs", "updatedMs", "tsMs", "preparedMs", "committingMs", "terminalMs"}


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def entry(id_, status="open", tag=None, meta="{}", result=None, session=None, ns="n"):
    return {"ns": ns, "id": id_, "status": status, "tag": tag, "meta": meta, "result": result, "sessionId": session,
            "createdMs": "<t>", "updatedMs": "<t>"}


def event(seq, kind, payload):
    return {"seq": seq, "kind": kind, "payload": payload, "tsMs": "<t>"}


RUN_OPEN = {"runId": "r1", "packId": "p1", "ownerRunId": "r1", "relationKind": "k", "door": "d", "trigger": "t",
            "surface": "s", "opPathPrefix": "doc/", "manifestJson": '{"m":1}', "startedMs": 1000}


def run_row(status="open", actuals=None, terminal=None):
    return {"runId": "r1", "packId": "p1", "ownerRunId": "r1", "relationKind": "k", "relationRunId": None,
            "relationNodeId": None, "relationAskId": None, "door": "d", "trigger": "t", "surface": "s", "agentId": None,
            "scheduleId": None, "parentRunId": None, "parentNodeId": None, "planVersion": "v1", "opPathPrefix": "doc/",
            "manifestHash": sha('{"m":1}'), "manifestSchemaVersion": 1, "status": status, "errorClass": None,
            "startedMs": 1000, "terminalMs": terminal, "actuals": actuals, "createdMs": "<t>", "updatedMs": "<t>"}


STAMP = {"runId": "r1", "relationKind": "k", "ownerRunId": "r1", "planVersion": "v1", "targetSnapshotHash": "abc",
         "targetSnapshotSchemaVersion": 1, "baseRevision": 3, "snapshotComplete": True, "acceptanceSpecHash": "h",
         "acceptanceSpecSchemaVersion": 2, "evaluatorVersion": "e1"}
ACTUALS = {"tokensIn": 1, "tokensOut": 2, "cacheRead": 3, "cacheWrite": 4, "rounds": 5, "attempts": 6, "elapsedMs": 7}
VERDICT_P = {"deliverableIdx": 0, "predicateId": "p", "evaluatorVersion": "e1", "target": None, "actual": None,
             "verdict": "pass", "reason": None, "evidenceRefs": ["ev1"]}
VERDICT_Q = {"deliverableIdx": 1, "predicateId": "q", "evaluatorVersion": "e1", "target": "t", "actual": "a",
             "verdict": "fail", "reason": "r", "evidenceRefs": []}


def node_ok(op_id, state, **more):
    def pred(a):
        n = a.get("ok")
        if not isinstance(n, dict):
            return False
        want = {"runId": "r1", "packId": "p1", "ownerRunId": "r1", "opId": op_id, "planVersion": "v1",
                "kind": "landing", "state": state}
        want.update(more)
        return all(n.get(k) == v for k, v in want.items()) and len(n.get("effectKey") or "") == 64
    return pred


def main(console):
    t = Table("journal")
    with Profile(console) as p:
        blob_hash = sha("h\u00e9llo")
        ws_row = {"ws_id": "w1", "title": "W", "canvas_type": "board", "item_order": "[]", "context_files": "[]",
                  "files": "[]", "save_seq": 1, "saved_at": 1, "updated_at": 1, "schema_version": 1,
                  "current_pack_id": ""}
        rows = [
            # Entries and events.
            ("append before any entry", call("journal_append", ns="n", id="e1", kind="k", payload="{}"), {"ok": 0}),
            ("get without an entry is null", call("journal_get", ns="n", id="e1"), {"ok": None}),
            ("open needs meta", call("journal_open", ns="n", id="e1"),
             {"err": "invalid args `meta` for command `journal_open`: command journal_open missing required key meta"}),
            ("open", call("journal_open", ns="n", id="e1", tag="t", meta="{}", sessionId="s1"), {"ok": None}),
            ("append after open", call("journal_append", ns="n", id="e1", kind="k2", payload="[1]"), {"ok": 1}),
            ("get lists the events in order", call("journal_get", ns="n", id="e1"),
             eq_masked({"ok": {"entry": entry("e1", tag="t", session="s1"),
                               "events": [event(0, "k", "{}"), event(1, "k2", "[1]")]}}, TIMES)),
            ("open a second entry without a session", call("journal_open", ns="n", id="e2", meta="m", tag=None),
             {"ok": None}),
            ("empty ns and id accepted", call("journal_open", ns="", id="", meta=""), {"ok": None}),
            ("list_open leaving out session s1", call("journal_list_open", ns="n", excludeSession="s1"),
             eq_masked({"ok": [entry("e2", meta="m")]}, TIMES)),
            ("list_open", call("journal_list_open", ns="n"),
             lambda a: [e["id"] for e in a.get("ok", [])] == ["e1", "e2"]),
            ("close with open is refused", call("journal_close", ns="n", id="e2", status="open"),
             {"err": "journal_close: 'open' is not a terminal status"}),
            ("suspend", call("journal_close", ns="n", id="e2", status="suspended"), {"ok": None}),
            ("suspended entries are not open", call("journal_list_open", ns="n"),
             lambda a: [e["id"] for e in a.get("ok", [])] == ["e1"]),
            ("close", call("journal_close", ns="n", id="e2", status="done", result='{"r":1}'), {"ok": None}),
            ("close of a terminal entry changes nothing", call("journal_close", ns="n", id="e2", status="failed"),
             {"ok": None}),
            ("refinish to suspended is refused", call("journal_refinish", ns="n", id="e2", status="suspended"),
             {"err": "journal_refinish: target must be a terminal status (never 'open'/'suspended')"}),
            ("refinish with another letter case is terminal", call("journal_refinish", ns="n", id="e2",
                                                                   status="Open"), {"ok": None}),
            ("refinish of an open entry changes nothing", call("journal_refinish", ns="n", id="e1", status="x"),
             {"ok": None}),
            ("reopen of a terminal entry changes nothing", call("journal_open", ns="n", id="e2", meta="again"),
             {"ok": None}),
            ("recent limit -1", call("journal_recent", ns="n", limit=-1),
             {"err": "invalid args `limit` for command `journal_recent`: invalid value: integer `-1`, expected usize"}),
            ("recent limit 0", call("journal_recent", ns="n", limit=0), {"ok": []}),
            ("recent, newest first", call("journal_recent", ns="n", limit=5),
             lambda a: sorted(masked(a, TIMES).get("ok", []), key=lambda e: e["id"]) ==
             [entry("e1", tag="t", session="s1"), entry("e2", status="Open", meta="m")]),
            # Blobs.
            ("blob put", call("journal_blob_put", ns="n", schemaVersion=1, content="h\u00e9llo"),
             {"ok": {"hash": blob_hash, "bytes": 6, "schemaVersion": 1}}),
            ("blob put again", call("journal_blob_put", ns="n", schemaVersion=1, content="h\u00e9llo"),
             {"ok": {"hash": blob_hash, "bytes": 6, "schemaVersion": 1}}),
            ("blob put with another version", call("journal_blob_put", ns="n", schemaVersion=2, content="h\u00e9llo"),
             {"err": f"journal_blob_put: blob {blob_hash} already stored with schema_version 1 (asked for 2)"}),
            ("blob get", call("journal_blob_get", ns="n", hash=blob_hash, expectedSchemaVersion=None),
             eq_masked({"ok": {"hash": blob_hash, "bytes": 6, "schemaVersion": 1, "content": "h\u00e9llo",
                               "createdMs": "<t>"}}, TIMES)),
            ("blob get in upper case finds nothing", call("journal_blob_get", ns="n", hash=blob_hash.upper()),
             {"ok": None}),
            ("blob get in another namespace", call("journal_blob_get", ns="m", hash=blob_hash), {"ok": None}),
            ("blob get with the wrong version", call("journal_blob_get", ns="n", hash=blob_hash,
                                                     expectedSchemaVersion=2),
             {"err": f"journal_blob_get: schema_version mismatch for {blob_hash} (stored 1, expected 2) — refusing"}),
            ("ref event", call("journal_put_ref_event", ns="n", id="e1", kind="ref", schemaVersion=1, content="x",
                               extra='{"ref":1,"b":{"z":1,"y":[2,1]},"a":3}'),
             {"ok": {"seq": 2, "ref": {"hash": sha("x"), "bytes": 1, "schemaVersion": 1}}}),
            ("ref event extra must be an object", call("journal_put_ref_event", ns="n", id="e1", kind="ref",
                                                       schemaVersion=1, content="y", extra="[]"),
             {"err": "journal_put_ref_event: extra must be a JSON object"}),
            ("ref event with a version clash stores no event",
             call("journal_put_ref_event", ns="n", id="e1", kind="ref", schemaVersion=5, content="x", extra="{}"),
             {"err": f"journal_blob_put: blob {sha('x')} already stored with schema_version 1 (asked for 5)"}),
            ("ref payload keys sorted at every depth", call("journal_get", ns="n", id="e1"),
             lambda a: [e["payload"] for e in a["ok"]["events"]][2:] ==
             ['{"a":3,"b":{"y":[2,1],"z":1},"ref":{"bytes":1,"hash":"%s","schemaVersion":1}}' % sha("x")]),
            # Run records.
            ("run_open with null", call("run_open", open=None),
             {"err": "invalid args `open` for command `run_open`: invalid type: null, expected struct RunOpen"}),
            ("run_open", call("run_open", open=RUN_OPEN), eq_masked({"ok": run_row()}, TIMES)),
            ("run_open again answers the run unchanged", call("run_open", open=dict(RUN_OPEN, door="other")),
             eq_masked({"ok": run_row()}, TIMES)),
            ("run_declare", call("run_declare", stamp=STAMP), {"ok": None}),
            ("run_declare twice", call("run_declare", stamp=STAMP),
             {"err": "run_declare: run r1 is already declared, does not exist, or has already compiled a node "
                     "(identity is immutable after declaration or once work has begun)"}),
            ("declaration", call("run_declaration_get", runId="r1"),
             {"ok": {"targetSnapshotHash": "abc", "targetSnapshotSchemaVersion": 1, "baseRevision": 3,
                     "snapshotComplete": True, "acceptanceSpecHash": "h", "acceptanceSpecSchemaVersion": 2,
                     "evaluatorVersion": "e1", "proposalRunId": None, "proposalVerdict": None, "proposalReason": None,
                     "expectedRevision": 3}}),
            ("node_prepare derives the landing op id", call("node_prepare", prepare={
                "runId": "r1", "nodeId": "n1", "packId": "p1", "ownerRunId": "r1", "opPathPrefix": "doc/",
                "planVersion": "v1", "kind": "landing", "contentJson": '{"c":1}', "contentSchemaVersion": 1}),
             node_ok("doc/w1", "prepared", contentBlobHash=sha('{"c":1}'), attemptCount=0)),
            ("a second landing node takes the next ordinal", call("node_prepare", prepare={
                "runId": "r1", "nodeId": "n2", "packId": "p1", "ownerRunId": "r1", "opPathPrefix": "DOC/",
                "planVersion": "v1", "kind": "landing"}), node_ok("DOC/w2", "prepared")),
            ("node_committing", call("node_committing", runId="r1", nodeId="n1", byRunId="r1", toolCallId="tc1",
                                     kind="landing", inputHash="ih", inputSchemaVersion=1), {"ok": 1}),
            ("node_committed", call("node_committed", runId="r1", nodeId="n1", attemptNo=1, receipt='{"ok":true}',
                                    observedRevision=4, resultHash="rh", resultSchemaVersion=1), {"ok": None}),
            ("node_find", call("node_find", packId="p1", runId="r1", nodeId="n1"),
             node_ok("doc/w1", "committed", observedRevision=4, attemptCount=1, receipt='{"ok":true}')),
            ("run_output_put", call("run_output_put", packId="p1", runId="r1", seq=0, outputKind="text", nodeId="n1",
                                    attemptNo=1, toolCallId="tc1", name="out", schemaVersion=1, content="hello"),
             {"ok": {"seq": 0, "ref": {"hash": sha("hello"), "bytes": 5, "schemaVersion": 1}}}),
            ("run_finish with open", call("run_finish", runId="r1", status="open", errorClass=None),
             {"err": "run_finish: 'open' is not a terminal status"}),
            ("run_finish", call("run_finish", runId="r1", status="succeeded", errorClass=None, actuals=ACTUALS),
             {"ok": None}),
            ("a pass without evidence is refused", call("run_verdicts_put", runId="r1", packId="p1", verdicts=[
                VERDICT_P, dict(VERDICT_Q, verdict="pass")]),
             {"err": "run_verdicts_put: a `pass` on (deliverable 1, q) carries no evidence_refs \u2014 "
                     "missing durable evidence is `unknown`, never `pass`"}),
            ("nothing of a refused batch is stored", call("run_verdicts_get", runId="r1"), {"ok": []}),
            ("run_verdicts_put", call("run_verdicts_put", runId="r1", packId="p1",
                                      verdicts=[{k: v for k, v in VERDICT_P.items() if v is not None}, VERDICT_Q]),
             {"ok": None}),
            ("run_verdicts_get", call("run_verdicts_get", runId="r1"), {"ok": [VERDICT_P, VERDICT_Q]}),
            ("run_get after finish", call("run_get", runId="r1"),
             lambda a: masked(a, TIMES)["ok"]["run"] == run_row("succeeded", ACTUALS, "<t>")
             and [n["nodeId"] for n in a["ok"]["nodes"]] == ["n1", "n2"]),
            ("runs_for_pack", call("runs_for_pack", packId="p1", sinceMs=0, status=None, limit=10),
             eq_masked({"ok": [run_row("succeeded", ACTUALS, "<t>")]}, TIMES)),
            # The landing node's effect key is the packs ledger's id of the same effect.
            ("workspace for the landing", call("pack_envelope", request={"ws_id": "w1", "record": {"row": ws_row}}),
             lambda a: (a.get("ok") or {}).get("outcome") == "applied"),
            ("landing commit", call("pack_commit", request={
                "ws_id": "w1", "pack_id": "p1", "mode": {"mode": "create_absent"}, "content": "{}",
                "effect": {"owner_run_id": "r1", "op_id": "doc/w1", "plan_version": 1},
                "writer_version": 1, "next_seq": 1}), lambda a: (a.get("ok") or {}).get("outcome") == "applied"),
            ("ledger lookup", call("pack_effect_lookup", wsId="w1", packId="p1", ownerRunId="r1", opId="doc/w1"),
             lambda a: isinstance(a.get("ok"), list) and len(a["ok"]) == 1),
            ("run_prune_pack", call("run_prune_pack", packId="p1"),
             {"ok": {"runs": 1, "nodes": 2, "attempts": 1, "outputs": 1, "entries": 0, "events": 0, "blobs": 3}}),
            ("run gone after prune", call("run_get", runId="r1"), {"ok": None}),
            ("verdicts gone after prune", call("run_verdicts_get", runId="r1"), {"ok": []}),
            ("journal entries of other namespaces stay", call("journal_get", ns="n", id="e2"),
             lambda a: (a.get("ok") or {}).get("entry", {}).get("status") == "Open"),
        ]
        answers, _ = t.run_rows(p, rows)
        by_label = dict(zip((r[0] for r in rows), answers))
        node = by_label.get("node_prepare derives the landing op id", {}).get("ok") or {}
        ledger = by_label.get("ledger lookup", {}).get("ok") or [{}]
        t.check("node effect key equals the packs ledger's effect id", node.get("effectKey"),
                ledger[0].get("effect_id") or "<no ledger row>")

        db = os.path.join(p.data_dir, "journal.sqlite3")
        t.check("journal file in the data directory", os.path.exists(db), True)
        t.check("one blob row per content", sqlite_rows(db, "SELECT ns, hash, bytes, schema_version FROM journal_blobs "
                                                            "WHERE ns = 'n' ORDER BY hash"),
                sorted([["n", sha("x"), "1", "1"], ["n", blob_hash, "6", "1"]], key=lambda r: r[1]))
        t.check("events of e1 on disk", sqlite_rows(db, "SELECT seq, kind FROM journal_events WHERE ns = 'n' AND "
                                                        "id = 'e1' ORDER BY seq"),
                [["0", "k"], ["1", "k2"], ["2", "ref"]])
        t.check("entry statuses on disk", sqlite_rows(db, "SELECT id, status, result FROM journal_entries WHERE "
                                                          "ns = 'n' ORDER BY id"),
                [["e1", "open", ""], ["e2", "Open", ""]])
        t.check("no run rows left after prune", sqlite_rows(db, "SELECT COUNT(*) FROM journal_runs"), [["0"]])
        t.check("agent-run blobs pruned", sqlite_rows(db, "SELECT COUNT(*) FROM journal_blobs WHERE ns = 'agent-run'"),
                [["0"]])
    return t.finish()


if __name__ == "__main__":
    main_of(main)
