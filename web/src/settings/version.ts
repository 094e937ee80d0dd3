// The program's version, from the page's package (kept equal to the core's).
import pkg from "../../package.json";

export const APP_VERSION: string = pkg.version;
