#!/usr/bin/env python3
"""File modes of a real profile: the data and logs trees are the user's alone after a start, stores included, and
what a running session writes there (and in a project's .halm) is private from the moment it is made."""
import base64
import os
import stat
import subprocess

from console_lib import APP_DIR, LiveConsole, Profile, Table, call, main_of

SPEC = {"templateId": "t1", "templateYaml": "name: t\n", "projectName": "Proj", "projectId": "pid", "templateRef": "ref",
        "brief": "b", "sections": [{"id": "intro", "title": "Intro", "order": 0}]}


def open_to_others(root):
    """Folders and files under root (links not followed) that group or others may use."""
    found = []
    for base, dirs, files in os.walk(root):
        for name in [base] + [os.path.join(base, f) for f in files]:
            st = os.lstat(name)
            if not stat.S_ISLNK(st.st_mode) and st.st_mode & 0o077:
                found.append(f"{os.path.relpath(name, root)} {oct(st.st_mode & 0o777)}")
    return sorted(found)


def mode_of(path):
    return oct(os.lstat(path).st_mode & 0o777)


def written_while_running(console, t):
    """One session writes every kind of file the program keeps; the trees are walked before it ends, so no start-up
    tightening has had a chance to hide a file created open to others."""
    # The common umask: without the program's own care, new files come out 0644 and folders 0755.
    os.umask(0o022)
    with Profile(console) as p:
        pics = os.path.join(p.home, "Pictures")
        os.makedirs(pics)
        subprocess.run(["convert", "-size", "64x48", "xc:white", os.path.join(pics, "w.jpg")], check=True)
        corpus = os.path.join(p.home, "corpus")
        os.makedirs(corpus)
        with open(os.path.join(corpus, "a.md"), "w") as f:
            f.write("alpha")
        proj = os.path.join(p.home, "Halm Projects", "P")
        with LiveConsole(p) as live:
            ok = lambda a: "ok" in a
            rows = [
                ("stores", live.call("packs_route_active"), ok),
                ("conversation", live.call("conversation_append", pageId="pg", line="one"), ok),
                ("conversation rewritten", live.call("conversation_truncate", pageId="pg", keep=0), ok),
                ("memory write", live.call("memory_write", name="b.md", content="bee"), ok),
                ("memory append", live.call("memory_append", name="MEMORY.md", line="main"), ok),
                ("memory server", live.call("memory_mcp_install_server"), ok),
                ("canvas server", live.call("canvas_mcp_install_server"), ok),
                ("canvas snapshot", live.call("canvas_snapshot_write", pageId="p1", json="{}"), ok),
                ("agent memory", live.call("agent_memory_write", agentId="a1", key="k", value="v"), ok),
                ("agent context", live.call("agent_context_append", name="c1", text="## user\nhi\n"), ok),
                ("intent journal", live.call("intent_journal_append", workspaceId="w1", entry="a"), ok),
                ("intent journal rewritten", live.call("intent_journal_rewrite", workspaceId="w2", content="q\n"), ok),
                ("journal entry", live.call("journal_open", ns="n", id="e1", meta="{}"), ok),
                ("journal blob", live.call("journal_blob_put", ns="n", schemaVersion=1, content="x"), ok),
                ("trace", live.call("quorin_trace_append", line="{}"), ok),
                ("media blob", live.call("write_media_blob", hash="ab" * 32,
                                         bytesBase64=base64.b64encode(b"media").decode()), {"ok": True}),
                ("migrated photo", live.call("photos_migration_write_blob", filename="m.jpg",
                                             bytesBase64=base64.b64encode(b"jpeg").decode()), ok),
                ("project store file", live.call("project_file_write", docId="d1", fileId="f1", ext="png",
                                                 bytes=[1, 2, 3]), ok),
                ("bot with a copied corpus", live.call("bot_scaffold", spec={
                    "botId": "b1", "name": "B", "instructions": "I.", "corpusMode": "owned", "corpusSource": corpus,
                    "welcomeMessage": "Hi\n"}), ok),
                ("project", live.call("project_create", folderPath=proj, spec=SPEC), ok),
                ("project history", live.call("project_history_append", folderPath=proj, eventJson='{"e":1}'), ok),
                ("project document", live.call("project_write_file", folderPath=proj, relativePath="notes/n.md",
                                               content="x"), ok),
            ]
            state = live.call("project_read_state", folderPath=proj)
            rows.append(("project state rewritten",
                         live.call("project_write_state", folderPath=proj, state=state.get("ok")), ok))
            rows.append(("photos folder watched", live.call("watched_dirs_add", domain="photos", abspath=pics), ok))
            listed = live.until("photos_list", lambda a: len(a.get("ok", [])) == 1 and
                                a["ok"][0]["thumb_path"] not in (None, ""), filter={})
            photo = (listed.get("ok") or [{}])[0]
            rows.append(("photo thumbnail", listed, lambda a: bool(photo.get("thumb_path"))))
            rows.append(("photo preview", live.call("photos_ensure_preview", photoId=photo.get("id", 0)), ok))
            for label, got, want in rows:
                t.check(f"running: {label}", got, want)

            # Before the session ends: no restart has tightened anything yet.
            t.check("running: nothing in the data folder open to others", open_to_others(p.data_dir), [])
            halm = os.path.join(proj, ".halm")
            t.check("running: the project's .halm private", open_to_others(halm), [])
            t.check("running: .halm files made",
                    sorted(f for f in os.listdir(halm) if not f.startswith(".")),
                    ["history.jsonl", "project.json", "state.json"])
            # The project's own documents keep the modes the user's umask gives.
            t.check("running: project documents keep their modes",
                    [(f, mode_of(os.path.join(proj, f))) for f in ["source.md", "template.yaml", "notes", "notes/n.md"]],
                    [("source.md", "0o644"), ("template.yaml", "0o644"), ("notes", "0o755"), ("notes/n.md", "0o644")])
            t.check("running: the project folder keeps its mode", mode_of(proj), "0o755")
            kinds = {
                "conversations": "conversations/pg.jsonl", "memory": "memory/MEMORY.md",
                "agent memory": "agent-memory", "journal": "journal.sqlite3",
                "intent journal": "intent-journal", "media blob": "blobs/pack-media",
                "migrated photo": "blobs/migrated-photos/m.jpg", "project store": "projects/d1/files/f1.png",
                "bot": "bots/b1/corpus/a.md",
            }
            t.check("running: every kind of file was written",
                    sorted(k for k, rel in kinds.items() if not os.path.exists(os.path.join(p.data_dir, rel))), [])
            previews = os.path.join(p.data_dir, "blobs", "photo-previews")
            t.check("running: a preview was written", os.path.isdir(previews) and bool(os.listdir(previews)), True)
        t.check("running: console exit code", live.proc.returncode, 0)


def main(console):
    t = Table("modes")
    with Profile(console) as p:
        logs = os.path.join(p.home, "state", APP_DIR, "logs")
        # Left wide by hand or by an earlier version.
        os.makedirs(logs, mode=0o755)
        os.chmod(logs, 0o755)
        os.makedirs(os.path.join(p.data_dir, "older"), mode=0o755)
        os.chmod(p.data_dir, 0o755)
        with open(os.path.join(p.data_dir, "older", "notes.json"), "w") as f:
            f.write("{}")
        os.chmod(os.path.join(p.data_dir, "older", "notes.json"), 0o644)
        t.run_rows(p, [("a call", call("packs_route_active"), {"ok": True})])
        t.check("logs folder tightened", oct(os.stat(logs).st_mode & 0o777), "0o700")
        t.check("nothing in the data folder open to others", open_to_others(p.data_dir), [])
        t.check("nothing in the logs folder open to others", open_to_others(logs), [])
        stores = [f for f in os.listdir(p.data_dir) if f.endswith(".sqlite3")]
        t.check("stores were made", len(stores) > 0, True)
    with Profile(console) as p:
        # A fresh profile: stores, their -wal and -shm, and folders made private from the start.
        t.run_rows(p, [("a call on a fresh profile", call("packs_route_active"), {"ok": True})])
        t.check("fresh data folder private", open_to_others(p.data_dir), [])
    written_while_running(console, t)
    return t.finish()


if __name__ == "__main__":
    main_of(main)
