#!/usr/bin/env python3
"""Local files in a granted scope, secret files, media blobs and the trace file, through the console."""
import base64
import hashlib
import os

from console_lib import Profile, Table, call, is_int, main_of, read

H1, H2 = "ab" * 32, "cd" * 32


def main(console):
    t = Table("files")
    with Profile(console) as p:
        work = os.path.join(p.home, "work")
        os.makedirs(work)
        with open(os.path.join(p.home, "outside.txt"), "w") as f:
            f.write("secret")
        os.symlink(os.path.join(p.home, "outside.txt"), os.path.join(work, "link.txt"))
        uri = lambda *parts: "file://" + os.path.join(work, *parts)
        roots = [work]
        fs = lambda cmd, *parts, **kw: call(cmd, uri=uri(*parts), scopeRoots=roots, **kw)
        scope_err = lambda path, n=1: {"err": f"path {path} not in any granted scope ({n} roots)"}
        stat_ok = lambda kind, size: lambda a: (list(a.get("ok") or {}) == ["kind", "size", "mtime"]
                                                and a["ok"]["kind"] == kind and a["ok"]["size"] == size
                                                and is_int(a["ok"]["mtime"]))
        rows = [
            ("write text", fs("local_fs_write_file", "a.txt", content="h\u00e9llo"), {"ok": None}),
            ("read text", fs("local_fs_read_file", "a.txt"), {"ok": "h\u00e9llo"}),
            ("read as base64", fs("local_fs_read_file", "a.txt", encoding="base64"),
             {"ok": base64.b64encode("h\u00e9llo".encode()).decode()}),
            ("stat a file", fs("local_fs_stat", "a.txt"), stat_ok("file", 6)),
            ("write base64", fs("local_fs_write_file", "z.bin", content="AAH/", encoding="base64"), {"ok": None}),
            ("base64 without padding", fs("local_fs_write_file", "y.bin", content="AA", encoding="base64"),
             lambda a: a.get("err", "").startswith("base64 decode: ")),
            ("mkdir three levels", fs("local_fs_mkdir", "d", "e", "f"), {"ok": uri("d", "e", "f")}),
            ("mkdir of an existing folder", fs("local_fs_mkdir", "d"), {"ok": uri("d")}),
            ("stat a folder", fs("local_fs_stat", "d"), lambda a: (a.get("ok") or {}).get("kind") == "dir"),
            ("write into a missing folder", fs("local_fs_write_file", "nope", "x.txt", content="x"),
             lambda a: a.get("err", "").startswith("canonicalize parent ")),
            # Order within a folder is the system's; links are passed over, never followed.
            ("list skips the link", fs("local_fs_list_dir"),
             lambda a: sorted((e["name"], e["kind"], e["uri"]) for e in a.get("ok", [])) ==
             [("a.txt", "file", uri("a.txt")), ("d", "dir", uri("d")), ("z.bin", "file", uri("z.bin"))]
             and all(list(e) == ["name", "uri", "kind", "size", "mtime"] for e in a["ok"])),
            ("recursive list", fs("local_fs_list_dir", recursive=True),
             lambda a: sorted(e["uri"] for e in a.get("ok", [])) ==
             sorted([uri("a.txt"), uri("d"), uri("z.bin"), uri("d", "e"), uri("d", "e", "f")])),
            ("list limit 0", fs("local_fs_list_dir", limit=0), {"ok": []}),
            ("move into a folder", call("local_fs_move", src=uri("a.txt"), dst=uri("d", "b.txt"), scopeRoots=roots),
             {"ok": None}),
            ("move onto an existing file", call("local_fs_move", src=uri("z.bin"), dst=uri("d", "b.txt"),
                                                scopeRoots=roots),
             {"err": f"destination already exists: {os.path.join(work, 'd', 'b.txt')}"}),
            ("moved file is gone from its old place", fs("local_fs_stat", "a.txt"),
             lambda a: "err" in a),
            ("hash", fs("local_fs_hash_file", "d", "b.txt"), {"ok": hashlib.sha256("h\u00e9llo".encode()).hexdigest()}),
            ("hash of the binary file", fs("local_fs_hash_file", "z.bin"),
             {"ok": hashlib.sha256(b"\x00\x01\xff").hexdigest()}),
            # Refusals outside the scope.
            ("a path beside the root", call("local_fs_read_file", uri="file://" + os.path.join(p.home, "outside.txt"),
                                            scopeRoots=roots), scope_err(os.path.join(p.home, "outside.txt"))),
            ("climbing out with ..", fs("local_fs_read_file", "..", "outside.txt"),
             scope_err(os.path.join(p.home, "outside.txt"))),
            ("a link that leads out", fs("local_fs_read_file", "link.txt"),
             scope_err(os.path.join(p.home, "outside.txt"))),
            ("the home folder is never a root", call("local_fs_write_file", uri=uri("w.txt"), scopeRoots=["~"],
                                                     content="x"), scope_err(os.path.join(work, "w.txt"))),
            ("mkdir under ~ only", call("local_fs_mkdir", uri=uri("m"), scopeRoots=["~", "/"]),
             lambda a: "not in any granted scope" in a.get("err", "")),
            ("a relative path", call("local_fs_read_file", uri="file:rel.txt", scopeRoots=roots),
             lambda a: "err" in a),
            # Secret files in the data directory.
            ("secret write", call("write_secret_file", name="s.json", contents="{\"t\":1}"), {"ok": None}),
            ("secret write another", call("write_secret_file", name="s-2.txt", contents="x", run="r1"),
             {"ok": None}),
            ("secret read", call("read_secret_file", name="s.json"), {"ok": "{\"t\":1}"}),
            ("secret list by prefix and suffix", call("list_secret_files", prefix="s", suffix=".json"),
             lambda a: [r["name"] for r in a.get("ok", [])] == ["s.json"]
             and list(a["ok"][0]) == ["name", "modified_ms"]),
            ("secret list by prefix", call("list_secret_files", prefix="s"),
             lambda a: sorted(r["name"] for r in a.get("ok", [])) == ["s-2.txt", "s.json"]),
            ("secret delete", call("delete_secret_file", name="s.json"), {"ok": None}),
            ("secret read after delete", call("read_secret_file", name="s.json"), {"ok": ""}),
            ("secret name climbing out", call("write_secret_file", name="../s.json", contents="{}"),
             {"err": "write_secret_file refuses a non-plain name: \"../s.json\""}),
            # Media blobs.
            ("media write", call("write_media_blob", hash=H1, bytesBase64="aGk="), {"ok": True}),
            ("media write again keeps the first", call("write_media_blob", hash=H1, bytesBase64="eA=="),
             {"ok": False}),
            ("media empty blob", call("write_media_blob", hash=H2, bytesBase64=""), {"ok": True}),
            ("media read", call("read_media_blob", hash=H1), {"ok": "aGk="}),
            ("media read missing", call("read_media_blob", hash="ef" * 32), {"ok": ""}),
            ("media upper-case hash", call("read_media_blob", hash="AB" * 32),
             lambda a: a.get("err", "").startswith("invalid media hash: ")),
            ("media bad base64", call("write_media_blob", hash="01" * 32, bytesBase64="aGk"),
             lambda a: a.get("err", "").startswith(f"media blob {'01' * 32}: b64 decode: ")),
            ("media present", call("media_blobs_present", hashes=["ef" * 32, H1, "bad", H2, H1]),
             {"ok": [H1, H2, H1]}),
            # The trace file.
            ("trace tail without a file", call("quorin_trace_tail", limit=5), {"ok": []}),
            ("trace append", call("quorin_trace_append", line="{\"a\":1}"), {"ok": None}),
            ("trace append empty", call("quorin_trace_append", line=""), {"ok": None}),
            ("trace append", call("quorin_trace_append", line="{\"b\":2}"), {"ok": None}),
            ("trace tail keeps empty lines", call("quorin_trace_tail", limit=5),
             {"ok": ["{\"a\":1}", "", "{\"b\":2}"]}),
            ("trace tail 1", call("quorin_trace_tail", limit=1), {"ok": ["{\"b\":2}"]}),
            ("trace tail 0", call("quorin_trace_tail", limit=0), {"ok": []}),
        ]
        t.run_rows(p, rows)

        d = p.data_dir
        media = os.path.join(d, "blobs", "pack-media")
        t.check("written file bytes", read(os.path.join(work, "d", "b.txt")), "h\u00e9llo".encode())
        t.check("base64 file bytes", read(os.path.join(work, "z.bin")), b"\x00\x01\xff")
        t.check("nothing written by refused calls", sorted(os.listdir(work)), ["d", "link.txt", "z.bin"])
        t.check("file outside untouched", read(os.path.join(p.home, "outside.txt")), b"secret")
        t.check("secret file private", oct(os.stat(os.path.join(d, "s-2.txt")).st_mode & 0o777)
                if os.path.exists(os.path.join(d, "s-2.txt")) else "missing", "0o600")
        t.check("no secret file outside the data directory", os.path.exists(os.path.join(p.home, "data", "s.json")),
                False)
        t.check("media blob files", sorted(os.listdir(media)) if os.path.isdir(media) else "missing",
                [f"media-{H1}.bin", f"media-{H2}.bin"])
        t.check("media blob content is the first write", read(os.path.join(media, f"media-{H1}.bin")), b"hi")
        t.check("trace file", read(os.path.join(d, "quorin-traces.jsonl")), b'{"a":1}\n\n{"b":2}\n')
    return t.finish()


if __name__ == "__main__":
    main_of(main)
