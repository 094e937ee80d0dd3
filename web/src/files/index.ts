// Local files in the granted folders: the granted-folder store, the file
// bridge, the file entry and its listings, labels and readable content. The
// file tools and the file views share them.

export * from "./scope";
export * from "./bridge";
export * from "./entry";
export * from "./labels";
export * from "./content";
export * from "./selection";
export { GrantedFoldersSettings } from "./GrantedFolders";
