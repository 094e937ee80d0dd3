// Photos: the library canvas, its viewer and edits, duplicates, the photo
// tools, and the on-device face and photo-text indexes.

export { photosCanvas } from "./kind";
export { registerPhotos } from "./register";

