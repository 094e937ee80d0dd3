#!/usr/bin/env python3
"""run_mcp_wasm through the console: every WAT fixture of tests/mcp/wasm runs as text and as the
binary wat2wasm made of it at build time; guest log lines are read back from the host log."""
import base64
import os
import struct

from console_lib import Profile, Table, call, main_of

HERE = os.path.dirname(os.path.abspath(__file__))
WAT_DIR = os.path.normpath(os.path.join(HERE, "..", "mcp", "wasm"))

INST = ("wasm instantiate failed (an unresolved import means the module requested a capability that was not granted "
        "\u2014 deny-all): ")
NESTING = "wasm compile failed: the module nests blocks deeper than 1024 levels"
ECHO_OK = {"ok": {"output_b64": base64.b64encode(b"hello").decode(), "fuel_used": None}}


def b64(data):
    return base64.b64encode(data).decode()


def leb(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def nested_binary(depth):
    """A module with one function of `depth` nested blocks, assembled by hand."""
    body = b"\x00" + b"\x02\x40" * depth + b"\x0b" * depth + b"\x0b"
    code = b"\x01" + leb(len(body)) + body
    section = lambda sid, payload: bytes([sid]) + leb(len(payload)) + payload
    return (b"\x00asm\x01\x00\x00\x00" + section(1, b"\x01\x60\x00\x00") + section(3, b"\x01\x00")
            + section(10, code))


def run(module, input_=b"", caps=None, raw_module=False):
    args = {"moduleB64": module if raw_module else b64(module), "inputB64": b64(input_)}
    if caps is not None:
        args["caps"] = caps
    return call("run_mcp_wasm", **args)


def decoded(answer):
    return base64.b64decode(answer["ok"]["output_b64"]) if "ok" in answer else answer


def starts(prefix):
    return lambda a: a.get("err", "").startswith(prefix)


def main(console):
    t = Table("mcp-wasm")
    wasm_dir = os.path.normpath(os.path.join(os.path.dirname(console), "..", "tests", "mcp", "wasm"))
    forms = {}
    for form, folder, ext in [("wat", WAT_DIR, ".wat"), ("wasm", wasm_dir, ".wasm")]:
        forms[form] = {}
        for name in os.listdir(WAT_DIR):
            if name.endswith(".wat"):
                with open(os.path.join(folder, name[:-4] + ext), "rb") as f:
                    forms[form][name[:-4]] = f.read()

    for form, m in forms.items():
        rows = [
            ("echo", run(m["echo"], b"hello"), ECHO_OK),
            ("empty input and output", run(m["echo"]), {"ok": {"output_b64": "", "fuel_used": None}}),
            ("ABI: memory first", run(m["no_exports"]), {"err": "wasm ABI error: module exports no `memory`"}),
            ("ABI: memory that is a function", run(m["memory_not_memory"]), {"err": "wasm ABI error: module exports no `memory`"}),
            ("ABI: then alloc", run(m["bad_alloc"]), {"err": "wasm ABI error: module exports no `alloc(i32)->i32`"}),
            ("ABI: then run", run(m["bad_run"]), {"err": "wasm ABI error: module exports no `run(i32,i32)->i64`"}),
            ("alloc -1 with input", run(m["alloc_minus_one"], b"x"), {"err": "wasm ABI error: alloc pointer overflow"}),
            ("alloc -1 without input", run(m["alloc_minus_one"]), {"err": "wasm ABI error: alloc returned out-of-bounds region"}),
            ("output of 4 MiB", run(m["output_len"], struct.pack("<I", 4194304)),
             lambda a: decoded(a) == b"\x00" * 16 + struct.pack("<I", 4194304) + b"\x00" * (4194304 - 20)),
            ("output one byte over 4 MiB", run(m["output_len"], struct.pack("<I", 4194305)),
             {"err": "wasm output error: output 4194305 bytes exceeds cap 4194304"}),
            ("output outside memory", run(m["output_len"], struct.pack("<II", 8, 65 * 65536 - 4)),
             {"err": "wasm output error: guest returned output region outside its memory"}),
            ("endless loop in run", run(m["spin_run"]), {"err": "wasm trap: out of fuel"}),
            ("endless loop in start", run(m["spin_start"]), {"err": "wasm trap: out of fuel"}),
            ("guest's own trap", run(m["unreachable"]),
             lambda a: a.get("err", "").startswith("wasm trap: ") and "fuel" not in a["err"]),
            ("endless recursion", run(m["recurse"]), lambda a: a.get("err", "").startswith("wasm trap: ")),
            ("growth past the caps", run(m["grow"]), lambda a: struct.unpack("<iiii", decoded(a)) == (-1, 1, -1, 0)),
            ("257 pages", run(m["memory_257"]), starts(INST + "memory minimum of 257 pages")),
            ("a table over a million", run(m["table_big"]), starts(INST + "table minimum of 1000001 elements")),
            ("tables over a million together", run(m["tables_many"]),
             starts(INST + "table minimums of 1200000 elements together are over the limit of 1000000 elements")),
            ("tables share the limit", run(m["tables_share"]),
             lambda a: struct.unpack("<iiii", decoded(a)) == (-1, 100000, -1, 0)),
            ("bulk fills in an endless loop", run(m["spin_bulk"]), {"err": "wasm trap: out of fuel"}),
            ("an import nobody grants", run(m["import_env"], caps=["log"]),
             {"err": INST + "unknown import: `env::fetch` has not been defined"}),
            ("caps absent", run(m["log"], b"x"), {"err": INST + "unknown import: `host::host_log` has not been defined"}),
            ("caps []", run(m["log"], b"x", []), {"err": INST + "unknown import: `host::host_log` has not been defined"}),
            ("caps LOG", run(m["log"], b"x", ["LOG"]), {"err": INST + "unknown import: `host::host_log` has not been defined"}),
            ("caps host_log", run(m["log"], b"x", ["host_log"]), {"err": INST + "unknown import: `host::host_log` has not been defined"}),
            ("caps log", run(m["log"], b"x", ["log"]), {"ok": {"output_b64": "", "fuel_used": None}}),
            ("caps log and another", run(m["log"], b"x", ["net", "log"]), {"ok": {"output_b64": "", "fuel_used": None}}),
            ("caps log twice", run(m["log"], b"x", ["log", "log"]),
             {"err": INST + "map entry `host::host_log` defined more than once"}),
            ("caps log twice without any import", run(m["echo"], b"x", ["log", "log"]),
             {"err": INST + "map entry `host::host_log` defined more than once"}),
        ]
        with Profile(console) as p:
            t.run_rows(p, [(f"{form}: {label}", c, w) for label, c, w in rows])

        # Guest log lines land in the host log, each case in a profile of its own.
        for case, want in [
            (b"a", ["hello from the guest", "", "after"]),
            (b"b", ["x" * 4095]),
            (b"c", ["line"] * 1000),
        ]:
            with Profile(console) as p:
                code, answers, _, _ = p.run([run(m["log"], case, ["log"])])
                t.check(f"{form}: log {case!r} answer", answers, [{"ok": {"output_b64": "", "fuel_used": None}}])
                log = os.path.join(p.home, "state", "halm-console-test", "logs", "halm.log")
                with open(log, encoding="utf-8") as f:
                    lines = f.read().splitlines()
                guest = [l.split("[mcp-wasm:guest] ", 1)[1] if "[mcp-wasm:guest] " in l else "" for l in lines
                         if "[mcp-wasm:guest]" in l]
                t.check(f"{form}: log {case!r} lines", guest, want)
                capped = [l for l in lines if "guest log reached 1000 lines" in l]
                t.check(f"{form}: log {case!r} cap note", len(capped), 1 if case == b"c" else 0)

    # Input that must not reach wabt's parsers, and input that is not base64.
    deep = 100_000
    rows = [
        ("folded text 100,000 deep", run(b"(module (func " + b"(block " * deep + b")" * deep + b"))"), {"err": NESTING}),
        ("flat text 100,000 deep", run(b"(module (func " + b"block " * deep + b"end " * deep + b"))"), {"err": NESTING}),
        ("binary 100,000 deep", run(nested_binary(deep)), {"err": NESTING}),
        ("binary 1,025 deep", run(nested_binary(1025)), {"err": NESTING}),
        ("binary 1,024 deep compiles", run(nested_binary(1024)), {"err": "wasm ABI error: module exports no `memory`"}),
        ("text 1,024 deep compiles", run(b"(module (func " + b"(block " * 1024 + b")" * 1024 + b"))"),
         {"err": "wasm ABI error: module exports no `memory`"}),
        ("blocks in comments and strings do not count",
         run(b";; " + b"(block " * 2000 + b"\n(module (; " + b"(loop " * 2000 + b" ;) (memory (export \"memory\") 1) "
             b"(data (i32.const 0) \"" + b"(if " * 2000 + b"\"))"),
         {"err": "wasm ABI error: module exports no `alloc(i32)->i32`"}),
        ("text on which wabt's text parser fails an assertion", run(b"(elem(i64.mul((i64("),
         {"err": "wasm compile failed: the text parser failed on this module (signal SIGABRT)"}),
        ("the console still answers", run(forms["wasm"]["echo"], b"hello"), ECHO_OK),
        ("not a module", run(b"hello"), starts("wasm compile failed: ")),
        ("invalid binary", run(b"\x00asm\x01\x00\x00\x00\x01"), starts("wasm compile failed: ")),
        ("module with a line break", run(b64(forms["wasm"]["echo"])[:8] + "\n" + b64(forms["wasm"]["echo"])[8:], raw_module=True),
         starts("module_b64 decode: ")),
        ("input without padding", call("run_mcp_wasm", moduleB64=b64(forms["wasm"]["echo"]), inputB64="aGk"),
         starts("input_b64 decode: ")),
        ("input with a line break", call("run_mcp_wasm", moduleB64=b64(forms["wasm"]["echo"]), inputB64="aGVs\nbG8="),
         starts("input_b64 decode: ")),
        ("caps must be strings", call("run_mcp_wasm", moduleB64=b64(forms["wasm"]["echo"]), inputB64="", caps=[1]),
         starts("invalid args `caps` for command `run_mcp_wasm`")),
        ("caps null", call("run_mcp_wasm", moduleB64=b64(forms["wasm"]["echo"]), inputB64="aGVsbG8=", caps=None), ECHO_OK),
    ]
    with Profile(console) as p:
        t.run_rows(p, rows)
    return t.finish()


if __name__ == "__main__":
    main_of(main)
