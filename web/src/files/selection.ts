// The files selected in the file browser, published page-wide so that a
// prompt run while the browser shows can name them to the model.

import { create } from "zustand";

export const useSelectedFiles = create<{ paths: string[] }>()(() => ({ paths: [] }));
export const publishSelectedFiles = (paths: readonly string[]) => useSelectedFiles.setState({ paths: [...paths] });
export const selectedFilePaths = (): string[] => useSelectedFiles.getState().paths;

/** The sentence a prompt's selection gains while the file browser shows selected files. */
export const selectedFilesSentence = (paths: readonly string[]) =>
  `The user has these files selected in the Files view (resolve "these"/"this"/"selected" to them; read them with agent_tools_file_read_both): ${paths.join(", ")}`;
