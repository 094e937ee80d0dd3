/// <reference types="node" />
// The fakes as a program, for end-to-end tests in other languages:
//
//   tsx web/test/fakes/main.ts --hub --daemon --anthropic --openai --gemini --identity --gcal [--https] [--remote NAME]…
//
// prints one JSON line {"hub": "<url>", …, "certFile": "<path>" when https}
// once every fake listens, and stops when its standard input closes. Options
// of a fake come as --NAME-OPTION=VALUE (JSON or text): --daemon-dimension=4,
// --hub-token=abc. Scripts, logs and resets go over each fake's /__fake/ endpoints.

import { FAKE_NAMES, startFakes, type FakeName, type FakesOptions } from "./index";

function parse(argv: string[]): FakesOptions {
  const options: Record<string, Record<string, unknown>> = {};
  let https = false;
  const remote = new Set<string>();
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--https") {
      https = true;
      continue;
    }
    if (a === "--remote") {
      remote.add(argv[++i] ?? "");
      continue;
    }
    const m = /^--([a-z]+)(?:-([a-zA-Z]+)=(.*))?$/.exec(a);
    if (!m || !FAKE_NAMES.includes(m[1] as FakeName)) throw new Error(`unknown argument ${a}`);
    const o = (options[m[1]] ??= {});
    if (m[2] !== undefined) {
      let v: unknown = m[3];
      try {
        v = JSON.parse(m[3]);
      } catch {
        // plain text
      }
      o[m[2]] = v;
    }
  }
  for (const name of Object.keys(options)) {
    if (https) options[name].https = true;
    if (remote.has(name)) options[name].remote = true;
  }
  for (const r of remote) if (!options[r]) throw new Error(`--remote ${r}: that fake is not started`);
  return options as FakesOptions;
}

async function main(): Promise<void> {
  const fakes = await startFakes(parse(process.argv.slice(2)));
  process.stdout.write(JSON.stringify({ ...fakes.urls, ...(fakes.certFile ? { certFile: fakes.certFile } : {}) }) + "\n");
  process.stdin.resume();
  process.stdin.on("end", () => {
    void fakes.stop().then(() => process.exit(0));
  });
}

main().catch((e: unknown) => {
  process.stderr.write(`fakes: ${e instanceof Error ? e.message : String(e)}\n`);
  process.exit(1);
});
