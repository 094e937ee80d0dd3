#!/usr/bin/env python3
"""Documents, notes and the indexer through the console, checked against the stores with the sqlite3 CLI."""
import os

from console_lib import Profile, Table, call, sqlite_rows, is_int, main_of


def bad(cmd, key, detail):
    return {"err": f"invalid args `{key}` for command `{cmd}`: {detail}"}


def missing(cmd, key):
    return bad(cmd, key, f"command {cmd} missing required key {key}")


def hits(*texts, vector=False):
    """Predicate: the hits' texts in this order; keyword-only while the hash fallback serves."""
    def pred(a):
        got = a.get("ok")
        if not isinstance(got, list) or [h.get("text") for h in got] != list(texts):
            return False
        for h in got:
            if list(h) != ["chunk_id", "doc_id", "chunk_idx", "text", "semantic_distance", "bm25_rank"]:
                return False
            if not is_int(h["chunk_id"]) or not isinstance(h["bm25_rank"], float):
                return False
            if (h["semantic_distance"] is None) == vector:
                return False
        return True
    return pred


def count_of(n):
    return lambda a: isinstance(a.get("ok"), list) and len(a["ok"]) == n


def decision_or_null(a):
    d = a.get("ok", "missing")
    if d is None:
        return True
    return (isinstance(d, dict) and list(d) == ["mode", "signals", "reason", "evaluated_at"]
            and d["mode"] in ("Full", "Throttled", "Paused") and is_int(d["evaluated_at"])
            and list(d["signals"]) == ["battery", "idle", "thermal", "cpu_load"])


NOTE = {"id": "n1", "body": "Buy oat milk", "createdAt": 10, "content": {"b": 1, "a": [2]}, "done": False,
        "tags": None}
NOTE_OUT = {"id": "n1", "body": "Buy oat milk", "list": None, "done": False, "content": {"a": [2], "b": 1},
            "due": None, "remindAt": None, "nextFireAt": None, "snoozedTo": None, "recurrence": None, "source": None,
            "pinned": None, "color": None, "tags": None, "attachments": None, "createdAt": 10, "updatedAt": None,
            "completedAt": None, "deletedAt": None}


def main(console):
    t = Table("search")
    with Profile(console) as p:
        docs_db = os.path.join(p.data_dir, "docs.sqlite3")
        notes_db = os.path.join(p.data_dir, "notes.sqlite3")
        A = "docs_add_chunk"
        chunk = {"doc_id": "agent:a1:notes.md", "chunk_idx": 0, "text": "alpha beta gamma", "range_start": 0,
                 "range_end": 16}
        rows = [
            # docs_add_chunk: both forms, replacement, refusals
            ("add a chunk (object form)", call(A, c=chunk), {"ok": 1}),
            ("add a chunk (array form)", call(A, c=["agent:a1:notes.md", 1, "delta alpha", 17, 28]), {"ok": 2}),
            ("an extra key is ignored", call(A, c=dict(chunk, doc_id="Agent:B2:x", extra=True, text="epsilon")),
             {"ok": 3}),
            ("the same (doc_id, chunk_idx) replaces the chunk", call(A, c=dict(chunk, text="alpha beta gamma!")),
             {"ok": 1}),
            ("four elements", call(A, c=["d", 0, "t", 0]),
             bad(A, "c", "invalid length 4, expected struct NewDocChunk with 5 elements")),
            ("six elements", call(A, c=["d", 0, "t", 0, 1, 2]),
             bad(A, "c", "invalid length 6, expected fewer elements in array")),
            ("no range_end", call(A, c={"doc_id": "d", "chunk_idx": 0, "text": "t", "range_start": 0}),
             bad(A, "c", "missing field `range_end`")),
            ("neither text nor range_end names text", call(A, c={"doc_id": "d", "chunk_idx": 0, "range_start": 0}),
             bad(A, "c", "missing field `text`")),
            ("a fractional index", call(A, c=dict(chunk, chunk_idx=1.5)),
             bad(A, "c", "invalid type: floating point `1.5`, expected i64")),
            ("not a record", call(A, c="chunk"), bad(A, "c", 'invalid type: string "chunk", expected struct NewDocChunk')),
            ("no c", call(A), missing(A, "c")),
            ("null c", call(A, c=None), bad(A, "c", "invalid type: null, expected struct NewDocChunk")),
            # search (the hash fallback serves: keyword hits only)
            ("search", call("docs_search_hybrid", query="alpha", k=20), hits("delta alpha", "alpha beta gamma!")),
            ("k 0 searches for one", call("docs_search_hybrid", query="alpha", k=0), count_of(1)),
            ("k -3 searches for one", call("docs_search_hybrid", query="alpha", k=-3), count_of(1)),
            ("prefix null is every document", call("docs_search_hybrid", query="epsilon", k=5, docIdPrefix=None),
             hits("epsilon")),
            ("prefix is LIKE", call("docs_search_hybrid", query="epsilon", k=5, docIdPrefix="agent:b"), hits("epsilon")),
            ("prefix filters", call("docs_search_hybrid", query="epsilon", k=5, docIdPrefix="agent:a1:"), {"ok": []}),
            ("everyday punctuation", call("docs_search_hybrid", query="gamma!", k=5), hits("alpha beta gamma!")),
            ("a lone quote finds nothing by keyword", call("docs_search_hybrid", query='"', k=5), {"ok": []}),
            ("k as a string", call("docs_search_hybrid", query="a", k="5"),
             bad("docs_search_hybrid", "k", 'invalid type: string "5", expected i64')),
            ("k as a fraction", call("docs_search_hybrid", query="a", k=2.5),
             bad("docs_search_hybrid", "k", "invalid type: floating point `2.5`, expected i64")),
            ("no query", call("docs_search_hybrid", k=5), missing("docs_search_hybrid", "query")),
            # the agent tool: its own corpus unless a prefix is given, one audit row per accepted call
            ("agent search: own corpus only", call("agent_query_doc", agentId="a1", query="alpha", k=500),
             hits("delta alpha", "alpha beta gamma!")),
            ("agent search: another agent's corpus is not searched",
             call("agent_query_doc", agentId="a1", query="epsilon", k=-4), {"ok": []}),
            ("agent search: the corpus prefix is exact, case included",
             call("agent_query_doc", agentId="B2", query="epsilon", k=3), {"ok": []}),
            ("agent search with a LIKE prefix", call("agent_query_doc", agentId="a1", query="\u20ac", k=3,
                                                    docIdPrefix='agent:b"\\'), {"ok": []}),
            ("agent search with a prefix", call("agent_query_doc", agentId="a1", query="epsilon", k=3, docIdPrefix=""),
             hits("epsilon")),
            ("agent search: k as a string is refused unaudited", call("agent_query_doc", agentId="a1", query="x", k="3"),
             bad("agent_query_doc", "k", 'invalid type: string "3", expected i64')),
            ("agent search: no agent", call("agent_query_doc", query="x", k=3), missing("agent_query_doc", "agentId")),
            # listings
            ("doc ids: LIKE ignores ASCII case", call("docs_list_doc_ids_by_prefix", prefix="AGENT:"),
             {"ok": ["Agent:B2:x", "agent:a1:notes.md"]}),
            ("doc ids: _ is a wildcard", call("docs_list_doc_ids_by_prefix", prefix="agent:_1"),
             {"ok": ["agent:a1:notes.md"]}),
            ("doc ids: no prefix", call("docs_list_doc_ids_by_prefix"), missing("docs_list_doc_ids_by_prefix", "prefix")),
            ("chunks of a document", call("docs_list_chunks_for_doc", docId="agent:a1:notes.md"),
             {"ok": [{"chunkIdx": 0, "text": "alpha beta gamma!", "contextBlurb": None},
                     {"chunkIdx": 1, "text": "delta alpha", "contextBlurb": None}]}),
            ("chunks of an unknown document", call("docs_list_chunks_for_doc", docId="nope"), {"ok": []}),
            ("set a blurb", call("docs_set_context_blurb", docId="agent:a1:notes.md", chunkIdx=1, blurb="About delta."),
             {"ok": None}),
            ("blurb of a missing chunk is no error", call("docs_set_context_blurb", docId="nope", chunkIdx=0, blurb="b"),
             {"ok": None}),
            ("blurb index as text", call("docs_set_context_blurb", docId="d", chunkIdx="0", blurb="b"),
             bad("docs_set_context_blurb", "chunkIdx", 'invalid type: string "0", expected i64')),
            ("the blurb is listed", call("docs_list_chunks_for_doc", docId="agent:a1:notes.md"),
             lambda a: a["ok"][1] == {"chunkIdx": 1, "text": "delta alpha", "contextBlurb": "About delta."}),
            ("soft delete", call("docs_soft_delete_doc", docId="agent:a1:notes.md"), {"ok": 2}),
            ("soft delete again", call("docs_soft_delete_doc", docId="agent:a1:notes.md"), {"ok": 0}),
            ("soft-deleted chunks are not found", call("docs_search_hybrid", query="alpha", k=5), {"ok": []}),
            ("nor listed", call("docs_list_doc_ids_by_prefix", prefix=""), {"ok": ["Agent:B2:x"]}),
            ("revived by adding", call(A, c=chunk), {"ok": 1}),
            # indexer
            ("status is null or the decision", call("indexer_status"), decision_or_null),
            ("force a mode", call("indexer_set_mode", mode="paused"), {"ok": None}),
            ("modes are lower case", call("indexer_set_mode", mode="Paused"), {"err": "unknown mode: Paused"}),
            ("mode must be text", call("indexer_set_mode", mode=1),
             bad("indexer_set_mode", "mode", "invalid type: integer `1`, expected a string")),
            ("no mode", call("indexer_set_mode"), missing("indexer_set_mode", "mode")),
            # notes
            ("no notes yet", call("notes_list"), {"ok": []}),
            ("upsert", call("notes_upsert", note=NOTE), {"ok": None}),
            ("listed with every key, objects in key order", call("notes_list"), {"ok": [NOTE_OUT]}),
            ("array form of 19", call("notes_upsert", note=["n2", "Second note", None, None, None, None, None, None,
                                                             None, None, None, None, None, None, None, 20, None,
                                                             None, 25]), {"ok": None}),
            ("array form of 18", call("notes_upsert", note=["x", "b"] + [None] * 13 + [1, None, None]),
             bad("notes_upsert", "note", "invalid length 18, expected struct NoteRow with 19 elements")),
            ("done as 1", call("notes_upsert", note=dict(NOTE, done=1)),
             bad("notes_upsert", "note", "invalid type: integer `1`, expected a boolean")),
            ("created_at is not createdAt", call("notes_upsert", note={"id": "x", "body": "b", "created_at": 1}),
             bad("notes_upsert", "note", "missing field `createdAt`")),
            ("bulk", call("notes_bulk_upsert", notes=[{"id": "n3", "body": "third", "createdAt": 30},
                                                      {"id": "n3", "body": "third again", "createdAt": 31}]),
             {"ok": 2}),
            ("bulk of none", call("notes_bulk_upsert", notes=[]), {"ok": 0}),
            ("bulk with a bad note writes nothing", call("notes_bulk_upsert", notes=[{"id": "n4", "body": "b",
                                                                                      "createdAt": 1}, {"id": "n5"}]),
             bad("notes_bulk_upsert", "notes", "missing field `body`")),
            ("search", call("notes_search", query="oat milk"), {"ok": ["n1"]}),
            ("search finds soft-deleted notes", call("notes_search", query="second"), {"ok": ["n2"]}),
            ("hostile search", call("notes_search", query='"AND OR NOT* ('), {"ok": []}),
            ("blank search", call("notes_search", query=" \t "), {"ok": []}),
            ("delete", call("notes_delete", id="n1"), {"ok": None}),
            ("delete a missing note", call("notes_delete", id="n1"), {"ok": None}),
            ("after delete", call("notes_list"), lambda a: [n["id"] for n in a["ok"]] == ["n2", "n3"]),
            ("meta never set", call("notes_meta_get", key="page.theme"), {"ok": None}),
            ("meta set empty", call("notes_meta_set", key="page.theme", value=""), {"ok": None}),
            ("meta read empty", call("notes_meta_get", key="page.theme"), {"ok": ""}),
            ("meta replaced", call("notes_meta_set", key="page.theme", value="dark"), {"ok": None}),
            ("meta read", call("notes_meta_get", key="page.theme"), {"ok": "dark"}),
            ("meta value must be text", call("notes_meta_set", key="k", value=None),
             bad("notes_meta_set", "value", "invalid type: null, expected a string")),
            ("meta needs a key", call("notes_meta_get"), missing("notes_meta_get", "key")),
        ]
        t.run_rows(p, rows)
        t.check("the chunk store as sqlite3 sees it",
                sqlite_rows(docs_db, "SELECT id, doc_id, chunk_idx, deleted_at IS NULL, context_blurb FROM doc_chunks "
                                     "ORDER BY id"),
                [["1", "agent:a1:notes.md", "0", "1", ""], ["2", "agent:a1:notes.md", "1", "0", "About delta."],
                 ["3", "Agent:B2:x", "0", "1", ""]])
        t.check("full-text rows of live chunks only", sqlite_rows(docs_db, "SELECT rowid FROM doc_chunks_fts ORDER BY rowid"),
                [["1"], ["3"]])
        audit_db = os.path.join(p.data_dir, "audit", "agent-audit.sqlite3")
        t.check("one audit row per accepted agent search",
                sqlite_rows(audit_db, "SELECT agent_id, tool, args_json, result_summary, ok, duration_ms >= 0, ts > 0 "
                                      "FROM agent_audit ORDER BY id"),
                [["a1", "agent_query_doc", '{"q_len":5,"k":500,"prefix":null}', "returned 2 chunks", "1", "1", "1"],
                 ["a1", "agent_query_doc", '{"q_len":7,"k":-4,"prefix":null}', "returned 0 chunks", "1", "1", "1"],
                 ["B2", "agent_query_doc", '{"q_len":7,"k":3,"prefix":null}', "returned 0 chunks", "1", "1", "1"],
                 ["a1", "agent_query_doc", '{"q_len":3,"k":3,"prefix":"agent:b\\"\\\\"}', "returned 0 chunks", "1",
                  "1", "1"],
                 ["a1", "agent_query_doc", '{"q_len":7,"k":3,"prefix":""}', "returned 1 chunks", "1", "1", "1"]])
        t.check("notes and their full-text rows", sqlite_rows(notes_db, "SELECT (SELECT count(*) FROM notes), "
                                                                         "(SELECT count(*) FROM notes_fts)"),
                [["2", "2"]])
        t.check("stored JSON is compact with sorted keys",
                sqlite_rows(notes_db, "SELECT content FROM notes WHERE id = 'n2'"), [[""]])
    return t.finish()


if __name__ == "__main__":
    main_of(main)
