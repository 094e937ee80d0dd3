// What the rest of the page may use of the home page.

export { HomeCanvas } from "./HomeCanvas";
