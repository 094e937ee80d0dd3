#!/usr/bin/env python3
"""Intent journals, conversations, agent context, memory files and agent memory through the console."""
import os

from console_lib import Profile, Table, call, is_int, main_of, read


def memory_list_ok(want):
    """[(name, size, preview)] in order; mtime must be a plausible millisecond time."""
    def pred(a):
        rows = a.get("ok")
        return (isinstance(rows, list) and all(list(r) == ["name", "size", "mtime", "preview"] for r in rows)
                and all(is_int(r["mtime"]) and r["mtime"] > 10 ** 12 for r in rows)
                and [(r["name"], r["size"], r["preview"]) for r in rows] == want)
    return pred


def main(console):
    t = Table("records")
    with Profile(console) as p:
        ij = lambda ws: os.path.join(p.data_dir, "intent-journal", f"halm-intent-{ws}.jsonl")
        rows = [
            # Intent journals: one file per workspace, sizes in bytes, compare-and-set rewrites.
            ("read before any append", call("intent_journal_read", workspaceId="w1"), {"ok": ""}),
            ("append one letter", call("intent_journal_append", workspaceId="w1", entry="a"), {"ok": 2}),
            ("append two letters", call("intent_journal_append", workspaceId="w1", entry="bc"), {"ok": 5}),
            ("multi-byte entry counts bytes", call("intent_journal_append", workspaceId="w.2", entry="\u00e9"),
             {"ok": 3}),
            ("read", call("intent_journal_read", workspaceId="w1"), {"ok": "a\nbc\n"}),
            ("rewrite with a stale size", call("intent_journal_rewrite", workspaceId="w1", content="xyz\n",
                                               expectedSize=4), {"ok": {"conflict": True, "size": 5}}),
            ("rewrite with the size on disk", call("intent_journal_rewrite", workspaceId="w1", content="xyz\n",
                                                   expectedSize=5), {"ok": {"conflict": False, "size": 4}}),
            ("rewrite without a check", call("intent_journal_rewrite", workspaceId="w_3", content="q\n",
                                             expectedSize=None), {"ok": {"conflict": False, "size": 2}}),
            ("rewrite with size 5 of a missing file", call("intent_journal_rewrite", workspaceId="w-4",
                                                           content="x\n", expectedSize=5),
             {"ok": {"conflict": True, "size": 0}}),
            ("clear_if_unchanged with a stale size", call("intent_journal_clear_if_unchanged", workspaceId="w1",
                                                          expectedSize=3), {"ok": {"conflict": True, "size": 4}}),
            ("clear_if_unchanged without a file", call("intent_journal_clear_if_unchanged", workspaceId="none",
                                                       expectedSize=7), {"ok": {"conflict": False, "size": 0}}),
            ("clear without a file", call("intent_journal_clear", workspaceId="none"), {"ok": None}),
            ("empty workspace id", call("intent_journal_append", workspaceId="", entry="a"),
             {"err": "intent journal: empty workspace id"}),
            ("two dots", call("intent_journal_append", workspaceId="a..b", entry="a"),
             {"err": "intent journal: unsafe workspace id \"a..b\""}),
            ("slash", call("intent_journal_read", workspaceId="a/b"),
             {"err": "intent journal: unsafe workspace id \"a/b\""}),
            ("negative expected size", call("intent_journal_rewrite", workspaceId="w1", content="", expectedSize=-1),
             {"err": "invalid args `expectedSize` for command `intent_journal_rewrite`: "
                     "invalid value: integer `-1`, expected usize"}),
            ("negative expected size, conditional clear",
             call("intent_journal_clear_if_unchanged", workspaceId="w1", expectedSize=-1),
             {"err": "invalid args `expectedSize` for command `intent_journal_clear_if_unchanged`: "
                     "invalid value: integer `-1`, expected usize"}),
            ("context tail, negative size", call("agent_context_tail", name="c", maxBytes=-1),
             {"err": "invalid args `maxBytes` for command `agent_context_tail`: "
                     "invalid value: integer `-1`, expected usize"}),
            ("sweep keeps the listed ids", call("intent_journal_sweep", keepWorkspaceIds=["w1"]), {"ok": 2}),
            ("swept journal reads empty", call("intent_journal_read", workspaceId="w.2"), {"ok": ""}),
            # Conversations.
            ("conversation append", call("conversation_append", pageId="pg", line="one"), {"ok": None}),
            ("empty line is written", call("conversation_append", pageId="pg", line=""), {"ok": None}),
            ("carriage return refused", call("conversation_append", pageId="pg", line="two\r"),
             {"err": "line must not contain newlines"}),
            ("dot in the page id", call("conversation_append", pageId="p.g", line="x"),
             {"err": "invalid char in page id: '.'"}),
            ("empty page id", call("conversation_tail", pageId=""), {"err": "empty page id"}),
            ("129-byte page id", call("conversation_tail", pageId="\u00e9" + "a" * 127), {"err": "page id too long"}),
            ("128-byte page id accepted", call("conversation_tail", pageId="a" * 128), {"ok": []}),
            ("append three", call("conversation_append", pageId="pg", line="three"), {"ok": None}),
            ("tail skips empty lines", call("conversation_tail", pageId="pg", maxLines=5), {"ok": ["one", "three"]}),
            ("tail 0", call("conversation_tail", pageId="pg", maxLines=0), {"ok": []}),
            ("truncate keeping more lines than there are", call("conversation_truncate", pageId="pg", keep=9),
             {"ok": None}),
            ("truncate to one", call("conversation_truncate", pageId="pg", keep=1), {"ok": None}),
            ("tail after truncate", call("conversation_tail", pageId="pg"), {"ok": ["three"]}),
            ("second page", call("conversation_append", pageId="other_1", line="{\"k\":1}"), {"ok": None}),
            ("clear", call("conversation_clear", pageId="pg"), {"ok": None}),
            ("clear of a page without a file", call("conversation_clear", pageId="never"), {"ok": None}),
            ("tail after clear", call("conversation_tail", pageId="pg"), {"ok": []}),
            # Agent context.
            ("context append", call("agent_context_append", name="c 1.x", text="## user\nhi\n"), {"ok": None}),
            ("context append adds no newline", call("agent_context_append", name="c 1.x", text="## assistant\nyo"),
             {"ok": None}),
            ("context tail whole", call("agent_context_tail", name="c 1.x", maxBytes=1000),
             {"ok": "## user\nhi\n## assistant\nyo"}),
            ("context tail starts at a heading", call("agent_context_tail", name="c 1.x", maxBytes=20),
             {"ok": "## assistant\nyo"}),
            ("context tail 0", call("agent_context_tail", name="c 1.x", maxBytes=0), {"ok": ""}),
            ("context name with a colon", call("agent_context_tail", name="a:b", maxBytes=10),
             {"err": "invalid context name"}),
            ("context name with two dots", call("agent_context_append", name="a..b", text="x"),
             {"err": "invalid context name"}),
            ("context of a name without a file", call("agent_context_tail", name="none", maxBytes=10), {"ok": ""}),
            # Memory files.
            ("memory write", call("memory_write", name="b.md", content="bee"), {"ok": None}),
            ("memory append creates", call("memory_append", name="MEMORY.md", line="main"), {"ok": None}),
            ("memory append", call("memory_append", name="MEMORY.md", line="more"), {"ok": None}),
            ("upper-case names sort first", call("memory_write", name="Z.md", content="zed"), {"ok": None}),
            ("memory line with a newline", call("memory_append", name="a.md", line="x\ny"),
             {"err": "memory line must not contain newlines"}),
            ("suffix is lower case", call("memory_write", name="x.MD", content="b"),
             {"err": "memory filename must end with .md"}),
            ("bare .md", call("memory_write", name=".md", content="b"), {"err": "memory filename has no stem"}),
            ("blank in the stem", call("memory_write", name="a b.md", content="b"),
             {"err": "invalid char in memory filename: ' '"}),
            ("path climbing", call("memory_read", name="../x.md"), {"err": "invalid char in memory filename: '.'"}),
            ("empty name", call("memory_read", name=""), {"err": "empty memory filename"}),
            ("129 bytes", call("memory_read", name="a" * 129), {"err": "memory filename too long"}),
            ("memory list", call("memory_list"),
             memory_list_ok([("MEMORY.md", 10, "main\nmore\n"), ("Z.md", 3, "zed"), ("b.md", 3, "bee")])),
            ("memory read", call("memory_read", name="MEMORY.md"), {"ok": "main\nmore\n"}),
            ("memory read without a file", call("memory_read", name="none.md"), {"ok": ""}),
            ("memory delete", call("memory_delete", name="b.md"), {"ok": None}),
            ("memory delete again", call("memory_delete", name="b.md"), {"ok": None}),
            # Agent memory.
            ("agent memory write", call("agent_memory_write", agentId="ag", key="k.txt", value="v1"), {"ok": []}),
            ("agent memory write another", call("agent_memory_write", agentId="ag", key="a-key", value="\u00e9"),
             {"ok": []}),
            ("agent memory read", call("agent_memory_read", agentId="ag", key="k.txt"), {"ok": "v1"}),
            ("agent memory read missing", call("agent_memory_read", agentId="ag", key="nope"), {"ok": ""}),
            ("key with two dots", call("agent_memory_read", agentId="ag", key="a..b"),
             {"err": "key may not contain '..'"}),
            ("bad key reported before a bad agent id", call("agent_memory_read", agentId="a/g", key=""),
             {"err": "empty key"}),
            ("agent id with a slash", call("agent_memory_read", agentId="a/g", key="k"),
             {"err": "invalid char in agent id: '/'"}),
            ("agent memory list", call("agent_memory_list", agentId="ag"),
             lambda a: [(r["key"], r["size"]) for r in a.get("ok", [])] == [("a-key", 2), ("k.txt", 2)]
             and all(list(r) == ["key", "size", "mtime"] for r in a["ok"])),
            ("agent without memory", call("agent_memory_list", agentId="nobody"), {"ok": []}),
            ("agent memory delete", call("agent_memory_delete", agentId="ag", key="k.txt"), {"ok": None}),
            ("agent memory delete missing", call("agent_memory_delete", agentId="ag", key="k.txt"), {"ok": None}),
        ]
        t.run_rows(p, rows)

        d = p.data_dir
        t.check("intent journal file", read(ij("w1")), b"xyz\n")
        t.check("swept journal removed", os.path.exists(ij("w_3")), False)
        t.check("journal of a conflicting rewrite not created", os.path.exists(ij("w-4")), False)
        t.check("no rewrite temporaries left", sorted(os.listdir(os.path.join(d, "intent-journal"))),
                ["halm-intent-w1.jsonl"])
        t.check("cleared conversation removed", os.path.exists(os.path.join(d, "conversations", "pg.jsonl")), False)
        t.check("conversation lines end in a newline", read(os.path.join(d, "conversations", "other_1.jsonl")),
                b'{"k":1}\n')
        t.check("agent context bytes", read(os.path.join(d, "agent-context", "c 1.x.md")),
                b"## user\nhi\n## assistant\nyo")
        t.check("memory folder", sorted(os.listdir(os.path.join(d, "memory"))), ["MEMORY.md", "Z.md"])
        t.check("agent memory folder", sorted(os.listdir(os.path.join(d, "agent-memory", "ag"))), ["a-key"])
        t.check("agent memory value bytes", read(os.path.join(d, "agent-memory", "ag", "a-key")), b"\xc3\xa9")
    return t.finish()


if __name__ == "__main__":
    main_of(main)
