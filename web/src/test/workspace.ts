// A fresh open workspace for a test: no stored index, a new session with the
// given collaborators, and one workspace "W" holding Home and a new page.

import { createWorkspace } from "../store/workspaceIndex";
import { _resetIndexForTests } from "../store/workspaceIndex.test-support";
import { resetToNew, startWorkspaceSession } from "../store/workspaceStore";
import type { SessionCollaborators } from "../store/session";

export function freshWorkspace(collaborators: SessionCollaborators = {}): void {
  localStorage.clear();
  _resetIndexForTests();
  startWorkspaceSession(collaborators);
  createWorkspace("W");
  resetToNew("W");
}
