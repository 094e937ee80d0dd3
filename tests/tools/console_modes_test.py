#!/usr/bin/env python3
"""File modes of a real profile: the data and logs trees are the user's alone after a start, stores included."""
import os
import stat

from console_lib import APP_DIR, Profile, Table, call, main_of


def open_to_others(root):
    """Folders and files under root (links not followed) that group or others may use."""
    found = []
    for base, dirs, files in os.walk(root):
        for name in [base] + [os.path.join(base, f) for f in files]:
            st = os.lstat(name)
            if not stat.S_ISLNK(st.st_mode) and st.st_mode & 0o077:
                found.append(f"{os.path.relpath(name, root)} {oct(st.st_mode & 0o777)}")
    return sorted(found)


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
    return t.finish()


if __name__ == "__main__":
    main_of(main)
