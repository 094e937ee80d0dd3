#!/usr/bin/env python3
"""The mail store, its hybrid search and the agent mail tools through the console, checked against the
mail and agent-audit stores with the sqlite3 CLI. The embedding worker may run beside the table, so job
rows are checked for what it cannot change: at most one live job per email, none for deleted ones."""
import os
import subprocess

from console_lib import Profile, Table, call, sqlite_rows, is_int, main_of

ROW_KEYS = ["id", "account_id", "folder", "uid", "thread_id", "from_addr", "from_name", "to_addrs", "subject",
            "snippet", "date", "unread", "has_attach", "body_path", "size_bytes", "added_at"]


def bad(cmd, key, detail):
    return {"err": f"invalid args `{key}` for command `{cmd}`: {detail}"}


def email(uid, **kw):
    return dict({"account_id": "acct", "folder": "INBOX", "uid": uid}, **kw)


def rows(*uids):
    """Predicate: a list of EmailRow objects with these uids, in order."""
    def pred(a):
        got = a.get("ok")
        return (isinstance(got, list) and [r.get("uid") for r in got] == list(uids)
                and all(list(r) == ROW_KEYS and is_int(r["added_at"]) for r in got))
    return pred


def row(**want):
    def pred(a):
        got = a.get("ok")
        return isinstance(got, dict) and list(got) == ROW_KEYS and all(got[k] == v for k, v in want.items())
    return pred


def hits(*uids, vector=False):
    """Predicate: search hits of these uids, keyword-ranked while the hash fallback serves."""
    def pred(a):
        got = a.get("ok")
        if not isinstance(got, list) or [h["email"]["uid"] for h in got] != list(uids):
            return False
        return all(list(h) == ["email", "semantic_distance", "bm25_rank"] and isinstance(h["bm25_rank"], float)
                   and (h["semantic_distance"] is None) != vector for h in got)
    return pred


def main(console):
    t = Table("mailstore")
    with Profile(console) as p:
        mail_db = os.path.join(p.data_dir, "mail.sqlite3")
        audit_db = os.path.join(p.data_dir, "audit", "agent-audit.sqlite3")
        A = "emails_add"
        table = [
            ("add", call(A, e=email(1, subject="quarterly numbers", snippet="see attached", from_addr="ann@x.org",
                                   from_name="Ann", thread_id="t1", date=300, unread=True)), {"ok": 1}),
            ("add again: same id", call(A, e=email(1, subject="quarterly review", thread_id="t1", date=300)), {"ok": 1}),
            ("array form", call(A, e=["acct", "INBOX", 2, "t1", "bob@x.org", None, '["a@x.org"]', "lunch plans",
                                      None, 100, False, True, None, 2048]), {"ok": 2}),
            ("same uid, other folder", call(A, e=email(2, folder="Archive", subject="old lunch", date=50)), {"ok": 3}),
            ("no date", call(A, e=email(4, subject="undated note", thread_id="t1")), {"ok": 4}),
            ("get", call("emails_get", id=1),
             row(id=1, subject="quarterly review", snippet="see attached", from_name="Ann", unread=False)),
            ("get a missing id", call("emails_get", id=99), {"ok": None}),
            ("get 3.5", call("emails_get", id=3.5), bad("emails_get", "id", "invalid type: floating point `3.5`, expected i64")),
            ("add a string", call(A, e="x"), bad(A, "e", 'invalid type: string "x", expected struct NewEmail')),
            ("add without uid", call(A, e={"account_id": "a", "folder": "f"}), bad(A, "e", "missing field `uid`")),
            ("add 13 elements", call(A, e=["a", "f", 1] + [None] * 10),
             bad(A, "e", "invalid length 13, expected struct NewEmail with 14 elements")),
            ("list, newest first, dateless last", call("emails_list", filter={}), rows(1, 2, 2, 4)),
            ("list by folder", call("emails_list", filter={"folder": "INBOX", "limit": 2}), rows(1, 2)),
            ("list with an offset", call("emails_list", filter=[None, None, None, None, None, None, 2, 2]), rows(2, 4)),
            ("list by sender and dates", call("emails_list", filter={"from_addr": "bob@x.org", "date_from": 100,
                                                                      "date_to": 100}), rows(2)),
            ("list unread only", call("emails_list", filter={"unread_only": True}), rows()),
            ("thread, oldest first", call("emails_get_thread", threadId="t1"), rows(2, 1, 4)),
            ("mark unread", call("emails_mark_read", id=2, read=False), {"ok": None}),
            ("list unread only again", call("emails_list", filter={"unread_only": True}), rows(2)),
            ("body path", call("emails_set_body_path", id=2, bodyPath="blobs/email-bodies/2.eml"), {"ok": None}),
            ("mark a missing id", call("emails_mark_read", id=42, read=True), {"ok": None}),
            ("search words", call("emails_search_hybrid", query="quarterly", k=5), hits(1)),
            ("search a lone quote", call("emails_search_hybrid", query='"', k=5), {"ok": []}),
            ("search FTS5 cannot read, retried quoted", call("emails_search_hybrid", query="lunch)", k=5), hits(2, 2)),
            ("search, k 0 counts as 1", call("emails_search_hybrid", query="lunch", k=0),
             lambda a: isinstance(a.get("ok"), list) and len(a["ok"]) == 1),
            ("soft delete", call("emails_soft_delete", id=1), {"ok": None}),
            ("soft delete twice", call("emails_soft_delete", id=1), {"ok": None}),
            ("deleted: get", call("emails_get", id=1), {"ok": None}),
            ("deleted: not found", call("emails_search_hybrid", query="quarterly", k=5), {"ok": []}),
            ("deleted: not in the thread", call("emails_get_thread", threadId="t1"), rows(2, 4)),
            ("agent search", call("agent_search_emails", agentId="agent-1", query="zübra", k=500), {"ok": []}),
            ("agent search, k -3", call("agent_search_emails", agentId="", query="lunch", k=-3),
             lambda a: isinstance(a.get("ok"), list) and len(a["ok"]) == 1),
            ("agent thread", call("agent_get_thread", agentId="agent-2", threadId='t"1\\'), {"ok": []}),
            ("agent thread t1", call("agent_get_thread", agentId="agent-2", threadId="t1"), rows(2, 4)),
            ("agent search without agentId", call("agent_search_emails", query="x", k=1),
             bad("agent_search_emails", "agentId", "command agent_search_emails missing required key agentId")),
            ("revive", call(A, e=email(1, snippet="back again")), {"ok": 1}),
            ("revived: found by the words it was added with", call("emails_search_hybrid", query="back", k=5), hits(1)),
            ("revived: not by the subject it left out", call("emails_search_hybrid", query="quarterly", k=5),
             {"ok": []}),
        ]
        t.run_rows(p, table)

        q = lambda sql: sqlite_rows(mail_db, sql)
        t.check("rows", q("SELECT id, folder, uid, subject, unread, has_attach, body_path, deleted_at IS NULL FROM emails ORDER BY id"),
                [["1", "INBOX", "1", "quarterly review", "0", "0", "", "1"],
                 ["2", "INBOX", "2", "lunch plans", "1", "1", "blobs/email-bodies/2.eml", "1"],
                 ["3", "Archive", "2", "old lunch", "0", "0", "", "1"],
                 ["4", "INBOX", "4", "undated note", "0", "0", "", "1"]])
        t.check("full text follows what each row was last added with",
                q("SELECT rowid FROM emails_fts WHERE emails_fts MATCH 'quarterly OR lunch OR back' ORDER BY rowid"),
                [["1"], ["2"], ["3"]])
        t.check("old words gone", q("SELECT rowid FROM emails_fts WHERE emails_fts MATCH 'numbers'"), [])
        # FTS5's check of its index against the content table is a write; the console has exited.
        check = subprocess.run(["sqlite3", mail_db, "INSERT INTO emails_fts(emails_fts, rank) "
                                "VALUES('integrity-check', 1); SELECT 'ok'"], capture_output=True, text=True)
        t.check("index consistent with the table", (check.stdout.strip(), check.stderr.strip()), ("ok", ""))
        t.check("at most one live job per email",
                q("SELECT entity_id FROM embed_jobs WHERE status IN ('pending','running') GROUP BY entity_id HAVING count(*) > 1"),
                [])
        t.check("every email has had a job", q("SELECT count(DISTINCT entity_id) FROM embed_jobs WHERE entity_kind = 'email'"),
                [["4"]])
        t.check("the soft-delete trigger is there",
                q("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name = 'emails_soft_delete_cleanup'"),
                [["emails_soft_delete_cleanup"]])
        t.check("audit rows", sqlite_rows(audit_db, "SELECT agent_id, tool, args_json, result_summary, ok, "
                                                   "typeof(duration_ms) FROM agent_audit ORDER BY id"),
                [["agent-1", "agent_search_emails", '{"q_len":6,"k":500}', "returned 0 emails", "1", "integer"],
                 ["", "agent_search_emails", '{"q_len":5,"k":-3}', "returned 1 emails", "1", "integer"],
                 ["agent-2", "agent_get_thread", '{"thread_id":"t\\"1\\\\"}', "returned 0 emails in thread", "1", "integer"],
                 ["agent-2", "agent_get_thread", '{"thread_id":"t1"}', "returned 2 emails in thread", "1", "integer"]])
    return t.finish()


if __name__ == "__main__":
    main_of(main)
