#!/usr/bin/env python3
"""Projects through the console: create, open, files, Git history, run tags and checkpoints, checked with git."""
import json
import os
import re
import subprocess

from console_lib import Profile, Table, call, is_int, main_of

OID = re.compile(r"^[0-9a-f]{40}$")
IDENTITY = {"GIT_AUTHOR_NAME": "Tess Tester", "GIT_AUTHOR_EMAIL": "tess@example.org",
            "GIT_COMMITTER_NAME": "Tess Tester", "GIT_COMMITTER_EMAIL": "tess@example.org",
            "GIT_CONFIG_NOSYSTEM": "1"}
SPEC = {"templateId": "t1", "templateYaml": "name: t\nsections: 2\n", "projectName": "Proj", "projectId": "pid",
        "templateRef": "ref", "brief": "  A brief\u3000",
        "sections": [{"id": "intro", "title": "Intro", "order": 0}, ["end", "End", 1]]}
SOURCE_MD = ("# Proj\n\n<!-- halm:section=intro -->\n## Intro\n\n_pending \u2014 click Research to fill_\n\n"
             "<!-- halm:section=end -->\n## End\n\n_pending \u2014 click Research to fill_\n\n")


def git(folder, *args):
    p = subprocess.run(["git", "-C", folder, *args], capture_output=True, text=True)
    return p.stdout if p.returncode == 0 else f"<git failed: {p.stderr.strip()}>"


def open_info_ok(folder):
    def pred(a):
        o = a.get("ok")
        if not isinstance(o, dict) or list(o) != ["folderPath", "id", "name", "templateRef", "createdAt", "updatedAt",
                                                  "sourcePath", "templateYaml", "state"]:
            return False
        s = o["state"]
        sections = s.get("sections") or {}
        return ((o["folderPath"], o["id"], o["name"], o["templateRef"], o["sourcePath"], o["templateYaml"]) ==
                (folder, "pid", "Proj", "ref", "source.md", SPEC["templateYaml"])
                and is_int(o["createdAt"]) and is_int(o["updatedAt"]) and o["updatedAt"] >= o["createdAt"]
                and s.get("templateId") == "t1" and sorted(sections) == ["end", "intro"]
                and all(v.get("status") == "pending" for v in sections.values())
                and sections["intro"]["anchor"] == {"presentInSource": True, "headingText": "Intro"}
                and s.get("rollup", {}).get("total") == 2 and s["rollup"].get("pending") == 2)
    return pred


def log_ok(messages, author):
    def pred(a):
        rows = a.get("ok")
        return (isinstance(rows, list)
                and all(list(r) == ["oid", "shortOid", "message", "author", "tsSeconds"] for r in rows)
                and all(OID.match(r["oid"]) and r["shortOid"] == r["oid"][:7] for r in rows)
                and [r["message"] for r in rows] == messages and all(r["author"] == author for r in rows))
    return pred


def main(console):
    t = Table("projects")
    with Profile(console, IDENTITY) as p:
        # libgit2 signs with the user's Git configuration; give the temporary HOME one.
        with open(os.path.join(p.home, ".gitconfig"), "w") as f:
            f.write("[user]\n\tname = Tess Tester\n\temail = tess@example.org\n")
        root = os.path.join(p.home, "Halm Projects (halm-console-test)")
        folder = os.path.join(root, "P1")
        rows = [
            ("projects root under HOME", call("project_projects_root"), {"ok": root}),
            ("no project yet", call("project_dir_exists", folderPath=folder), {"ok": False}),
            ("create", call("project_create", folderPath=folder, spec=SPEC), open_info_ok(folder)),
            ("open", call("project_open", folderPath=folder), open_info_ok(folder)),
            ("create again", call("project_create", folderPath=folder, spec=SPEC),
             {"err": f"already a Halm project: {folder}"}),
            ("the folder exists now", call("project_dir_exists", folderPath=folder), {"ok": True}),
            ("read source", call("project_read_source", folderPath=folder), {"ok": SOURCE_MD}),
            ("read template", call("project_read_template", folderPath=folder), {"ok": SPEC["templateYaml"]}),
            ("write a file in a new folder", call("project_write_file", folderPath=folder,
                                                  relativePath="research/notes/a.txt", content="h\u00e9llo"),
             {"ok": None}),
            ("read it", call("project_read_file", folderPath=folder, relativePath="research/notes/a.txt"),
             {"ok": "h\u00e9llo"}),
            ("read bytes", call("project_read_file_bytes", folderPath=folder, relativePath="research/notes/a.txt"),
             {"ok": list("h\u00e9llo".encode())}),
            ("path escape", call("project_read_file", folderPath=folder, relativePath="../x"),
             {"err": "path escape: ../x"}),
            ("list_dir", call("project_list_dir", folderPath=folder, subdir="research/notes"), {"ok": ["a.txt"]}),
            ("commit", call("project_git_commit", folderPath=folder, message="add a"),
             lambda a: isinstance(a.get("ok"), str) and OID.match(a["ok"]) is not None),
            ("commit with nothing changed", call("project_git_commit", folderPath=folder, message="nothing"),
             {"ok": ""}),
            ("log newest first", call("project_git_log", folderPath=folder, limit=5),
             log_ok(["add a", "Project created\n\nhalm-event: project.created"], "Tess Tester")),
            ("log limit 1", call("project_git_log", folderPath=folder, limit=1), log_ok(["add a"], "Tess Tester")),
            ("log limit -1", call("project_git_log", folderPath=folder, limit=-1),
             lambda a: "err" in a and a["err"].startswith("invalid args `limit` for command `project_git_log`")),
            ("read file at a bad path", call("project_read_file_at", folderPath=folder, oid="0" * 40,
                                             relativePath="../a"), {"err": "invalid in-repo path: ../a"}),
            ("no run tags yet", call("project_git_list_run_tags", folderPath=folder), {"ok": []}),
            ("tag run end", call("project_git_tag_run_end", folderPath=folder),
             lambda a: (a.get("ok") or {}).get("name") == "halm-run-1" and a["ok"].get("runNumber") == 1
             and a["ok"].get("created") is True and list(a["ok"]) == ["name", "runNumber", "oid", "shortOid",
                                                                      "tsSeconds", "created"]),
            ("tag run end without a new commit", call("project_git_tag_run_end", folderPath=folder),
             lambda a: (a.get("ok") or {}).get("name") == "halm-run-1" and a["ok"].get("created") is False),
            ("second commit", call("project_write_source", folderPath=folder, markdown="# Proj\n\nnew\n"),
             {"ok": None}),
            ("commit it", call("project_git_commit", folderPath=folder, message="edit source"),
             lambda a: OID.match(a.get("ok") or "") is not None),
            ("next run tag", call("project_git_tag_run_end", folderPath=folder),
             lambda a: (a.get("ok") or {}).get("name") == "halm-run-2" and a["ok"].get("created") is True),
            ("list run tags", call("project_git_list_run_tags", folderPath=folder),
             lambda a: [(r["name"], r["displayName"]) for r in a.get("ok", [])] ==
             [("halm-run-1", "Run 1"), ("halm-run-2", "Run 2")]
             and a["ok"][0]["message"] == "Run 1 complete\n\nhalm-event: run.complete\nhalm-run: 1"),
            ("checkpoint on a name, not an id", call("project_git_tag", folderPath=folder, targetOid="HEAD",
                                                     name="cp"),
             lambda a: "err" in a and a["err"].startswith("invalid oid: ")),
            ("scan root", call("project_scan_root", rootPath=root), {"ok": [folder]}),
            ("scan a relative root", call("project_scan_root", rootPath="rel"),
             {"err": "projects root must be an absolute path: rel"}),
            ("find root from a subfolder", call("project_find_root", anyPath=os.path.join(folder, "research",
                                                                                          "notes")), {"ok": folder}),
            ("history append", call("project_history_append", folderPath=folder, eventJson='{"e":1}'), {"ok": None}),
            ("history read", call("project_history_read_recent", folderPath=folder, limit=5),
             lambda a: isinstance(a.get("ok"), list) and a["ok"][-1] == '{"e":1}'),
        ]
        answers, _ = t.run_rows(p, rows)
        by = dict(zip((r[0] for r in rows), answers))
        first = (by.get("commit") or {}).get("ok") or "?"

        # A second console on the same profile: checkpoints on the first commit, read back, restore.
        rows2 = [
            ("checkpoint", call("project_git_tag", folderPath=folder, targetOid=first, name="My First Outline!"),
             {"ok": None}),
            ("same slug again", call("project_git_tag", folderPath=folder, targetOid=first, name="my first outline"),
             lambda a: "err" in a and a["err"].startswith("tag: ")),
            ("list checkpoints", call("project_git_list_tags", folderPath=folder),
             lambda a: [(r["name"], r["displayName"], r["oid"]) for r in a.get("ok", [])] ==
             [("halm-checkpoint-manual-my-first-outline", "My First Outline!", first)]
             and a["ok"][0]["message"].startswith("Manual checkpoint")),
            ("file at the first commit", call("project_read_file_at", folderPath=folder, oid=first,
                                              relativePath="source.md"), {"ok": SOURCE_MD}),
            ("restore the first commit", call("project_git_restore", folderPath=folder, targetOid=first),
             lambda a: OID.match(a.get("ok") or "") is not None),
            ("source back as it was", call("project_read_source", folderPath=folder), {"ok": SOURCE_MD}),
        ]
        answers2, _ = t.run_rows(p, rows2)
        restore = (dict(zip((r[0] for r in rows2), answers2)).get("restore the first commit") or {}).get("ok")
        t.check("restore message trailers", git(folder, "log", "-1", "--format=%B", restore or "HEAD").rstrip("\n"),
                f"Restored from {first[:7]}\n\nhalm-event: project.restore\nhalm-restored-from: {first}")

        # The repository and files as git and the file system see them.
        t.check("commits by the configured identity", git(folder, "log", "--format=%an <%ae>|%s"),
                "".join(f"Tess Tester <tess@example.org>|{s}\n" for s in
                        ["Restored from " + first[:7], "edit source", "add a", "Project created"]))
        t.check("tags in the repository", git(folder, "tag", "-l").split(),
                ["halm-checkpoint-manual-my-first-outline", "halm-run-1", "halm-run-2"])
        t.check("run tag points at its commit", git(folder, "rev-list", "-n1", "halm-run-1").strip(), first)
        t.check("working tree clean after the commits", git(folder, "status", "--porcelain"), "")
        try:
            with open(os.path.join(folder, ".halm", "project.json")) as f:
                desc = json.load(f)
        except (OSError, ValueError) as e:
            desc = {"error": str(e)}
        t.check("descriptor", {k: desc.get(k) for k in ("version", "id", "name", "templateRef", "outputs")},
                {"version": 1, "id": "pid", "name": "Proj", "templateRef": "ref",
                 "outputs": [{"kind": "doc", "path": "source.md", "primary": True}]})
        t.check("project folders", sorted(e for e in os.listdir(folder) if e != ".git"),
                sorted([".halm", "PROJECT.md", "attachments", "context", "memory", "outputs", "research",
                        "source.md", "template.yaml", ".gitignore"]))
        with open(os.path.join(folder, "PROJECT.md")) as f:
            brief = f.read()
        t.check("brief trimmed of Unicode white space", "## Brief\n\nA brief\n\n" in brief, True)
        pandoc_metadata(t, p, folder)
    return t.finish()


def pandoc_metadata(t, p, folder):
    """Metadata and variables that name files are confined to the project like the options of the same names."""
    outside = os.path.join(p.home, "outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "refs.bib"), "w") as f:
        f.write("@book{k1, title={OutsideSecretTitle}, author={Zed}, year=2000}\n")
    with open(os.path.join(outside, "style.css"), "w") as f:
        f.write("body { color: OutsideSecretColour }\n")
    with open(os.path.join(folder, "cite.md"), "w") as f:
        f.write("Cite [@k1]\n")
    with open(os.path.join(folder, "refs.bib"), "w") as f:
        f.write("@book{k1, title={InsideTitle}, author={Ann}, year=2001}\n")

    def run(out, *args):
        return call("pandoc_run", folderPath=folder, inputRelative="cite.md", outputRelative=out,
                    pandocArgs=list(args))

    def refused(text):
        return {"err": f"pandoc option not allowed: {text}"}

    bib = os.path.join(outside, "refs.bib")
    rows = [
        ("bibliography outside", run("o1.txt", "--citeproc", "-t", "plain", "-M", f"bibliography={bib}"),
         {"err": f"absolute paths not allowed: {bib}"}),
        ("bibliography outside, attached and with a colon", run("o1.txt", "--citeproc", f"-Mbibliography:{bib}"),
         {"err": f"absolute paths not allowed: {bib}"}),
        ("bibliography above the project", run("o1.txt", "--citeproc", "--metadata=bibliography=../../outside/refs.bib"),
         {"err": "path escape: ../../outside/refs.bib"}),
        ("csl from a URL", run("o1.txt", "--citeproc", "--metadata", "csl=https://example.org/s.csl"),
         refused("--metadata=csl=https://example.org/s.csl")),
        ("abbreviations outside", run("o1.txt", "--citeproc", "-M", "citation-abbreviations=/etc/passwd"),
         {"err": "absolute paths not allowed: /etc/passwd"}),
        ("css variable outside", run("o1.html", "-s", "--self-contained", "-V", f"css={outside}/style.css"),
         {"err": f"absolute paths not allowed: {outside}/style.css"}),
        ("css variable as a URL", run("o1.html", "-s", "--variable=css:file:///etc/passwd"),
         refused("--variable=css:file:///etc/passwd")),
        ("bibliography without a file", run("o1.txt", "--citeproc", "-M", "bibliography"),
         refused("--metadata=bibliography")),
        ("raw header text", run("o1.tex", "-s", "-M", "header-includes=\\input{/etc/passwd}"),
         refused("--metadata=header-includes=\\input{/etc/passwd}")),
        ("raw text before the body", run("o1.html", "-s", "-V", "include-before=<script>x</script>"),
         refused("--variable=include-before=<script>x</script>")),
        ("raw text after the body", run("o1.html", "-s", "--variable", "include-after:x"),
         refused("--variable=include-after:x")),
        ("bibliography inside the project", run("o2.txt", "--citeproc", "-t", "plain", "-M", "bibliography=refs.bib"),
         {"ok": os.path.join(folder, "o2.txt")}),
        ("other metadata passes", run("o3.html", "-s", "-M", "title=T", "-V", "lang=en"),
         {"ok": os.path.join(folder, "o3.html")}),
    ]
    t.run_rows(p, rows)
    try:
        with open(os.path.join(folder, "o2.txt")) as f:
            cited = f.read()
    except OSError as e:
        cited = str(e)
    t.check("the project's bibliography was used", "InsideTitle" in cited and "Outside" not in cited, True)
    t.check("nothing written for the refused runs",
            [n for n in ("o1.txt", "o1.html", "o1.tex") if os.path.exists(os.path.join(folder, n))], [])


if __name__ == "__main__":
    main_of(main)
