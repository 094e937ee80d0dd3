import { describe, expect, it } from "vitest";
import { actionSpecErrors } from "../router/actions";
import { mailActions } from "./register";

// The router refuses an action that breaks its rules, and a refused action
// is never routed to: every mail action has to pass them.
describe("mail actions", () => {
  it("all pass the router's rules", () => {
    for (const a of mailActions()) expect([a.id, actionSpecErrors(a)]).toEqual([a.id, []]);
  });
});
