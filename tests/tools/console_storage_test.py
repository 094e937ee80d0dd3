#!/usr/bin/env python3
"""Storage through the console: store report, meta keys, domain policies, system report."""
import difflib
import json
import os
import subprocess
import sys
import time

from console_lib import Profile, Table, call, sqlite_rows, is_int, main_of

STORES = [("photos", "photos.sqlite3", 4), ("mail", "mail.sqlite3", 4), ("docs", "docs.sqlite3", 5),
          ("index", "index.sqlite3", 2), ("notes", "notes.sqlite3", 2),
          ("agent-audit", os.path.join("audit", "agent-audit.sqlite3"), 6), ("packs", "packs.sqlite3", 7)]
# Each store's schema as a fresh profile creates it, pinned in tests/fixtures/schema/<domain>.sql:
# which rungs run, in which order and with which text shows in sqlite_master.
SCHEMA_PINS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "schema")
BOOTSTRAP_ONLY = {"err": "packs door: meta.route_provenance / schema_version / migrated_at are written by bootstrap only"}


def storage_info_ok(data_dir):
    def pred(a):
        info = a.get("ok")
        if not isinstance(info, dict) or list(info) != ["app_data_dir", "domains"]:
            return False
        if info["app_data_dir"] != data_dir or len(info["domains"]) != len(STORES):
            return False
        for d, (key, rel, top) in zip(info["domains"], STORES):
            if list(d) != ["domain", "path", "schema_version", "file_size", "wal_size", "row_count_total"]:
                return False
            if (d["domain"], d["path"], d["schema_version"]) != (key, os.path.join(data_dir, rel), top):
                return False
            if not all(is_int(d[k]) and d[k] >= 0 for k in ("file_size", "wal_size", "row_count_total")):
                return False
            if d["file_size"] == 0:  # every store exists after start-up
                return False
        return True
    return pred


def schema_text(db):
    """sqlite_master in creation order: a header line per object, then its statement (none for automatic indexes)."""
    p = subprocess.run(["sqlite3", "-readonly", "-json", db,
                        "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid"],
                       capture_output=True, text=True)
    if p.returncode != 0:
        return f"sqlite3 failed: {p.stderr.strip()}"
    return "".join(f"-- {r['type']} {r['name']} on {r['tbl_name']}\n" + (f"{r['sql']};\n" if r["sql"] else "")
                   for r in json.loads(p.stdout or "[]"))


def schema_matches(domain):
    with open(os.path.join(SCHEMA_PINS, domain + ".sql"), encoding="utf-8") as f:
        pinned = f.read()

    def pred(got):
        if got == pinned:
            return True
        sys.stdout.writelines(difflib.unified_diff(pinned.splitlines(True), got.splitlines(True), "pinned", domain))
        return False
    return pred


def policies(photos, docs, emails):
    return {"ok": [dict(zip(("domain", "enabled", "cap_mb", "usage_mb", "cap_status"), ("Photos",) + photos)),
                   dict(zip(("domain", "enabled", "cap_mb", "usage_mb", "cap_status"), ("Docs",) + docs)),
                   dict(zip(("domain", "enabled", "cap_mb", "usage_mb", "cap_status"), ("Emails",) + emails))]}


def system_info_ok(a):
    s = a.get("ok")
    if not isinstance(s, dict) or list(s) != ["disk", "memory", "cpu_percent", "uptime_secs", "os_label", "halm"]:
        return False
    disk = s["disk"]
    if disk is not None:
        if list(disk) != ["mount", "total_bytes", "available_bytes", "file_system"]:
            return False
        if not (isinstance(disk["mount"], str) and is_int(disk["total_bytes"]) and is_int(disk["available_bytes"])):
            return False
    m = s["memory"]
    if list(m) != ["total_bytes", "used_bytes"] or not (is_int(m["total_bytes"]) and 0 <= m["used_bytes"] <= m["total_bytes"]):
        return False
    if not isinstance(s["cpu_percent"], (int, float)) or not 0 <= s["cpu_percent"] <= 100:
        return False
    if not is_int(s["uptime_secs"]) or not (s["os_label"] is None or s["os_label"].startswith("Linux ")):
        return False
    h = s["halm"]
    return (list(h) == ["docs_db_bytes", "mail_db_bytes", "photos_db_bytes", "index_db_bytes", "doc_chunk_count",
                        "doc_vec_count", "mail_chunk_count", "photo_count"]
            and all(h[k] > 0 for k in ("docs_db_bytes", "mail_db_bytes", "photos_db_bytes", "index_db_bytes"))
            and [h[k] for k in ("doc_chunk_count", "doc_vec_count", "mail_chunk_count", "photo_count")] == [0, 0, 0, 0])


def main(console):
    t = Table("storage")
    with Profile(console) as p:
        photos_db = os.path.join(p.data_dir, "photos.sqlite3")
        rows = [
            ("storage_info: seven stores in order at their top rungs", call("storage_info"), storage_info_ok(p.data_dir)),
            # Meta keys: bootstrap values, exact domain words, the packs store's sealed keys.
            ("packs route provenance written at start-up", call("storage_meta_get", domain="packs", key="route_provenance"),
             {"ok": "active"}),
            ("packs schema_version", call("storage_meta_get", domain="packs", key="schema_version"), {"ok": "7"}),
            ("docs schema_version", call("storage_meta_get", domain="docs", key="schema_version"), {"ok": "5"}),
            ("agent-audit schema_version", call("storage_meta_get", domain="agent-audit", key="schema_version"),
             {"ok": "6"}),
            ("never-written key is null", call("storage_meta_get", domain="notes", key="console.none"), {"ok": None}),
            ("set a page key on notes", call("storage_meta_set", domain="notes", key="console.k", value="1"), {"ok": None}),
            ("read it back", call("storage_meta_get", domain="notes", key="console.k"), {"ok": "1"}),
            ("the same key on another store is separate", call("storage_meta_get", domain="mail", key="console.k"),
             {"ok": None}),
            ("overwrite", call("storage_meta_set", domain="notes", key="console.k", value="two"), {"ok": None}),
            ("read overwritten", call("storage_meta_get", domain="notes", key="console.k"), {"ok": "two"}),
            ("packs refuses schema_version", call("storage_meta_set", domain="packs", key="schema_version", value="9"),
             BOOTSTRAP_ONLY),
            ("packs refuses migrated_at", call("storage_meta_set", domain="packs", key="migrated_at", value="1"),
             BOOTSTRAP_ONLY),
            ("packs refuses route_provenance",
             call("storage_meta_set", domain="packs", key="route_provenance", value="legacy"), BOOTSTRAP_ONLY),
            ("refused write left the value", call("storage_meta_get", domain="packs", key="route_provenance"),
             {"ok": "active"}),
            ("letter case makes another key", call("storage_meta_set", domain="packs", key="Schema_Version", value="9"),
             {"ok": None}),
            ("that key reads back", call("storage_meta_get", domain="packs", key="Schema_Version"), {"ok": "9"}),
            ("packs page key", call("storage_meta_set", domain="packs", key="firstRunAt", value="1700000000000"),
             {"ok": None}),
            ("bare stores accept bootstrap keys", call("storage_meta_set", domain="index", key="migrated_at", value="5"),
             {"ok": None}),
            ("capitalised domain on set", call("storage_meta_set", domain="Packs", key="a", value="1"),
             {"err": "unknown domain: Packs"}),
            ("leading blank domain on get", call("storage_meta_get", domain=" notes", key="a"),
             {"err": "unknown domain:  notes"}),
            ("agent_audit is not the key", call("storage_meta_get", domain="agent_audit", key="a"),
             {"err": "unknown domain: agent_audit"}),
            ("missing value", call("storage_meta_set", domain="notes", key="a"),
             {"err": "invalid args `value` for command `storage_meta_set`: "
                     "command storage_meta_set missing required key value"}),
            # Policies: defaults, the setting commands, the read rules over raw meta rows.
            ("policies of a fresh profile", call("policy_read_all"),
             policies((True, 10240, 0, "Ok"), (True, 2048, 0, "Ok"), (True, 1024, 0, "Ok"))),
            ("cap domain word is lower case", call("policy_set_cap_mb", domain="Photos", capMb=5),
             {"err": "unknown domain: Photos"}),
            ("negative cap", call("policy_set_cap_mb", domain="docs", capMb=-5), {"err": "cap_mb must be non-negative"}),
            ("unknown domain checked before the sign", call("policy_set_cap_mb", domain="music", capMb=-5),
             {"err": "unknown domain: music"}),
            ("fractional cap refused by the wrapper", call("policy_set_cap_mb", domain="docs", capMb=1.5),
             {"err": "invalid args `capMb` for command `policy_set_cap_mb`: "
                     "invalid type: floating point `1.5`, expected i64"}),
            ("indexing switch word", call("policy_set_indexing_enabled", domain="Emails", enabled=False),
             {"err": "unknown domain: Emails"}),
            ("cap 0 accepted", call("policy_set_cap_mb", domain="docs", capMb=0), {"ok": None}),
            ("photos cap", call("policy_set_cap_mb", domain="photos", capMb=9007199254740993), {"ok": None}),
            ("emails off", call("policy_set_indexing_enabled", domain="emails", enabled=False), {"ok": None}),
            ("after the setters", call("policy_read_all"),
             policies((True, 9007199254740993, 0, "Ok"), (True, 0, 0, "Over"), (False, 1024, 0, "Ok"))),
            ("raw switch TRUE is off", call("storage_meta_set", domain="photos", key="policy.indexing.docs", value="TRUE"),
             {"ok": None}),
            ("raw switch yes on photos", call("storage_meta_set", domain="photos", key="policy.indexing.photos",
                                              value="yes"), {"ok": None}),
            ("raw emails switch 1", call("storage_meta_set", domain="photos", key="policy.indexing.emails", value="1"),
             {"ok": None}),
            ("raw cap +500", call("storage_meta_set", domain="photos", key="policy.cap.emails_mb", value="+500"),
             {"ok": None}),
            ("raw cap 12.5", call("storage_meta_set", domain="photos", key="policy.cap.docs_mb", value="12.5"),
             {"ok": None}),
            ("raw negative cap", call("storage_meta_set", domain="photos", key="policy.cap.photos_mb", value="-3"),
             {"ok": None}),
            ("read rules over raw rows", call("policy_read_all"),
             policies((True, -3, 0, "Over"), (False, 2048, 0, "Ok"), (True, 500, 0, "Ok"))),
            ("a policy row in the docs store is not read",
             call("storage_meta_set", domain="docs", key="policy.cap.docs_mb", value="7"), {"ok": None}),
            ("still the default docs cap", call("policy_read_all"),
             policies((True, -3, 0, "Over"), (False, 2048, 0, "Ok"), (True, 500, 0, "Ok"))),
            ("system_info shape", call("system_info"), system_info_ok),
            ("storage_info after writes", call("storage_info"), storage_info_ok(p.data_dir)),
        ]
        t.run_rows(p, rows)

        # What the commands left on disk, read by the sqlite3 CLI.
        t.check("policy rows live in the photos store", sorted(
            sqlite_rows(photos_db, "SELECT key, value FROM meta WHERE key LIKE 'policy.%'")),
            [["policy.cap.docs_mb", "12.5"], ["policy.cap.emails_mb", "+500"], ["policy.cap.photos_mb", "-3"],
             ["policy.indexing.docs", "TRUE"], ["policy.indexing.emails", "1"], ["policy.indexing.photos", "yes"]])
        t.check("docs store keeps only its own row", sqlite_rows(
            os.path.join(p.data_dir, "docs.sqlite3"), "SELECT key, value FROM meta WHERE key LIKE 'policy.%'"),
            [["policy.cap.docs_mb", "7"]])
        packs_meta = dict(sqlite_rows(os.path.join(p.data_dir, "packs.sqlite3"), "SELECT key, value FROM meta"))
        t.check("packs meta after refused writes",
                {k: packs_meta.get(k) for k in ("route_provenance", "schema_version", "Schema_Version", "firstRunAt")},
                {"route_provenance": "active", "schema_version": "7", "Schema_Version": "9",
                 "firstRunAt": "1700000000000"})
        for key, rel, _ in STORES:
            t.check(f"{key} schema as pinned", schema_text(os.path.join(p.data_dir, rel)), schema_matches(key))
        t.check("notes meta row", sqlite_rows(os.path.join(p.data_dir, "notes.sqlite3"),
                                              "SELECT value FROM meta WHERE key = 'console.k'"), [["two"]])

        # A second start on the same profile migrates nothing and keeps every page row.
        rows2 = [
            ("restart keeps packs page key", call("storage_meta_get", domain="packs", key="firstRunAt"),
             {"ok": "1700000000000"}),
            ("restart keeps policies", call("policy_read_all"),
             policies((True, -3, 0, "Over"), (False, 2048, 0, "Ok"), (True, 500, 0, "Ok"))),
            ("restart storage_info", call("storage_info"), storage_info_ok(p.data_dir)),
        ]
        t.run_rows(p, rows2)

        # The packs collector finds the media blobs where the files vault keeps them: an
        # unreferenced blob past its grace goes to the graveyard, one just written stays.
        blob_dir = os.path.join(p.data_dir, "blobs", "pack-media")
        os.makedirs(blob_dir, mode=0o700, exist_ok=True)
        old, new = "a" * 64, "b" * 64
        for h in (old, new):
            with open(os.path.join(blob_dir, f"media-{h}.bin"), "wb") as f:
                f.write(b"blob")
        two_hours_ago = time.time() - 7200
        os.utime(os.path.join(blob_dir, f"media-{old}.bin"), (two_hours_ago, two_hours_ago))
        t.run_rows(p, [("gc cycle over the vault's blobs", call("packs_gc_cycle"),
                        lambda a: {k: ((a.get("ok") or {}).get("blobs") or {}).get(k) for k in ("live", "marked", "aborted")}
                        == {"live": 2, "marked": 1, "aborted": None})])
        graves = os.listdir(os.path.join(blob_dir, ".gc")) if os.path.isdir(os.path.join(blob_dir, ".gc")) else []
        t.check("the old unreferenced blob is in the graveyard",
                [g.split("-", 1)[1] for g in graves], [f"media-{old}.bin"])
        t.check("the young blob stays", sorted(e for e in os.listdir(blob_dir) if e != ".gc"), [f"media-{new}.bin"])
    return t.finish()


if __name__ == "__main__":
    main_of(main)
