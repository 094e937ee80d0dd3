#!/usr/bin/env python3
"""Planted links, named pipes, NUL bytes and swapped folders against the local-file and project commands,
through the console, with the git CLI as the independent judge of the repositories."""
import ctypes
import os
import subprocess
import threading

from console_lib import LiveConsole, Profile, Table, call, main_of, read

IDENTITY = {"GIT_AUTHOR_NAME": "Tess Tester", "GIT_AUTHOR_EMAIL": "tess@example.org",
            "GIT_COMMITTER_NAME": "Tess Tester", "GIT_COMMITTER_EMAIL": "tess@example.org",
            "GIT_CONFIG_NOSYSTEM": "1"}
SPEC = {"templateId": "t1", "templateYaml": "name: t\n", "projectName": "Proj", "projectId": "pid",
        "templateRef": "ref", "sections": [{"id": "intro", "title": "Intro", "order": 0}]}
NUL = "\u0000"


def git(folder, *args):
    p = subprocess.run(["git", "-C", folder, *args], capture_output=True, text=True)
    return p.stdout if p.returncode == 0 else f"<git failed: {p.stderr.strip()}>"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def err_starts(prefix):
    return lambda a: isinstance(a.get("err"), str) and a["err"].startswith(prefix)


def exchange(a, b, libc=ctypes.CDLL(None, use_errno=True)):
    """Swaps two names atomically (renameat2 RENAME_EXCHANGE), so both are always there."""
    return libc.renameat2(-100, a.encode(), -100, b.encode(), 2)


def main(console):
    t = Table("hardening")
    with Profile(console, IDENTITY) as p:
        with open(os.path.join(p.home, ".gitconfig"), "w") as f:
            f.write("[user]\n\tname = Tess Tester\n\temail = tess@example.org\n")
        outside = os.path.join(p.home, "outside")
        bashrc = os.path.join(outside, "bashrc")
        write(bashrc, "original\n")
        write(os.path.join(outside, "secret.md"), "secret source\n")
        write(os.path.join(outside, "tpl.yaml"), "secret: template\n")
        root = os.path.join(p.home, "Projects")
        proj = os.path.join(root, "P")
        # A folder of private dot files, and one with only what an empty folder may hold.
        dots = os.path.join(root, "dots")
        write(os.path.join(dots, ".ssh", "id_rsa"), "PRIVATE KEY\n")
        write(os.path.join(dots, ".gitignore"), "mine\n")
        gitonly = os.path.join(root, "gitonly")
        os.makedirs(gitonly)
        subprocess.run(["git", "init", "-q", gitonly], check=True, env=p.env)
        write(os.path.join(gitonly, ".DS_Store"), "finder")
        t.run_rows(p, [
            ("create", call("project_create", folderPath=proj, spec=SPEC), lambda a: "ok" in a),
            ("create over private dot files", call("project_create", folderPath=dots, spec=SPEC),
             lambda a: "ok" in a),
            ("create where only .git and .DS_Store are", call("project_create", folderPath=gitonly, spec=SPEC),
             lambda a: "ok" in a),
        ])
        t.check("private key not committed, the user's .gitignore lines kept",
                (git(dots, "ls-files", ".ssh"), read(os.path.join(dots, ".gitignore")).startswith(b"mine\n\n# Generated"),
                 read(os.path.join(dots, ".gitignore")).endswith(b"\n# Here before the project\n/.ssh\n")),
                ("", True, True))
        t.check("the existing repository got the first commit", git(gitonly, "log", "--format=%s"),
                "Project created\n")

        # Links planted after creation, as a shared or cloned project can carry them.
        os.remove(os.path.join(proj, "source.md"))
        os.symlink(os.path.join(outside, "secret.md"), os.path.join(proj, "source.md"))
        os.remove(os.path.join(proj, "template.yaml"))
        os.symlink(os.path.join(outside, "tpl.yaml"), os.path.join(proj, "template.yaml"))
        os.symlink(bashrc, os.path.join(proj, ".halm", "history.jsonl"))
        os.symlink(".git", os.path.join(proj, "g"))
        sub = os.path.join(proj, "sub")
        subprocess.run(["git", "init", "-q", sub], check=True, env=p.env)
        os.mkfifo(os.path.join(proj, "pipe"))
        config_before = read(os.path.join(proj, ".git", "config"))
        sub_config_before = read(os.path.join(sub, ".git", "config"))
        work = os.path.join(p.home, "work")
        os.makedirs(work)
        os.mkfifo(os.path.join(work, "pipe"))
        roots = [work]
        uri = lambda name: "file://" + os.path.join(work, name)
        escape = err_starts("path escapes the project: ")
        git_refused = lambda rel: {"err": f"path inside .git not allowed: {rel}"}
        pf = lambda cmd, **kw: call(cmd, folderPath=proj, **kw)
        fs = lambda cmd, name, **kw: call(cmd, uri=uri(name), scopeRoots=roots, **kw)
        rows = [
            ("history through a planted link", pf("project_history_append", eventJson="{\"evil\":1}"), escape),
            ("history read through a planted link", pf("project_history_read_recent", limit=5), escape),
            ("source through a link", pf("project_read_source"), escape),
            ("source written through a link", pf("project_write_source", markdown="x"), escape),
            ("template through a link", pf("project_read_template"), escape),
            ("open with a linked template", call("project_open", folderPath=proj), escape),
            ("write .git/config through g", pf("project_write_file", relativePath="g/config",
                                                content="[core]\n\tfsmonitor = touch /tmp/pwned\n"),
             git_refused("g/config")),
            ("write bytes through g", pf("project_write_file_bytes", relativePath="g/hooks/pre-commit",
                                         bytes=[35, 33]), git_refused("g/hooks/pre-commit")),
            ("delete through g", pf("project_delete_file", relativePath="g/config"), git_refused("g/config")),
            ("write .git/config", pf("project_write_file", relativePath=".git/config", content="x"),
             git_refused(".git/config")),
            ("nested repository's hooks", pf("project_write_file", relativePath="sub/.git/hooks/pre-commit",
                                              content="#!/bin/sh\n"), git_refused("sub/.git/hooks/pre-commit")),
            ("nested repository's config", pf("project_delete_file", relativePath="sub/.git/config"),
             git_refused("sub/.git/config")),
            ("pandoc output into .git through g", pf("pandoc_run", inputRelative="PROJECT.md",
                                                     outputRelative="g/hooks/post-checkout", pandocArgs=[]),
             git_refused("g/hooks/post-checkout")),
            ("read a project pipe", pf("project_read_file", relativePath="pipe"),
             {"err": "read pipe: not a regular file"}),
            # A named pipe in a granted folder: answered at once, no thread parked.
            ("read a named pipe", fs("local_fs_read_file", "pipe"),
             {"err": f"read {os.path.join(work, 'pipe')}: not a regular file"}),
            ("read a named pipe as base64", fs("local_fs_read_file", "pipe", encoding="base64"),
             {"err": f"read {os.path.join(work, 'pipe')}: not a regular file"}),
            ("hash a named pipe", fs("local_fs_hash_file", "pipe"),
             {"err": f"read {os.path.join(work, 'pipe')}: not a regular file"}),
            ("a device is no file", call("local_fs_read_file", uri="file:///dev/zero", scopeRoots=["/dev"]),
             {"err": "read /dev/zero: not a regular file"}),
            ("write a 254-byte name", fs("local_fs_write_file", "n" * 254, content="long"), {"ok": None}),
            ("write a 255-byte name", fs("local_fs_write_file", "m" * 255, content="longer"), {"ok": None}),
            ("a file is still readable", fs("local_fs_read_file", "n" * 254), {"ok": "long"}),
        ]
        # NUL bytes: refused, never cut at the NUL.
        nul_uri = {"err": "file URI holds a NUL byte"}
        nul_root = {"err": "scope root holds a NUL byte"}
        for cmd, extra in [("local_fs_list_dir", {}), ("local_fs_stat", {}), ("local_fs_read_file", {}),
                           ("local_fs_search", {"query": "x"}), ("local_fs_hash_file", {}),
                           ("local_fs_write_file", {"content": "evil"}), ("local_fs_mkdir", {}),
                           ("local_fs_trash", {}), ("local_fs_show_in_folder", {}),
                           ("local_fs_open_file", {})]:
            rows.append((f"{cmd} with NUL in the path", fs(cmd, f"b.txt{NUL}.evil", **extra), nul_uri))
            rows.append((f"{cmd} with NUL in a root", call(cmd, uri=uri("b.txt"), scopeRoots=[work + NUL + "/.."],
                                                          **extra), nul_root))
        rows += [
            ("move with NUL in the source", call("local_fs_move", src=uri(f"n{NUL}x"), dst=uri("c.txt"),
                                                 scopeRoots=roots), nul_uri),
            ("move with NUL in the destination", call("local_fs_move", src=uri("n" * 254), dst=uri(f"c.txt{NUL}x"),
                                                      scopeRoots=roots), nul_uri),
            ("move with NUL in a root", call("local_fs_move", src=uri("n" * 254), dst=uri("c.txt"),
                                             scopeRoots=[work + NUL]), nul_root),
        ]
        nul_folder = {"err": "project folder path holds a NUL byte"}
        nul_rel = {"err": "relative path holds a NUL byte"}
        nul_projects_root = {"err": "projects root path holds a NUL byte"}
        for cmd, extra in [("project_read_file", {"relativePath": "PROJECT.md"}),
                           ("project_write_file", {"relativePath": "a.md", "content": "x"}),
                           ("project_read_state", {}), ("project_read_source", {}), ("project_open", {}),
                           ("project_create", {"spec": SPEC}), ("project_delete_folder", {}),
                           ("project_list_dir", {"subdir": ""})]:
            rows.append((f"{cmd} with NUL in the folder", call(cmd, folderPath=proj + NUL + "/../dots", **extra),
                         nul_folder))
        rows += [
            ("project file with NUL", pf("project_read_file", relativePath=f"PROJECT.md{NUL}.evil"), nul_rel),
            ("project write with NUL", pf("project_write_file", relativePath=f"b.txt{NUL}.evil", content="x"),
             nul_rel),
            ("project delete with NUL", pf("project_delete_file", relativePath=f"PROJECT.md{NUL}x"), nul_rel),
            ("project list with NUL", pf("project_list_dir", subdir=f"outputs{NUL}x"), nul_rel),
            ("pandoc input with NUL", pf("pandoc_run", inputRelative=f"PROJECT.md{NUL}x", outputRelative="o.md",
                                         pandocArgs=[]), nul_rel),
            ("pandoc output with NUL", pf("pandoc_run", inputRelative="PROJECT.md", outputRelative=f"o.md{NUL}x",
                                          pandocArgs=[]), nul_rel),
            ("scan root with NUL", call("project_scan_root", rootPath=root + NUL + "x"), nul_projects_root),
            ("find root with NUL", call("project_find_root", anyPath=proj + NUL + "x"), {"ok": None}),
            ("dir exists with NUL", call("project_dir_exists", folderPath=proj + NUL + "x"), {"ok": False}),
            ("template read with NUL in the root", call("project_template_read", projectsRoot="/etc/passwd" + NUL,
                                                        name="x"), nul_projects_root),
            ("template save with NUL in the root", call("project_template_save", projectsRoot=root + NUL + "x",
                                                        name="x", yaml="a: 1\n"), nul_projects_root),
            ("template list with NUL in the root", call("project_template_list", projectsRoot=root + NUL + "x"),
             nul_projects_root),
        ]
        t.run_rows(p, rows)

        t.check("the linked-to file kept its bytes", read(bashrc), b"original\n")
        t.check("no file cut at the NUL", sorted(n for n in os.listdir(work) if len(n) < 200), ["pipe"])
        t.check(".git/config untouched", read(os.path.join(proj, ".git", "config")), config_before)
        t.check("no fsmonitor for git to run", git(proj, "config", "--get", "core.fsmonitor"),
                "<git failed: >")
        t.check("nested .git/config untouched", read(os.path.join(sub, ".git", "config")), sub_config_before)
        t.check("no hook planted", [h for h in ("pre-commit", "post-checkout")
                                    if os.path.exists(os.path.join(proj, ".git", "hooks", h))
                                    or os.path.exists(os.path.join(sub, ".git", "hooks", h))], [])
        t.check("nothing left in the outside folder but its own files", sorted(os.listdir(outside)),
                ["bashrc", "secret.md", "tpl.yaml"])

        # A local writer swaps a granted folder for a link to an outside folder while thousands of
        # writes and moves run: the checked folder is held, so nothing lands outside.
        race = os.path.join(work, "race")
        os.makedirs(race)
        target = os.path.join(p.home, "race-target")
        os.makedirs(target)
        os.symlink(target, race + ".link")
        stop = threading.Event()
        swaps = [0]

        def swapper():
            while not stop.is_set():
                if exchange(race, race + ".link") == 0:
                    swaps[0] += 1

        answers = {"ok": 0, "err": 0}
        with LiveConsole(p) as live:
            th = threading.Thread(target=swapper)
            th.start()
            try:
                for i in range(3000):
                    a = live.call("local_fs_write_file", uri="file://" + os.path.join(race, f"f{i}.txt"),
                                  scopeRoots=roots, content="x")
                    answers["ok" if "ok" in a else "err"] += 1
                    if i % 10 == 0:
                        live.call("local_fs_move", src="file://" + os.path.join(race, f"f{i}.txt"),
                                  dst="file://" + os.path.join(race, f"m{i}.txt"), scopeRoots=roots)
            finally:
                stop.set()
                th.join()
        t.check("the folder was swapped while the writes ran", swaps[0] > 100, True)
        t.check("writes went through", answers["ok"] > 0, True)
        t.check("nothing landed outside the scope", os.listdir(target), [])
    return t.finish()


if __name__ == "__main__":
    main_of(main)
