#!/usr/bin/env python3
"""The agent tools' and bots' 21 commands through the console, bad arguments included: the audit rows
read back by the sqlite3 CLI (one per call that reaches its tool, none for a refused call), corpus chunks in
the docs store, bot folders on disk, and bundles checked with gzip, GNU tar and Python's tarfile."""
import base64
import gzip
import io
import json
import os
import subprocess
import tarfile
import tempfile

from console_lib import (Profile, Table, args_err, call, clip_text_model, is_int, main_of, missing, sqlite_rows,
                         write_photo_vectors)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def ok_where(pred):
    return lambda a: "ok" in a and pred(a["ok"])


def err_starting(prefix):
    return lambda a: a.get("err", "").startswith(prefix)


def tools_and_audit(console, t):
    with Profile(console) as p:
        rows = [
            # Refused by the argument wrapper: no body, no audit row.
            ("get photo, no agent", call("agent_get_photo", id=1), missing("agent_get_photo", "agentId")),
            ("search, filter text", call("agent_search_photos", agentId="a", filter="x"),
             args_err("agent_search_photos", "filter", 'invalid type: string "x", expected struct ListFilter')),
            ("text search, k 1.5", call("agent_search_photos_text", agentId="a", query="q", k=1.5),
             args_err("agent_search_photos_text", "k", "invalid type: floating point `1.5`, expected i64")),
            ("similar, no k", call("agent_find_similar_photos", agentId="a", photoId=1),
             missing("agent_find_similar_photos", "k")),
            ("health, agent number", call("agent_get_index_health", agentId=3),
             args_err("agent_get_index_health", "agentId", "invalid type: integer `3`, expected a string")),
            ("status, no agent", call("agent_get_index_status"), missing("agent_get_index_status", "agentId")),
            ("reindex, short array", call("agent_request_reindex", agentId="a", proposal=["why"]),
             args_err("agent_request_reindex", "proposal",
                      "invalid length 1, expected struct ReindexProposal with 2 elements")),
            ("reindex, repeated key is refused below", call("agent_request_reindex", agentId="a", proposal={"x": 1}),
             args_err("agent_request_reindex", "proposal", "missing field `reason`")),
            ("audit, no limit", call("agent_audit_recent"), missing("agent_audit_recent", "limit")),
            ("audit, limit 2.5", call("agent_audit_recent", limit=2.5),
             args_err("agent_audit_recent", "limit", "invalid type: floating point `2.5`, expected i64")),
            ("audit, nothing yet", call("agent_audit_recent", limit=10), {"ok": []}),
            # Photos to look at.
            ("add a", call("photos_add", p=["/pics", "a.jpg", "/pics/a.jpg", 1, 1, None, None, None, [1, 2, 3, 4, 5, 6, 7, 8],
                                           None]), {"ok": 1}),
            ("add b", call("photos_add", p=["/pics", "b.jpg", "/pics/b.jpg", 2, 1, None, None, None, None, "/t/b.webp"]),
             {"ok": 2}),
            # Audited calls that reach their tool.
            ("search, limit 500", call("agent_search_photos", agentId="a1", filter={"limit": 500, "search": "a"}),
             ok_where(lambda v: [x["id"] for x in v] == [1] and v[0]["phash"] == [1, 2, 3, 4, 5, 6, 7, 8])),
            ("search, array form", call("agent_search_photos", agentId="a1", filter=[None] * 7),
             ok_where(lambda v: sorted(x["id"] for x in v) == [1, 2])),
            ("text search without the model", call("agent_search_photos_text", agentId="a1", query="café", k=0),
             err_starting("model: ")),
            ("similar without a vector", call("agent_find_similar_photos", agentId="a1", photoId=1, k=1000),
             {"err": "sqlite: Query returned no rows"}),
            ("get photo", call("agent_get_photo", agentId="a1", id=1),
             ok_where(lambda v: v["relpath"] == "a.jpg" and v["phash"] is None)),
            ("get missing photo", call("agent_get_photo", agentId="", id=7), {"ok": None}),
            ("health", call("agent_get_index_health", agentId="a2"),
             {"ok": {"recent_failures": 0, "last_failure_reason": None, "stale_thumb_errors": 0,
                     "watched_dir_count": 0}}),
            ("status", call("agent_get_index_status", agentId="a2"),
             ok_where(lambda v: list(v) == ["photos_indexed", "photos_with_thumb", "photos_with_embedding",
                                            "embed_jobs_pending", "embed_jobs_running", "embed_jobs_failed", "mode",
                                            "mode_reason"] and v["photos_indexed"] == 2 and v["photos_with_thumb"] == 1
                      and v["mode"] in ("Full", "Throttled", "Paused"))),
            ("reindex", call("agent_request_reindex", agentId="a2", proposal={"reason": "stale", "extra": 1}),
             {"ok": {"kind": "reindex_required_confirmation", "proposal": {"reason": "stale", "watched_dir": None},
                     "estimated_cost_label": "~0 seconds"}}),
            ("reindex, array form", call("agent_request_reindex", agentId="a2", proposal=["r", "/pics"]),
             ok_where(lambda v: v["proposal"] == {"reason": "r", "watched_dir": "/pics"})),
            # Reading the log back.
            ("audit, limit 0 gives one", call("agent_audit_recent", limit=0), ok_where(lambda v: len(v) == 1)),
            ("audit, one agent", call("agent_audit_recent", agentId="a2", limit=1000),
             ok_where(lambda v: len(v) == 4 and all(r["agent_id"] == "a2" for r in v))),
            ("audit, empty agent id", call("agent_audit_recent", agentId="", limit=5),
             ok_where(lambda v: [(r["tool"], r["result_summary"], r["ok"]) for r in v] ==
                      [("agent_get_photo", "photo 7 not found", True)])),
            ("audit, all, sorted keys", call("agent_audit_recent", agentId=None, limit=100),
             ok_where(lambda v: len(v) == 10 and all(list(r) == ["agent_id", "args_json", "duration_ms", "ok",
                                                                 "result_summary", "tool", "ts"] for r in v))),
        ]
        t.run_rows(p, rows)
        db = os.path.join(p.data_dir, "audit", "agent-audit.sqlite3")
        t.check("one audit row per call that reached its tool, with its args form",
                sqlite_rows(db, "SELECT agent_id, tool, args_json, ok FROM agent_audit ORDER BY id"),
                [["a1", "agent_search_photos",
                  '{"date_from":null,"date_to":null,"by_exif_date":null,"sort":null,"search":"a","limit":500,'
                  '"offset":null}', "1"],
                 ["a1", "agent_search_photos",
                  '{"date_from":null,"date_to":null,"by_exif_date":null,"sort":null,"search":null,"limit":null,'
                  '"offset":null}', "1"],
                 ["a1", "agent_search_photos_text", '{"q_len":5,"k":1}', "0"],
                 ["a1", "agent_find_similar_photos", '{"photo_id":1,"k":200}', "0"],
                 ["a1", "agent_get_photo", '{"id":1}', "1"],
                 ["", "agent_get_photo", '{"id":7}', "1"],
                 ["a2", "agent_get_index_health", "{}", "1"],
                 ["a2", "agent_get_index_status", "{}", "1"],
                 ["a2", "agent_request_reindex", '{"reason":"stale","watched_dir":null}', "1"],
                 ["a2", "agent_request_reindex", '{"reason":"r","watched_dir":"/pics"}', "1"]])
        t.check("summaries", sqlite_rows(db, "SELECT result_summary FROM agent_audit WHERE ok = 1 ORDER BY id"),
                [["returned 1 photos"], ["returned 2 photos"], ["found photo 1"], ["photo 7 not found"],
                 ["0 failed jobs (24h); 0 stale thumbs; 0 watched dirs"], ["2/1 indexed; 0 pending embed"],
                 ["proposed reindex of 2 photos"], ["proposed reindex of 2 photos"]])


def text_search_with_model(console, t):
    """The agent's text search uses the photo library's CLIP text encoder."""
    with Profile(console) as p:
        embeds = clip_text_model(p)
        p.run([call("photos_add", p=["/pics", f"p{i}.jpg", f"/pics/p{i}.jpg", i, 1, None, None, None, None, None])
               for i in range(1, 4)])
        t.check("vectors written", write_photo_vectors(p, {2: embeds["the cat"], 3: embeds["A Dog on the Beach"]}), 0)
        t.run_rows(p, [
            ("text search: the photo of its own vector, k 0 gives one",
             call("agent_search_photos_text", agentId="a", query="the cat", k=0),
             ok_where(lambda v: [x["id"] for x in v] == [2] and v[0]["phash"] is None)),
            ("similar leaves the photo out", call("agent_find_similar_photos", agentId="a", photoId=2, k=10),
             ok_where(lambda v: [x["id"] for x in v] == [3])),
        ])
        db = os.path.join(p.data_dir, "audit", "agent-audit.sqlite3")
        t.check("text search logged by length", sqlite_rows(db, "SELECT args_json, result_summary FROM agent_audit"),
                [['{"q_len":7,"k":1}', "returned 1 matching photos"], ['{"photo_id":2,"k":10}', "returned 1 similar"]])


def corpora(console, t):
    with Profile(console) as p:
        docs = os.path.join(p.home, "docs")
        write(os.path.join(docs, "Notes.md"), "one\n\ntwo")
        write(os.path.join(docs, "sub", "paper.PDF"), b"%PDF-1.4 \x00\xff")
        write(os.path.join(docs, "node_modules", "x.md"), "skipped")
        write(os.path.join(docs, "bad.txt"), b"\xff")
        write(os.path.join(p.home, "outside.pdf"), b"%PDF")
        pdf = os.path.join(docs, "sub", "paper.PDF")
        rows = [
            ("read before the folder is known", call("agent_read_file_bytes", path=pdf),
             {"err": "path outside the agent corpus folders: " + pdf}),
            ("index", call("agent_index_corpus", agentId="a_1", folder=docs),
             {"ok": {"agent_id": "a_1", "files_indexed": 1, "chunks_written": 1,
                     "skipped": ["bad.txt — read: stream did not contain valid UTF-8"]}}),
            ("index another agent", call("agent_index_corpus", agentId="ab1", folder=docs),
             ok_where(lambda v: v["files_indexed"] == 1)),
            ("index, not a folder", call("agent_index_corpus", agentId="a", folder=pdf),
             {"err": "not a directory: " + pdf}),
            ("index, agent id with a colon", call("agent_index_corpus", agentId="a:b", folder=docs),
             {"err": "invalid agent_id: a:b"}),
            ("index, no folder", call("agent_index_corpus", agentId="a"), missing("agent_index_corpus", "folder")),
            ("pdfs", call("agent_list_corpus_pdfs", folder=docs), {"ok": ["sub/paper.PDF"]}),
            ("pdfs, not a folder", call("agent_list_corpus_pdfs", folder="/no/such"), {"err": "not a directory: /no/such"}),
            ("read a corpus pdf", call("agent_read_file_bytes", path=pdf),
             {"ok": list(b"%PDF-1.4 \x00\xff")}),
            ("read outside", call("agent_read_file_bytes", path=os.path.join(docs, "..", "outside.pdf")),
             {"err": "path outside the agent corpus folders: " + os.path.join(docs, "..", "outside.pdf")}),
            ("read a folder", call("agent_read_file_bytes", path=docs), {"err": "not a file: " + docs}),
            ("read, path number", call("agent_read_file_bytes", path=1),
             args_err("agent_read_file_bytes", "path", "invalid type: integer `1`, expected a string")),
            ("clear a_1 leaves ab1", call("agent_clear_corpus", agentId="a_1"), {"ok": 1}),
            ("clear again", call("agent_clear_corpus", agentId="a_1"), {"ok": 0}),
            ("clear, empty id", call("agent_clear_corpus", agentId=""), {"err": "invalid agent_id: "}),
        ]
        t.run_rows(p, rows)
        t.check("chunks in the docs store",
                sqlite_rows(os.path.join(p.data_dir, "docs.sqlite3"),
                            "SELECT doc_id, chunk_idx, replace(text, char(10), '|'), range_start, range_end, "
                            "deleted_at IS NULL FROM doc_chunks ORDER BY doc_id"),
                [["agent:a_1:Notes.md", "0", "one||two", "0", "8", "0"],
                 ["agent:ab1:Notes.md", "0", "one||two", "0", "8", "1"]])


def bots(console, t):
    with Profile(console) as p:
        src = os.path.join(p.home, "src")
        write(os.path.join(src, "a.md"), "alpha")
        write(os.path.join(src, "x.docx"), "no")
        write(os.path.join(src, "sub", "d.pdf"), "%PDF")
        write(os.path.join(src, ".env"), "SECRET")
        bots_dir = os.path.join(p.data_dir, "bots")
        spec = {"botId": "helper", "name": "Helper", "instructions": "Help.", "corpusMode": "owned",
                "corpusSource": src, "welcomeMessage": "Hi\n", "suggestedQuestions": ["q?"], "exposeMcp": True}
        rows = [
            ("scaffold", call("bot_scaffold", spec=spec),
             {"ok": {"botId": "helper", "folderPath": os.path.join(bots_dir, "helper"), "filesCopied": 2}}),
            ("scaffold again", call("bot_scaffold", spec=spec),
             {"err": "bot folder already exists: " + os.path.join(bots_dir, "helper")}),
            ("scaffold, array form", call("bot_scaffold", spec=["plain", "P", "", "none", None, None, None, None]),
             ok_where(lambda v: v["filesCopied"] == 0)),
            ("scaffold, short array", call("bot_scaffold", spec=["x", "X", "", "none"]),
             args_err("bot_scaffold", "spec", "invalid length 4, expected struct ScaffoldSpec with 8 elements")),
            ("scaffold, no name", call("bot_scaffold", spec={"botId": "x", "instructions": "", "corpusMode": "none"}),
             args_err("bot_scaffold", "spec", "missing field `name`")),
            ("scaffold, bad id", call("bot_scaffold", spec={**spec, "botId": "a b"}),
             {"err": "bot_id has illegal chars: a b"}),
            ("scaffold, source holding the bots", call("bot_scaffold", spec={**spec, "botId": "loop", "corpusSource": p.home}),
             {"err": "corpus source (" + p.home + ") contains the bot's own folder; copying it would copy the "
                     "destination into itself and destroy every bot's corpus on the way"}),
            ("exists", call("bot_folder_exists", botId="helper"), {"ok": True}),
            ("exists, not yet", call("bot_folder_exists", botId="loop"), {"ok": False}),
            ("path", call("bot_folder_path", botId="nobody"), {"ok": os.path.join(bots_dir, "nobody")}),
            ("corpus path, owned", call("bot_corpus_path", botId="helper", corpusMode="owned"),
             {"ok": os.path.join(bots_dir, "helper", "corpus")}),
            ("corpus path, linked", call("bot_corpus_path", botId="any id!", corpusMode="linked", corpusSource=" /d "),
             {"ok": " /d "}),
            ("corpus path, none", call("bot_corpus_path", botId="x", corpusMode="none", corpusSource=None), {"ok": ""}),
            ("corpus path, no mode", call("bot_corpus_path", botId="x"), missing("bot_corpus_path", "corpusMode")),
            ("set corpus, owned again", call("bot_set_corpus", botId="helper", corpus={"mode": "owned", "source": src}),
             {"ok": {"botId": "helper", "folderPath": os.path.join(bots_dir, "helper"), "filesCleared": 2,
                     "filesCopied": 2}}),
            ("set corpus, array", call("bot_set_corpus", botId="plain", corpus=["none"]),
             ok_where(lambda v: v["filesCleared"] == 0)),
            ("set corpus, empty array", call("bot_set_corpus", botId="plain", corpus=[]),
             args_err("bot_set_corpus", "corpus", "invalid length 0, expected struct CorpusSpec with 2 elements")),
            ("set corpus, missing bot", call("bot_set_corpus", botId="gone", corpus={"mode": "none"}),
             {"err": "bot folder missing: " + os.path.join(bots_dir, "gone")}),
            ("pack, owned", call("bot_pack", botId="helper", corpus={"mode": "owned"}),
             ok_where(lambda v: v["filesPacked"] == 6 and v["corpusFiles"] == 2 and is_int(v["bundleBytes"]))),
            ("pack, no corpus", call("bot_pack", botId="helper"), missing("bot_pack", "corpus")),
            ("pack, missing bot", call("bot_pack", botId="gone", corpus={"mode": "none"}),
             {"err": "bot folder missing: " + os.path.join(bots_dir, "gone")}),
            ("show, missing bot", call("bot_show_in_folder", botId="gone"),
             {"err": "bot folder missing: " + os.path.join(bots_dir, "gone")}),
            ("unpack, bad base64", call("bot_unpack", botId="new", bundleB64="H4sI\n"),
             {"err": "base64 decode: Invalid symbol 10, offset 4."}),
            ("unpack, plain bytes", call("bot_unpack", botId="new", bundleB64=base64.b64encode(b"plain tar").decode()),
             {"err": "tar entry: invalid gzip header"}),
            ("unpack, no bundle", call("bot_unpack", botId="new"), missing("bot_unpack", "bundleB64")),
            ("delete, no marker", call("bot_delete_folder", botId="plain"), {"ok": None}),
            ("delete, missing", call("bot_delete_folder", botId="gone"), {"ok": None}),
        ]
        answers, _ = t.run_rows(p, rows)
        packed = answers[18].get("ok", {}) if len(answers) > 18 else {}
        bundle = base64.b64decode(packed.get("bundleB64", ""))
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "b.tgz")
            with open(path, "wb") as f:
                f.write(bundle)
            t.check("gzip -t", subprocess.run(["gzip", "-t", path]).returncode, 0)
            listing = subprocess.run(["tar", "--numeric-owner", "-tvzf", path], capture_output=True, text=True,
                                     env={**os.environ, "TZ": "UTC"}).stdout
            t.check("tar -tvzf: bot.json made from nothing, mtime 0",
                    any(line.startswith("-rw-r--r-- 0/0") and line.endswith("1970-01-01 00:00 bot.json")
                        for line in listing.splitlines()), True)
            with tarfile.open(path, "r:gz") as tf:
                names = sorted(m.name for m in tf.getmembers())
                manifest = json.loads(tf.extractfile("bot.json").read())
            t.check("tarfile names", names, ["bot.json", "corpus/a.md", "corpus/sub/d.pdf", "instructions.md",
                                             "prompts/suggested.json", "prompts/welcome.md"])
            t.check("bundle manifest", manifest["corpus"], {"mode": "owned"})
        # A hostile bundle made here: nothing outside, nothing left behind.
        raw = io.BytesIO()
        with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tf:
            for name, data in (("../evil.md", b"x"), ("instructions.md", b"ok"), ("corpus/a.md", b"a")):
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tf.addfile(info, io.BytesIO(data))
            link = tarfile.TarInfo("bot.json")
            link.type = tarfile.SYMTYPE
            link.linkname = "/etc/passwd"
            tf.addfile(link)
        hostile = base64.b64encode(gzip.compress(raw.getvalue())).decode()
        before = sorted(os.listdir(bots_dir))
        t.run_rows(p, [
            ("unpack the packed bot", call("bot_unpack", botId="copy", bundleB64=packed.get("bundleB64", "")),
             {"ok": {"botId": "copy", "folderPath": os.path.join(bots_dir, "copy"), "filesExtracted": 6}}),
            ("unpack onto an existing id", call("bot_unpack", botId="copy", bundleB64=packed.get("bundleB64", "")),
             {"err": "bot folder already exists; pick a different id: " + os.path.join(bots_dir, "copy")}),
            ("unpack a hostile bundle", call("bot_unpack", botId="hostile", bundleB64=hostile),
             {"ok": {"botId": "hostile", "folderPath": os.path.join(bots_dir, "hostile"), "filesExtracted": 2}}),
            ("delete, no marker", call("bot_delete_folder", botId="hostile"),
             {"err": "refusing to delete — no bot.json marker at " + os.path.join(bots_dir, "hostile")}),
            ("delete the copy", call("bot_delete_folder", botId="copy"), {"ok": None}),
            ("copy gone", call("bot_folder_exists", botId="copy"), {"ok": False}),
        ])
        t.check("bots after", sorted(os.listdir(bots_dir)), sorted(before + ["hostile"]))
        t.check("nothing outside the bot folder", os.path.exists(os.path.join(bots_dir, "evil.md")), False)
        t.check("hostile bot holds only admitted files",
                sorted(os.path.relpath(os.path.join(d, f), os.path.join(bots_dir, "hostile"))
                       for d, _, fs in os.walk(os.path.join(bots_dir, "hostile")) for f in fs),
                ["corpus/a.md", "instructions.md"])


def main(console):
    t = Table("agent")
    tools_and_audit(console, t)
    text_search_with_model(console, t)
    corpora(console, t)
    bots(console, t)
    return t.finish()


if __name__ == "__main__":
    main_of(main)
