/// <reference types="node" />
// A stand-in browser for sign-in tests against the real core: the default
// handler of http(s) links in the console's data folder is a script that
// follows the whole sign-in with curl, cookies kept in the home folder.
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export function installBrowserStandIn(home: string): void {
  const apps = join(home, "data", "applications");
  mkdirSync(apps, { recursive: true });
  const script = join(home, "browser.sh");
  writeFileSync(script, `#!/bin/sh\ncurl -sSL -c '${home}/jar' -b '${home}/jar' "$1" > '${home}/browser.log' 2>&1 &\n`);
  chmodSync(script, 0o755);
  writeFileSync(
    join(apps, "halm-test-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Browser\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  writeFileSync(
    join(apps, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=halm-test-browser.desktop\nx-scheme-handler/https=halm-test-browser.desktop\n",
  );
}
