#!/usr/bin/env python3
"""Writes the bench envelopes: a sheet of 20,000 cells and a doc of about 300 pages."""
import json
import struct
import sys

PAGE = {"width": "210mm", "height": "297mm", "margins": {"top": "20mm", "right": "20mm", "bottom": "20mm", "left": "20mm"},
        "numbering": "1"}


def envelope(ir):
    j = json.dumps(ir, separators=(",", ":")).encode()
    return struct.pack("<I", len(j)) + j + struct.pack("<I", 0)


def sheet():
    cols = [f"C{j}" for j in range(10)]
    rows = [{"label": str(i + 1), "cells": [{"text": f"{i * 10 + j}"} for j in range(10)]} for i in range(2000)]
    return {"version": 1, "profile": "sheet", "page": PAGE, "meta": {"title": "Bench sheet"},
            "sheets": [{"name": "Data", "columns": cols, "rows": rows}]}


def doc():
    blocks = []
    words = "the quick brown fox jumps over the lazy dog and keeps on running through the field".split()
    for p in range(300):
        blocks.append({"kind": "heading", "level": 2, "spans": [{"text": f"Section {p + 1}"}]})
        for k in range(4):
            text = " ".join(words[(p + k + i) % len(words)] for i in range(60))
            blocks.append({"kind": "paragraph", "spans": [{"text": text}, {"text": " bold", "marks": [{"kind": "strong"}]}]})
        blocks.append({"kind": "pageBreak"})
    return {"version": 1, "profile": "doc", "page": PAGE, "meta": {"title": "Bench doc"}, "blocks": blocks}


out = sys.argv[1]
open(out + "/sheet.env", "wb").write(envelope(sheet()))
open(out + "/doc.env", "wb").write(envelope(doc()))
