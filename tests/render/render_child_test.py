#!/usr/bin/env python3
"""The program as the PDF renderer child, with real node, typst-ts, poppler and qpdf."""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

HALM = sys.argv[1]
failed = []
passed = 0


def check(label, ok, detail=""):
    global passed
    if ok:
        passed += 1
    else:
        failed.append(f"{label}: {detail}")


def envelope(ir, blobs=()):
    j = json.dumps(ir).encode()
    out = struct.pack("<I", len(j)) + j + struct.pack("<I", len(blobs))
    for i, b in sorted(blobs):
        i = i.encode()
        out += struct.pack("<I", len(i)) + i + struct.pack("<I", len(b)) + b
    return out


def render(env, **kw):
    return subprocess.run([HALM, "--render-pdf"], input=env, capture_output=True, timeout=120, **kw)


def png(rgb, w=4, h=4):
    raw = b"".join(b"\x00" + bytes(rgb) * w for _ in range(h))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + \
        chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def run_tool(args, pdf):
    with tempfile.NamedTemporaryFile(suffix=".pdf", delete=False) as f:
        f.write(pdf)
    try:
        return subprocess.run(args + [f.name] + (["-"] if args[0] == "pdftotext" else []),
                              capture_output=True, text=True)
    finally:
        os.unlink(f.name)


def tool(args, pdf):
    return run_tool(args, pdf).stdout


PAGE = {"width": "210mm", "height": "297mm", "margins": {"top": "20mm", "right": "20mm", "bottom": "20mm", "left": "20mm"}}

# ---- the worker's own answers
p = render(b"")
check("empty stdin", p.returncode == 2 and p.stdout == b"" and p.stderr ==
      b'{"kind":"envelope","message":"the envelope on stdin is malformed: truncated before a length"}\n', p)
p = render(envelope({"version": 1, "profile": "doc", "page": PAGE, "meta": {"title": "T"},
                     "blocks": [{"kind": "paragraph", "spans": [{"text": 'a "q" \\ \n b'}], "metrics": {"leadingPt": 1, "leadingScale": 1}}]}))
check("refusal record", p.returncode == 2 and p.stderr.endswith(b"}\n") and p.stderr.count(b"\n") == 1 and
      json.loads(p.stderr)["kind"] == "para-leading-ambiguous", p)
r, w = os.pipe()
os.close(r)
p = subprocess.run([HALM, "--render-pdf"], input=envelope({"version": 1, "profile": "doc", "page": PAGE, "meta": {"title": "T"}}),
                   stdout=w, stderr=subprocess.PIPE, timeout=120)
os.close(w)
check("closed stdout", p.returncode == 3 and p.stderr ==
      b'{"kind":"stdout","message":"the parent closed the pipe before the PDF was written"}\n', p)

# ---- doc
doc = {"version": 1, "profile": "doc",
       "page": dict(PAGE, numbering="1", footer=[{"kind": "text", "text": "Page "}, {"kind": "page"},
                                                 {"kind": "text", "text": " of "}, {"kind": "pages"}]),
       "meta": {"title": "Doc title", "author": "Ada"},
       "blocks": [{"kind": "heading", "level": 1, "spans": [{"text": '#read("/etc/passwd")'}]},
                  {"kind": "paragraph", "spans": [{"text": "see "}, {"text": "the site", "marks": [{"kind": "link", "href": "https://example.com/halm"}]}]},
                  {"kind": "code", "text": "let x = 1;"},
                  {"kind": "quote", "spans": [{"text": "quoted"}]},
                  {"kind": "pageBreak"},
                  {"kind": "paragraph", "spans": [{"text": "second page", "marks": [{"kind": "strong"}]}]}]}
env = envelope(doc)
p = render(env)
check("doc renders", p.returncode == 0 and p.stdout.startswith(b"%PDF-"), p.stderr)
pdf = p.stdout
info = tool(["pdfinfo"], pdf)
check("pdfinfo title, author, pages", "Title:           Doc title" in info and "Author:          Ada" in info and
      re.search(r"Pages:\s+2\n", info), info)
check("no dates", "CreationDate" not in info and "ModDate" not in info, info)
fonts = tool(["pdffonts"], pdf)
families = set()
for line in fonts.splitlines()[2:]:
    name = line.split()[0].split("+")[-1]
    families.add(re.sub(r"-(Regular|Bold).*", "", name))
    check("font embedded " + name, line.split()[-5] == "yes", line)
check("four families only", families <= {"Inter", "PlayfairDisplay", "Lora", "JetBrainsMono"} and len(families) == 4, families)
text = tool(["pdftotext"], pdf)
check("markup printed literally", '#read("/etc/passwd")' in text, text)
check("footer on every page", "Page 1 of 2" in text and "Page 2 of 2" in text, text)
q = run_tool(["qpdf", "--json"], pdf)
check("link URI", "https://example.com/halm" in q.stdout, q.stderr)
q = run_tool(["qpdf", "--check"], pdf)
check("qpdf check clean", q.returncode == 0, q.stdout + q.stderr)
check("same envelope, same bytes", render(env).stdout == pdf)

# ---- sheet
rows = [{"label": str(i), "cells": [{"text": f"r{i}c{j}"} for j in range(3)]} for i in (1, 2, 4)]
rows += [{"label": str(i), "cells": [{"text": f"v{i}"}, {}, {}]} for i in range(5, 120)]
sheet = {"version": 1, "profile": "sheet", "page": dict(PAGE, numbering="1"), "meta": {"title": "Sheet"},
         "sheets": [{"name": "Tab", "columns": ["Alpha", "Beta", "Gamma"], "rows": rows}]}
p = render(envelope(sheet))
check("sheet renders", p.returncode == 0, p.stderr)
pages = int(re.search(r"Pages:\s+(\d+)", tool(["pdfinfo"], p.stdout)).group(1))
text = tool(["pdftotext", "-layout"], p.stdout)
check("gutter 1 2 4", re.search(r"\b1\s+r1c0.*\n\s*2\s+r2c0.*\n\s*4\s+r4c0", text) is not None, text[:600])
per_page = text.split("\f")
check("band on every page", pages > 1 and all("Alpha" in t for t in per_page[:pages]), pages)
check("numbers without a footer", all(re.search(rf"^\s*{n}\s*$", per_page[n - 1], re.M) for n in range(1, pages + 1)),
      per_page[0][-200:])

# ---- slides
ids = ["", "a/../b", "b", "../templates/shared.typ"]
colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)]
media = {i: {"mime": "image/png", "width": 40} for i in ids}
tall = [{"kind": "paragraph", "spans": [{"text": f"line {n}"}]} for n in range(40)]
slides = {"version": 1, "profile": "slides", "page": {"width": "400pt", "height": "300pt", "margins": ["0pt", "0pt", "0pt", "0pt"]},
          "meta": {"title": "Slides"}, "media": media,
          "slides": [{"items": [{"frame": [0, 0, 50, 10], "z": 2, "blocks": [{"kind": "paragraph", "spans": [{"text": "ZTWO"}]}]},
                                {"blocks": [{"kind": "paragraph", "spans": [{"text": "FLOW"}]}]},
                                {"frame": [50, 50, 50, 10], "z": -1, "blocks": [{"kind": "paragraph", "spans": [{"text": "ZMINUS"}]}]},
                                {"frame": [0, 60, 100, 40], "blocks": [{"kind": "image", "id": i, "alt": i} for i in ids]}]},
                     {"padXPt": 20, "padYPt": 0, "items": [{"style": {"sizePt": 20}, "blocks": tall}]}]}
p = render(envelope(slides, [(i, png(c)) for i, c in zip(ids, colours)]))
check("slides render", p.returncode == 0, p.stderr)
raw = tool(["pdftotext", "-raw"], p.stdout)
order = [raw.find(w) for w in ("ZMINUS", "FLOW", "ZTWO")]
check("paint order z -1, flow, z 2", -1 not in order and order == sorted(order), raw)
images = tool(["pdfimages", "-list"], p.stdout).splitlines()[2:]
check("four distinct images", len(images) == 4 and len({l.split()[10] for l in images}) == 4, images)
bbox = tool(["pdftotext", "-bbox", "-f", "2", "-l", "2"], p.stdout)
words = [(float(m.group(1)), float(m.group(2)), float(m.group(3)), float(m.group(4)))
         for m in re.finditer(r'xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">line', bbox)]
check("tall slide fits inside its column", words and min(w[0] for w in words) >= 19.5 and
      max(w[2] for w in words) <= 380.5 and max(w[3] for w in words) <= 302 and min(w[1] for w in words) >= -0.5, words[:3])
heights = [w[3] - w[1] for w in words]
check("tall slide drawn smaller", heights and max(heights) < 20 * 0.75, heights[:3])

for f in failed:
    print("FAIL", f)
print(f"{passed} passed, {len(failed)} failed")
sys.exit(1 if failed else 0)
