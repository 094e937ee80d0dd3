// Project file stores of workspaces (attached files by document id).

import { invoke, isShell } from "../core/shell";

export const projectFileWrite = (docId: string, fileId: string, ext: string, bytes: number[]) =>
  invoke<null>("project_file_write", { docId, fileId, ext, bytes });
export const projectFileRead = (docId: string, fileId: string, ext: string) =>
  invoke<number[]>("project_file_read", { docId, fileId, ext });
export const projectFileDelete = (docId: string, fileId: string, ext: string) =>
  invoke<null>("project_file_delete", { docId, fileId, ext });

// ---- pandoc (the core runs it sandboxed, converting to GitHub Markdown)
export interface ToolStatus {
  available: boolean;
  version: string | null;
}
export const pandocStatus = () => invoke<ToolStatus>("pandoc_status");
/** Converts a file's bytes to Markdown; `fromFormat` overrides what the extension says. */
export const pandocImportBytes = (contentBase64: string, ext: string, fromFormat?: string) =>
  invoke<string>("pandoc_import_bytes", fromFormat ? { contentBase64, ext, fromFormat } : { contentBase64, ext });

// Files and the history log inside one project folder.
export const projectReadFile = (folderPath: string, relativePath: string) => invoke<string>("project_read_file", { folderPath, relativePath });
export const projectWriteFile = (folderPath: string, relativePath: string, content: string) =>
  invoke<null>("project_write_file", { folderPath, relativePath, content });
export const projectWriteFileBytes = (folderPath: string, relativePath: string, bytes: Uint8Array) =>
  invoke<null>("project_write_file_bytes", { folderPath, relativePath, bytes: Array.from(bytes) });
export const projectHistoryAppend = (folderPath: string, eventJson: string) => invoke<null>("project_history_append", { folderPath, eventJson });

// ---- research project folders (the desktop core owns the folder, its state and its Git history)

export type SectionStatus = "pending" | "researching" | "drafted" | "validating" | "ready" | "stale" | "failed" | "blocked" | "disabled";
export interface SectionAnchorJson {
  presentInSource: boolean;
  headingText?: string;
  byteOffset?: number;
}
export interface SectionStateJson {
  status: SectionStatus;
  lastResearchedAt?: number;
  lastValidatedAt?: number;
  wordsAdded?: number;
  rubric?: { completeness: number; groundedness: number; passesDeterministic: boolean; missing: string[] };
  anchor: SectionAnchorJson;
  sources: string[];
  artifacts?: string[];
  lastError?: { ts: number; message: string; code?: string; retryable: boolean };
  userOverrides?: { disabled: boolean; rubricOverride?: { completeness?: number; groundedness?: number } };
}
export interface RollupJson {
  ready: number;
  partial: number;
  pending: number;
  blocked: number;
  failed: number;
  total: number;
  overallStatus: "pending" | "partial" | "ready" | "blocked";
}
export interface ProjectStateJson {
  version: number;
  templateId: string;
  updatedAt: number;
  sections: Record<string, SectionStateJson>;
  extras: Array<{ id: string; title: string; anchor: SectionAnchorJson }>;
  context: string[];
  memory: string[];
  rollup?: RollupJson;
}
export interface BootstrapSpec {
  templateId: string;
  templateYaml: string;
  projectName: string;
  projectId: string;
  templateRef: string;
  sections: Array<{ id: string; title: string; order: number }>;
  brief?: string;
  modules?: string;
  instructions?: string;
}
export interface ProjectOpenInfo {
  folderPath: string;
  id: string;
  name: string;
  templateRef: string;
  createdAt: number;
  updatedAt: number;
  sourcePath: string;
  templateYaml: string;
  state: ProjectStateJson;
}
export interface GitLogEntry {
  oid: string;
  shortOid: string;
  message: string;
  author: string;
  tsSeconds: number;
}
export interface GitTagInfo {
  name: string;
  displayName: string;
  oid: string;
  shortOid: string;
  message: string;
  tsSeconds: number;
}
export interface RunTagInfo {
  name: string;
  runNumber: number;
  oid: string;
  shortOid: string;
  tsSeconds: number;
  created: boolean;
}
export interface SectionDiffJson {
  sectionId: string | null;
  change: "added" | "removed" | "changed" | "unchanged";
  wordsAdded: number;
  wordsRemoved: number;
  diffText: string;
}
export interface LatexStatus {
  available: boolean;
  engine: string | null;
  version: string | null;
}

const NEEDS_APP = "Doc Projects require the Halm desktop app (v1).";

/** Folder commands exist only in the desktop app; elsewhere they refuse before anything is sent. */
function folderCommand<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  if (!isShell()) return Promise.reject(new Error(`projectFolder.${name}: ${NEEDS_APP}`));
  return invoke<T>(name, args);
}

export const projectProjectsRoot = () => folderCommand<string>("project_projects_root");
export const projectCreate = (folderPath: string, bootstrap: BootstrapSpec) =>
  folderCommand<ProjectOpenInfo>("project_create", { folderPath, spec: bootstrap });
export const projectOpen = (folderPath: string) => folderCommand<ProjectOpenInfo>("project_open", { folderPath });
export const projectFindRoot = (anyPath: string) => folderCommand<string | null>("project_find_root", { anyPath });
export const projectDirExists = (folderPath: string) => folderCommand<boolean>("project_dir_exists", { folderPath });
export const projectTemplateList = (projectsRoot: string) => folderCommand<string[]>("project_template_list", { projectsRoot });
export const projectTemplateRead = (projectsRoot: string, name: string) =>
  folderCommand<string>("project_template_read", { projectsRoot, name });
export const projectTemplateSave = (projectsRoot: string, name: string, yaml: string) =>
  folderCommand<string>("project_template_save", { projectsRoot, name, yaml });
export const projectScanRoot = (rootPath: string) => folderCommand<string[]>("project_scan_root", { rootPath });
export const projectReadState = (folderPath: string) => folderCommand<ProjectStateJson>("project_read_state", { folderPath });
export const projectWriteState = (folderPath: string, state: ProjectStateJson) =>
  folderCommand<null>("project_write_state", { folderPath, state });
export const projectReadTemplate = (folderPath: string) => folderCommand<string>("project_read_template", { folderPath });
export const projectReadSource = (folderPath: string) => folderCommand<string>("project_read_source", { folderPath });
export const projectWriteSource = (folderPath: string, markdown: string) =>
  folderCommand<null>("project_write_source", { folderPath, markdown });
export const projectListDir = (folderPath: string, subdir: string) => folderCommand<string[]>("project_list_dir", { folderPath, subdir });
export const projectReadFileBytes = async (folderPath: string, relativePath: string) =>
  Uint8Array.from(await folderCommand<number[]>("project_read_file_bytes", { folderPath, relativePath }));
export const projectDeleteFile = (folderPath: string, relativePath: string) =>
  folderCommand<null>("project_delete_file", { folderPath, relativePath });
export const projectShowInFolder = (folderPath: string) => folderCommand<null>("project_show_in_folder", { folderPath });
export const projectDeleteFolder = (folderPath: string) => folderCommand<null>("project_delete_folder", { folderPath });
export const projectGitCommit = (folderPath: string, message: string) => folderCommand<string>("project_git_commit", { folderPath, message });
export const projectGitLog = (folderPath: string, limit = 50) => folderCommand<GitLogEntry[]>("project_git_log", { folderPath, limit });
export const projectGitRestore = (folderPath: string, targetOid: string) =>
  folderCommand<string>("project_git_restore", { folderPath, targetOid });
export const projectGitTag = (folderPath: string, targetOid: string, name: string, message?: string) =>
  folderCommand<null>("project_git_tag", message === undefined ? { folderPath, targetOid, name } : { folderPath, targetOid, name, message });
export const projectGitListTags = (folderPath: string) => folderCommand<GitTagInfo[]>("project_git_list_tags", { folderPath });
export const projectGitListRunTags = (folderPath: string) => folderCommand<GitTagInfo[]>("project_git_list_run_tags", { folderPath });
export const projectGitTagRunEnd = (folderPath: string) => folderCommand<RunTagInfo>("project_git_tag_run_end", { folderPath });
export const projectDiffRuns = (folderPath: string, fromOid: string, toOid: string) =>
  folderCommand<SectionDiffJson[]>("project_diff_runs", { folderPath, fromOid, toOid });
export const projectReadFileAt = (folderPath: string, oid: string, relativePath: string) =>
  folderCommand<string>("project_read_file_at", { folderPath, oid, relativePath });
export const projectHistoryReadRecent = (folderPath: string, limit = 100) =>
  folderCommand<string[]>("project_history_read_recent", { folderPath, limit });
export const typstStatus = () => invoke<ToolStatus>("typst_status");
export const latexStatus = () => invoke<LatexStatus>("latex_status");
/** Runs pandoc inside the project; the core adds its sandbox and refuses options outside its allow-list. */
export const pandocRun = (folderPath: string, inputRelative: string, outputRelative: string, pandocArgs: string[]) =>
  folderCommand<string>("pandoc_run", { folderPath, inputRelative, outputRelative, pandocArgs });
