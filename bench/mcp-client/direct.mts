// The direct side: the same SDK client on Node's own fetch. Prints the median
// milliseconds of listing and of the 5 MB call as one JSON line.
import { Client } from "../../web/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js";
import { StreamableHTTPClientTransport } from "../../web/node_modules/@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js";

const [url, roundsText, bytesText] = process.argv.slice(2);
const rounds = Number(roundsText);
const bytes = Number(bytesText);
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const client = new Client({ name: "bench-direct", version: "1.0.0" });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));
const list: number[] = [];
const call: number[] = [];
let tools = 0;
let size = 0;
for (let i = 0; i < rounds; i++) {
  let t = performance.now();
  tools = (await client.listTools()).tools.length;
  list.push(performance.now() - t);
  t = performance.now();
  const r = await client.callTool({ name: "big_blob", arguments: { bytes } }, undefined, { timeout: 120000 });
  size = ((r.content as Array<{ text: string }>)[0]?.text ?? "").length;
  call.push(performance.now() - t);
}
await client.close();
process.stdout.write(JSON.stringify({ tools, size, listMs: median(list), callMs: median(call) }) + "\n");
