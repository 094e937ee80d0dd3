// The one script that runs inside a frame of sanitised outside HTML (a mail
// message, a reader page). It reports the document's height (first as soon as
// it runs, at the end of the body) and the links
// clicked, marked with "halmEmail", and says when its document failed. The
// same text is the inline script of public/sanitized-frame.html, so the
// build hashes it; the frame's policy allows exactly this script by its hash.

export const FRAME_SCRIPT = `(function () {
  "use strict";
  function post(m) { m.halmEmail = 1; parent.postMessage(m, "*"); }
  function height() {
    var d = document.documentElement, b = document.body;
    post({ kind: "height", height: Math.max(d ? d.scrollHeight : 0, b ? b.scrollHeight : 0) });
  }
  height();
  addEventListener("load", height);
  addEventListener("resize", height);
  setTimeout(height, 100);
  setTimeout(height, 500);
  setTimeout(height, 1500);
  addEventListener("error", function (e) { if (e && e.target === window) post({ kind: "error" }); }, true);
  addEventListener("securitypolicyviolation", function (e) {
    var d = String(e.effectiveDirective || e.violatedDirective || "");
    if (d.indexOf("img-src") !== 0) post({ kind: "policy", directive: d });
  });
  addEventListener("click", function (e) {
    var n = e.target;
    while (n && !(n.tagName && n.tagName.toLowerCase() === "a" && n.getAttribute("href"))) n = n.parentNode;
    if (!n) return;
    e.preventDefault();
    e.stopPropagation();
    post({ kind: "link", url: n.href });
  }, true);
})();`;

/** The script's CSP hash; a test recomputes it from the text. */
export const FRAME_SCRIPT_HASH = "'sha256-ObWNJvos8+T25CNartmF4SybwumF6B8YF0lRPxFBv6k='";
