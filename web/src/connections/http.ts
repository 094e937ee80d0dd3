// The outbound HTTP of the connections code: every request goes through the
// core's proxy under an egress kind (the hub's identity service is "hub",
// every other provider "service"). Tests hand in another fetch.

import { proxyFetchFor, type ProxyFetch } from "../net/proxyFetch";
import type { EgressKind } from "../net/posture";
import { testSeams } from "../core/testSeams";

let make: (kind: EgressKind) => ProxyFetch = proxyFetchFor;

export function fetchFor(kind: EgressKind): ProxyFetch {
  return make(kind);
}

/** Swaps the fetch used by the connections code; null restores the proxy. */
function setConnectionsFetch(f: ((kind: EgressKind) => ProxyFetch) | null): void {
  make = f ?? proxyFetchFor;
}

// What tests may reset or replace here; they take it from ./http.test-support.
declare global {
  interface HalmTestSeams {
    "connections/http": { setConnectionsFetch: typeof setConnectionsFetch };
  }
}
testSeams("connections/http", { setConnectionsFetch });
