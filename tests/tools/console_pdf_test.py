#!/usr/bin/env python3
"""PDF export through the console: argument refusals, IR refusals, and a render from the console's own child."""
import base64
import os
import subprocess
import tempfile

from console_lib import Profile, Table, call, main_of

IR = {"version": 1, "profile": "doc",
      "page": {"width": "210mm", "height": "297mm",
               "margins": {"top": "20mm", "right": "20mm", "bottom": "20mm", "left": "20mm"}},
      "meta": {"title": "Console PDF", "author": "halm"},
      "blocks": [{"kind": "heading", "level": 1, "spans": [{"text": "Hello"}]},
                 {"kind": "paragraph", "spans": [{"text": "From the console."}]}]}


def bad_args(key, detail):
    return {"err": f"invalid args `{key}` for command `pdf_render`: {detail}"}


def ir_with(**changes):
    ir = dict(IR)
    ir.update(changes)
    return ir


def pdf_ok(answer):
    """The answer's bytes are a PDF that pdfinfo (a peer, not our code) reads, titled as the IR says."""
    b64 = answer.get("ok_bytes")
    if not isinstance(b64, str):
        return False
    data = base64.b64decode(b64)
    if not data.startswith(b"%PDF-"):
        return False
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(data)
        f.flush()
        p = subprocess.run(["pdfinfo", f.name], capture_output=True, text=True)
    return p.returncode == 0 and "Title:           Console PDF" in p.stdout


def main(console):
    t = Table("pdf")
    rows = [
        ("missing ir", call("pdf_render", media=[]), bad_args("ir", "command pdf_render missing required key ir")),
        ("missing media", call("pdf_render", ir=IR), bad_args("media", "command pdf_render missing required key media")),
        ("bytes as base64", call("pdf_render", ir=IR, media=[{"id": "a", "bytes": "iVBORw=="}]),
         bad_args("media", 'invalid type: string "iVBORw==", expected a sequence')),
        ("byte 256", call("pdf_render", ir=IR, media=[{"id": "a", "bytes": [1, 256]}]),
         bad_args("media", "invalid value: integer `256`, expected u8")),
        ("byte -1", call("pdf_render", ir=IR, media=[{"id": "a", "bytes": [-1]}]),
         bad_args("media", "invalid value: integer `-1`, expected u8")),
        ("byte 1.5", call("pdf_render", ir=IR, media=[{"id": "a", "bytes": [1.5]}]),
         bad_args("media", "invalid type: floating point `1.5`, expected u8")),
        ("blob array of one", call("pdf_render", ir=IR, media=[["a"]]),
         bad_args("media", "invalid length 1, expected struct MediaBlob with 2 elements")),
        ("blob array of three", call("pdf_render", ir=IR, media=[["a", [], 1]]),
         bad_args("media", "invalid length 3, expected fewer elements in array")),
        ("blob without id", call("pdf_render", ir=IR, media=[{"bytes": []}]),
         bad_args("media", "missing field `id`")),
        ("ir not an object", call("pdf_render", ir="doc", media=[]),
         bad_args("ir", 'invalid type: string "doc", expected struct PdfIr')),
        ("ir without meta", call("pdf_render", ir={k: v for k, v in IR.items() if k != "meta"}, media=[]),
         bad_args("ir", "missing field `meta`")),
        ("ir unknown key", call("pdf_render", ir=ir_with(subtitle="x"), media=[]),
         bad_args("ir", "unknown field `subtitle`, expected one of `version`, `profile`, `page`, `meta`, "
                        "`blocks`, `sheets`, `slides`, `media`")),
        ("ir block tag", call("pdf_render", ir=ir_with(blocks=[{"kind": "Rule"}]), media=[]),
         bad_args("ir", "unknown variant `Rule`, expected one of `heading`, `paragraph`, `code`, `quote`, "
                        "`label`, `list`, `table`, `image`, `rule`, `pageBreak`")),
        ("ir level out of range", call("pdf_render", ir=ir_with(blocks=[["heading", 256, []]]), media=[]),
         bad_args("ir", "invalid value: integer `256`, expected u8")),
        ("ir mark position", call("pdf_render", ir=ir_with(blocks=[["quote", [["a", [{"kind": 8}]]]]]), media=[]),
         bad_args("ir", "invalid value: integer `8`, expected variant index 0 <= i < 8")),
        # The console's own child answers: a build without the renderer refuses as one.
        ("render", call("pdf_render", ir=IR, media=[]),
         pdf_ok),
    ]
    with Profile(console) as p:
        t.run_rows(p, rows)
    return t.finish()


if __name__ == "__main__":
    main_of(main)
