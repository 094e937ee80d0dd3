// Which host names may ever be allowed to load into the page's sandboxes or
// pictures: public names and public IPv4 addresses only. Loopback, private,
// link-local and shared ranges, single labels and anything shaped like a
// path, port or IPv6 literal are refused, whatever number notation hides them.

function ipv4Part(p: string): number | null {
  if (/^0x[0-9a-f]*$/.test(p)) return p.length === 2 ? 0 : Number.parseInt(p.slice(2), 16);
  if (/^0[0-9]+$/.test(p)) return /[89]/.test(p) ? null : Number.parseInt(p.slice(1), 8);
  if (/^[0-9]+$/.test(p)) return Number(p);
  return null;
}

/** The four bytes of a numeric IPv4 text, null when it is not one or is out of range; undefined when it is no number form at all. */
export function parseIpv4(v: string): number[] | null | undefined {
  const parts = v.split(".");
  if (parts.length < 1 || parts.length > 4 || !parts.every((p) => /^(0x[0-9a-f]*|[0-9]+)$/.test(p))) return undefined;
  const nums = parts.map(ipv4Part);
  if (nums.some((n) => n === null)) return null;
  const head = nums.slice(0, -1) as number[];
  const last = nums[nums.length - 1] as number;
  if (head.some((n) => n > 255)) return null;
  const restBytes = 4 - head.length;
  if (last >= 2 ** (8 * restBytes)) return null;
  const tail: number[] = [];
  for (let k = restBytes - 1; k >= 0; k--) tail.push(Math.floor(last / 2 ** (8 * k)) % 256);
  return [...head, ...tail];
}

// Private, loopback, link-local and shared ranges, and 224.0.0.0/3
// (multicast, reserved, broadcast), which no public site is served from.
function isPrivate([a, b]: number[]): boolean {
  return a === 0 || a === 127 || a === 10 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31) || (a === 169 && b === 254) || (a === 100 && b >= 64 && b <= 127) || a >= 224;
}

// Names are judged as written and never resolved: a public name whose DNS
// answer is a private address passes here. The sandbox's policy names hosts,
// not addresses, so that limit stays.
const LOCAL_SUFFIXES = [".localhost", ".local", ".internal", ".lan", ".home.arpa"];

export function isValidPublicHost(value: string): boolean {
  const v = value.trim().toLowerCase();
  if (!v || /[\s/:[\]]/.test(v) || v === "localhost" || !v.includes(".")) return false;
  // Names that only resolve on the local network (mDNS, home routers, split DNS).
  if (LOCAL_SUFFIXES.some((suffix) => v.endsWith(suffix))) return false;
  const ip = parseIpv4(v);
  if (ip === null) return false;
  if (ip !== undefined) return !isPrivate(ip);
  return /^[a-z0-9.-]+$/.test(v) && !/^[.-]|[.-]$/.test(v);
}
