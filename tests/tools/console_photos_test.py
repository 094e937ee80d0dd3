#!/usr/bin/env python3
"""The photo library's fifteen store commands through the console, bad arguments included,
with the stores read back by the sqlite3 CLI; text search with and without the CLIP text model."""
import json
import os
import subprocess

from console_lib import (LiveConsole, Profile, Table, args_err, call, clip_text_model, is_int, main_of, missing, sqlite_rows,
                         write_photo_vectors)


def run_raw(profile, lines):
    """Runs JSON lines as written (repeated keys included); answers the answer lines."""
    p = subprocess.run([profile.console], input="".join(l + "\n" for l in lines), capture_output=True, text=True,
                       env=profile.env, timeout=300)
    return [json.loads(l) for l in p.stdout.splitlines() if "event" not in json.loads(l)]


def photo(id_, rel, mtime, size, width=None, height=None, exif=None, thumb=None, phash=None, dir_="/pics"):
    return {"id": id_, "watched_dir": dir_, "relpath": rel, "abspath": dir_ + "/" + rel, "mtime": mtime,
            "size_bytes": size, "width": width, "height": height, "exif_date": exif, "thumb_path": thumb,
            "added_at": "<t>", "phash": phash}


def masked_added(a):
    def m(v):
        if isinstance(v, dict) and "added_at" in v and is_int(v["added_at"]):
            return {**v, "added_at": "<t>"}
        return v
    if "ok" in a:
        return {"ok": [m(x) for x in a["ok"]] if isinstance(a["ok"], list) else m(a["ok"])}
    return a


def eq(want):
    return lambda a: masked_added(a) == want


def main(console):
    t = Table("photos")
    with Profile(console) as p:
        new_a = {"watched_dir": "/pics", "relpath": "a.jpg", "abspath": "/pics/a.jpg", "mtime": 1000, "size_bytes": 10,
                 "width": 640, "height": 480, "exif_date": 5000, "phash": [1, 2, 3, 4, 5, 6, 7, 8], "thumb_path": "/t/a.webp"}
        new_b = ["/pics", "B.png", "/pics/B.png", 2000, 20, None, None, None, None, None]
        rows = [
            ("count, empty store", call("photos_count"), {"ok": 0}),
            ("add, object form", call("photos_add", p=new_a), {"ok": 1}),
            ("add, array form", call("photos_add", p=new_b), {"ok": 2}),
            ("add again keeps what is absent", call("photos_add", p={**new_a, "width": None, "mtime": 1100}), {"ok": 1}),
            ("add, another folder", call("photos_add", p={**new_a, "watched_dir": "/other", "abspath": "/other/a.jpg"}),
             {"ok": 3}),
            ("add, no p", call("photos_add"), missing("photos_add", "p")),
            ("add, p null", call("photos_add", p=None),
             args_err("photos_add", "p", "invalid type: null, expected struct NewPhoto")),
            ("add, missing abspath and mtime", call("photos_add", p={"watched_dir": "/w", "relpath": "r", "size_bytes": 1}),
             args_err("photos_add", "p", "missing field `abspath`")),
            ("add, short array", call("photos_add", p=new_b[:9]),
             args_err("photos_add", "p", "invalid length 9, expected struct NewPhoto with 10 elements")),
            ("add, phash byte 256", call("photos_add", p={**new_a, "phash": [256]}),
             args_err("photos_add", "p", "invalid value: integer `256`, expected u8")),
            ("get", call("photos_get", id=1),
             eq({"ok": photo(1, "a.jpg", 1100, 10, 640, 480, 5000, "/t/a.webp")})),
            ("get, unknown id", call("photos_get", id=99), {"ok": None}),
            ("get, id as text", call("photos_get", id="1"),
             args_err("photos_get", "id", 'invalid type: string "1", expected i64')),
            ("get, id 1.5", call("photos_get", id=1.5),
             args_err("photos_get", "id", "invalid type: floating point `1.5`, expected i64")),
            ("find by path", call("photos_find_by_path", watchedDir="/pics", relpath="B.png"),
             eq({"ok": photo(2, "B.png", 2000, 20)})),
            ("find by path, other case", call("photos_find_by_path", watchedDir="/pics", relpath="b.png"), {"ok": None}),
            ("find by path, no relpath", call("photos_find_by_path", watchedDir="/pics"),
             missing("photos_find_by_path", "relpath")),
            ("list, empty filter: newest first, phash read",
             call("photos_list", filter={}),
             eq({"ok": [photo(1, "a.jpg", 1100, 10, 640, 480, 5000, "/t/a.webp", [1, 2, 3, 4, 5, 6, 7, 8]),
                        photo(3, "a.jpg", 1000, 10, 640, 480, 5000, "/t/a.webp", [1, 2, 3, 4, 5, 6, 7, 8], "/other"),
                        photo(2, "B.png", 2000, 20)]})),
            ("list, by name, search b", call("photos_list", filter={"sort": "name", "search": " b "}),
             eq({"ok": [photo(2, "B.png", 2000, 20)]})),
            ("list, array form", call("photos_list", filter=[None, None, False, None, None, 1, 0]),
             eq({"ok": [photo(2, "B.png", 2000, 20)]})),
            ("list, six elements", call("photos_list", filter=[None] * 6),
             args_err("photos_list", "filter", "invalid length 6, expected struct ListFilter with 7 elements")),
            ("list, limit as float", call("photos_list", filter={"limit": 1.5}),
             args_err("photos_list", "filter", "invalid type: floating point `1.5`, expected i64")),
            ("list, filter text", call("photos_list", filter="all"),
             args_err("photos_list", "filter", 'invalid type: string "all", expected struct ListFilter')),
            ("count filtered ignores the page", call("photos_count_filtered", filter={"search": "a.jpg", "limit": 1, "offset": 5}),
             {"ok": 2}),
            ("count filtered, date range", call("photos_count_filtered", filter={"date_from": 2000, "date_to": 4999}),
             {"ok": 1}),
            ("count filtered, no filter", call("photos_count_filtered"), missing("photos_count_filtered", "filter")),
            ("count", call("photos_count"), {"ok": 3}),
            ("all live ids", call("photos_all_live_ids"), lambda a: sorted(a.get("ok", [])) == [1, 2, 3]),
            ("list dirs", call("photos_list_dirs"),
             {"ok": [{"abspath": "/pics", "count": 2}, {"abspath": "/other", "count": 1}]}),
            ("add tags", call("photos_add_tags", photoId=1, tags=[["sea", "user"], ["sea", "user"], ["sea", "model"]]),
             {"ok": None}),
            ("add tags, empty list", call("photos_add_tags", photoId=1, tags=[]), {"ok": None}),
            ("add tags, unknown photo", call("photos_add_tags", photoId=77, tags=[["x", "user"]]),
             {"err": "sqlite: FOREIGN KEY constraint failed"}),
            ("add tags, pair of one", call("photos_add_tags", photoId=1, tags=[["x"]]),
             args_err("photos_add_tags", "tags", "invalid length 1, expected a tuple of size 2")),
            ("add tags, not a list", call("photos_add_tags", photoId=1, tags={"x": "y"}),
             args_err("photos_add_tags", "tags", "invalid type: map, expected a sequence")),
            ("find similar without a vector", call("photos_find_similar", photoId=1, k=5),
             {"err": "sqlite: Query returned no rows"}),
            ("find similar, k missing", call("photos_find_similar", photoId=1), missing("photos_find_similar", "k")),
            ("search without the text model", call("photos_search_semantic", query="a cat", k=5),
             {"err": "model: clip-vit-b32-text (CLIP ViT-B/32 text) is not installed: put model.onnx, vocab.json and "
                     "merges.txt in " + os.path.join(p.home, ".cache", "halm", "onnx", "clip-vit-b32-text")}),
            ("search, query missing", call("photos_search_semantic", k=5), missing("photos_search_semantic", "query")),
            ("soft delete", call("photos_soft_delete", id=2), {"ok": None}),
            ("soft delete again", call("photos_soft_delete", id=2), {"ok": None}),
            ("soft delete unknown", call("photos_soft_delete", id=1234), {"ok": None}),
            ("get after delete", call("photos_get", id=2), {"ok": None}),
            ("revive by adding again", call("photos_add", p=new_b), {"ok": 2}),
            ("soft delete dir", call("photos_soft_delete_dir", watchedDir="/pics"),
             lambda a: sorted(a.get("ok", [])) == [1, 2]),
            ("soft delete dir again", call("photos_soft_delete_dir", watchedDir="/pics"), {"ok": []}),
            ("soft delete dir, no folder", call("photos_soft_delete_dir"), missing("photos_soft_delete_dir", "watchedDir")),
            ("list dirs after", call("photos_list_dirs"), {"ok": [{"abspath": "/other", "count": 1}]}),
            ("watched dirs, none", call("watched_dirs_list", domain="photos"), {"ok": []}),
            ("watched dirs remove, not watched", call("watched_dirs_remove", domain="photos", abspath="/nowhere"),
             {"ok": None}),
            ("watched dirs list, no domain", call("watched_dirs_list"), missing("watched_dirs_list", "domain")),
            ("watched dirs remove, no path", call("watched_dirs_remove", domain="photos"),
             missing("watched_dirs_remove", "abspath")),
        ]
        t.run_rows(p, rows)
        db = os.path.join(p.data_dir, "photos.sqlite3")
        t.check("tags stored once per tag and source",
                sqlite_rows(db, "SELECT photo_id, tag, source FROM photo_tags ORDER BY source"),
                [["1", "sea", "model"], ["1", "sea", "user"]])
        t.check("revived row kept its id and its first insert time",
                sqlite_rows(db, "SELECT id, added_at > 0, deleted_at IS NOT NULL FROM photos WHERE relpath = 'B.png'"),
                [["2", "1", "1"]])

        # Repeated keys need the raw text.
        raw = run_raw(p, ['{"cmd":"photos_list","args":{"filter":{"limit":1,"limit":2}}}',
                          '{"cmd":"photos_add","args":{"p":{"watched_dir":"/w","relpath":"r","relpath":"s","abspath":"/w/r",'
                          '"mtime":1,"size_bytes":1}}}'])
        t.check("list filter with a repeated key", raw[0] if raw else None,
                args_err("photos_list", "filter", "duplicate field `limit`"))
        t.check("new photo with a repeated key", raw[1] if len(raw) > 1 else None,
                args_err("photos_add", "p", "duplicate field `relpath`"))

    # Text search with the CLIP text model in place: the vector of "the cat" itself is nearest.
    with Profile(console) as p:
        embeds = clip_text_model(p)
        code, answers, _, err = p.run([call("photos_add", p=["/pics", f"p{i}.jpg", f"/pics/p{i}.jpg", i, 1,
                                                              None, None, None, None, None]) for i in range(1, 4)])
        t.check("three photos added", [a.get("ok") for a in answers], [1, 2, 3])
        t.check("vectors written", write_photo_vectors(p, {2: embeds["the cat"], 3: embeds["A Dog on the Beach"]}), 0)
        code, answers, _, err = p.run([call("photos_search_semantic", query="the cat", k=0),
                                       call("photos_search_semantic", query="  THE   Cat ", k=1000),
                                       call("photos_find_similar", photoId=2, k=10)])
        ids = [[x["id"] for x in a.get("ok", [])] if "ok" in a else a for a in answers]
        t.check("search finds the photo of its own vector, k 0 gives one", ids[0] if ids else None, [2])
        t.check("case and blanks do not change the query; k capped", ids[1] if len(ids) > 1 else None, [2, 3])
        t.check("similar leaves the photo out", ids[2] if len(ids) > 2 else None, [3])
        t.check("answers carry phash null", all(x["phash"] is None for a in answers for x in a.get("ok", [])), True)
    watch_and_preview(console, t)
    stale_preview_temporaries(console, t)
    return t.finish()


def stale_preview_temporaries(console, t):
    """Start-up removes what preview writes cut short left behind, and nothing else."""
    with Profile(console) as p:
        previews = os.path.join(p.data_dir, "blobs", "photo-previews")
        shard = os.path.join(previews, "00")
        os.makedirs(shard)
        os.makedirs(os.path.join(previews, ".folder.tmp"))
        files = {
            os.path.join(shard, ".0000000000000000-1.jpg.12345678.tmp"): False,
            os.path.join(previews, ".0000000000000000-2.jpg.87654321.tmp"): False,
            os.path.join(shard, "0000000000000000-1.jpg"): True,
            os.path.join(shard, "notes.tmp"): True,
            os.path.join(previews, ".keep"): True,
        }
        for path in files:
            with open(path, "wb") as f:
                f.write(b"x")
        outside = os.path.join(p.home, "outside.tmp")
        with open(outside, "wb") as f:
            f.write(b"x")
        os.symlink(outside, os.path.join(shard, ".link.jpg.11111111.tmp"))
        code, answers, _, err = p.run([call("photos_count")])
        t.check("start-up with stale preview temporaries", (code, answers), (0, [{"ok": 0}]))
        t.check("stale preview temporaries removed, previews and other files kept",
                {os.path.relpath(k, previews): os.path.exists(k) for k in files},
                {os.path.relpath(k, previews): v for k, v in files.items()})
        t.check("a link is neither followed nor removed",
                (os.path.exists(outside), os.path.islink(os.path.join(shard, ".link.jpg.11111111.tmp"))), (True, True))
        t.check("the folder is left alone", os.path.isdir(os.path.join(previews, ".folder.tmp")), True)


def watch_and_preview(console, t):
    """watched_dirs_add, the watcher and tier-1 at work, previews and migrated files."""
    with Profile(console) as p:
        pics = os.path.join(p.home, "Pictures")
        os.makedirs(os.path.join(pics, "2024"))
        conv = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"
        subprocess.run([conv, "-size", "120x90", "gradient:red-blue", os.path.join(pics, "a.png")], check=True)
        subprocess.run([conv, "-size", "64x48", "xc:white", os.path.join(pics, "2024", "b.jpg")], check=True)
        live = LiveConsole(p)
        try:
            rows = [
                ("add a folder of another domain", live.call("watched_dirs_add", domain="Photos", abspath=pics), {"ok": 1}),
                ("add the photos folder", live.call("watched_dirs_add", domain="photos", abspath=pics, label="Pics"),
                 {"ok": 2}),
                ("add again: same id", live.call("watched_dirs_add", domain="photos", abspath=pics, label=None), {"ok": 2}),
                ("add, no abspath", live.call("watched_dirs_add", domain="photos"), missing("watched_dirs_add", "abspath")),
                ("add, label a number", live.call("watched_dirs_add", domain="photos", abspath=pics, label=3),
                 args_err("watched_dirs_add", "label", "invalid type: integer `3`, expected a string")),
                ("add a folder that is not there", live.call("watched_dirs_add", domain="photos", abspath="/no/such/dir"),
                 {"ok": 3}),
            ]
            for label, got, want in rows:
                t.check(f"photos: {label}", got, want)
            listed = live.call("watched_dirs_list", domain="photos")
            t.check("photos: listed with its label", [(d["abspath"], d["label"]) for d in listed.get("ok", [])],
                    [(pics, "Pics"), ("/no/such/dir", None)])
            # The folder's photos arrive without a restart, and tier-1 gives them thumbnails and hashes.
            done = live.until("photos_list", lambda a: len(a.get("ok", [])) == 2 and
                              all(x["thumb_path"] not in (None, "") for x in a["ok"]), filter={"sort": "name"})
            got = done.get("ok", [])
            t.check("photos: both files listed with thumbnails",
                    [(x["relpath"], x["width"], x["height"]) for x in got], [("2024/b.jpg", 64, 48), ("a.png", 120, 90)])
            white = next((x for x in got if x["relpath"] == "2024/b.jpg"), None)
            t.check("photos: white gives the zero hash", white and white["phash"], [0] * 8)
            t.check("photos: thumbnail named after hash and id",
                    white and white["thumb_path"],
                    os.path.join(p.data_dir, "blobs", "photo-thumbs", "00", f"0000000000000000-{white['id'] if white else 0}.webp"))
            t.check("photos: thumbnail file written", bool(white) and os.path.isfile(white["thumb_path"]), True)
            # A new file while running.
            subprocess.run([conv, "-size", "10x10", "xc:green", os.path.join(pics, "2024", "c.gif")], check=True)
            n = live.until("photos_count", lambda a: a.get("ok") == 3)
            t.check("photos: a new file is ingested", n, {"ok": 3})
            # A file caught half written fails its thumbnail ("__error__") and is read
            # again once it is whole; the thumbnail that counts is a real one.
            thumbs = live.until("photos_list", lambda a: len(a.get("ok", [])) == 3 and
                                all(x["thumb_path"] not in (None, "", "__error__") for x in a["ok"]), filter={})
            t.check("photos: and gets its thumbnail", [bool(x["thumb_path"]) and os.path.isfile(x["thumb_path"])
                                                       for x in thumbs.get("ok", [])], [True] * 3)

            pid = white["id"] if white else 0
            pv = live.call("photos_ensure_preview", photoId=pid)
            want = os.path.join(p.data_dir, "blobs", "photo-previews", "00", f"0000000000000000-{pid}.jpg")
            t.check("photos: preview path", pv, {"ok": want})
            ident = subprocess.run(["identify", "-format", "%w %h %Q", want], capture_output=True, text=True).stdout
            t.check("photos: preview is 2048 wide at quality 82", ident, "2048 1536 82")
            t.check("photos: preview again", live.call("photos_ensure_preview", photoId=pid), {"ok": want})
            t.check("photos: preview of no photo", live.call("photos_ensure_preview", photoId=999),
                    {"err": "sqlite: Query returned no rows"})
            t.check("photos: preview, id missing", live.call("photos_ensure_preview"),
                    missing("photos_ensure_preview", "photoId"))

            mig = os.path.join(p.data_dir, "blobs", "migrated-photos")
            t.check("photos: migration write", live.call("photos_migration_write_blob", filename="photo.jpg",
                                                         bytesBase64="YWJj"), {"ok": os.path.join(mig, "photo.jpg")})
            t.check("photos: migrated bytes", open(os.path.join(mig, "photo.jpg"), "rb").read(), b"abc")
            for bad in ["", ".", "..", "a/b", "a\\b", "C:x", "nul\u0000", "line\nbreak"]:
                t.check(f"photos: migration name {bad!r}", live.call("photos_migration_write_blob", filename=bad,
                                                                      bytesBase64="YWJj"),
                        {"err": "invalid filename: " + bad})
            t.check("photos: migration bad base64", live.call("photos_migration_write_blob", filename="x.jpg",
                                                               bytesBase64="YWJ")["err"].startswith("b64 decode: "), True)
            t.check("photos: migration, no bytes", live.call("photos_migration_write_blob", filename="x.jpg"),
                    missing("photos_migration_write_blob", "bytesBase64"))
        finally:
            live.close()
        db = os.path.join(p.data_dir, "photos.sqlite3")
        t.check("photos: embedding jobs queued after the thumbnails",
                sqlite_rows(db, "SELECT COUNT(*) FROM embed_jobs WHERE entity_kind = 'photo'"), [["3"]])


if __name__ == "__main__":
    main_of(main)
