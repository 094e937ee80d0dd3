// The template picker: the built-in and the user's templates through the
// research loader; choosing one makes a document with its sections, or a
// research project from it.

import { useEffect, useState } from "react";
import * as P from "../commands/projects";
import { isShell } from "../core/shell";
import { markdownToTiptap } from "../doc/markdown";
import { createPage, openSurface } from "../ops/navigate";
import { commitPack } from "../store/workspaceStore";
import { BUILTIN_TEMPLATES } from "./builtins";
import { slugOf } from "./model";
import { DocProject } from "./project";
import { withNumberedName } from "./replies";
import { appResearchServices, noteRecentProject } from "./services";
import { loadTemplate, parseTemplate, sectionsInOrder, type ResearchTemplate } from "./template";
import "./research.css";

interface Row {
  ref: string;
  template: ResearchTemplate;
}

/** The document a template starts: its name, then each section's heading and what it should hold. */
export function templateMarkdown(t: ResearchTemplate): string {
  return [`# ${t.name}`, "", ...sectionsInOrder(t).flatMap((s) => [`## ${s.title}`, "", s.description ?? "", ""])].join("\n");
}

export default function TemplatePicker({ onClose }: { onClose: () => void }) {
  const [rows, setRows] = useState<Row[]>(() => Object.entries(BUILTIN_TEMPLATES).map(([id, yaml]) => ({ ref: `builtin/${id}`, template: parseTemplate(yaml) })));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!isShell()) return;
    void (async () => {
      try {
        const root = await P.projectProjectsRoot();
        const store = { readUser: (n: string) => P.projectTemplateRead(root, n), listUser: () => P.projectTemplateList(root) };
        const user: Row[] = [];
        for (const name of await P.projectTemplateList(root)) {
          try {
            user.push({ ref: `user/${name}`, template: (await loadTemplate(`user/${name}`, store)).template });
          } catch {
            // a template that no longer parses is left out of the list
          }
        }
        setRows((r) => [...r.filter((x) => x.ref.startsWith("builtin/")), ...user]);
      } catch (e) {
        setError(e instanceof Error ? e.message : String(e));
      }
    })();
  }, []);

  const asDocument = (row: Row) => {
    const id = createPage("doc", row.template.name);
    commitPack(id, markdownToTiptap(templateMarkdown(row.template)), "template");
    onClose();
  };

  const asProject = async (row: Row) => {
    setBusy(true);
    try {
      const root = await P.projectProjectsRoot();
      const store = { readUser: (n: string) => P.projectTemplateRead(root, n), listUser: () => P.projectTemplateList(root) };
      const made = await withNumberedName(`${root}/${slugOf(row.template.name, 48, "project")}`, async (folder) => {
        if (await P.projectDirExists(folder)) throw new Error(`${folder} already exists`);
        return DocProject.create(folder, row.ref, {}, store, appResearchServices);
      });
      noteRecentProject(made.value.folder);
      openSurface("projects");
      onClose();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="research-picker-backdrop" onClick={onClose}>
      <div className="research-picker" role="dialog" aria-label="Templates" data-testid="template-picker" onClick={(e) => e.stopPropagation()}>
        <div className="research-head">
          <h2>Templates</h2>
          <button type="button" aria-label="Close" onClick={onClose}>×</button>
        </div>
        {error && <p className="research-error">{error}</p>}
        <ul className="research-picker-list">
          {rows.map((row) => (
            <li key={row.ref}>
              <div>
                <strong>{row.template.name}</strong>
                <span className="research-muted"> {row.ref}</span>
                {row.template.description && <div className="research-muted">{row.template.description}</div>}
              </div>
              <button type="button" onClick={() => asDocument(row)}>Document</button>
              <button type="button" disabled={busy || !isShell()} onClick={() => void asProject(row)}>Project</button>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
