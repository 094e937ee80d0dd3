// The one script that runs inside a frame of sanitised outside HTML (a mail
// message, a reader page). It reports the height of the document's content
// (first as soon as it runs, at the end of the body) and the links
// clicked, marked with "halmEmail", and says when its document failed. The
// page sizes the frame from that height, so it must never measure the frame
// itself: the root's scroll height is at least the frame's, and content sized
// by the frame (a height of 100%, 100vh) follows it; either way each answer
// would grow the frame by the page's margin again, without end. A height
// that grew by exactly what the frame grew since the last one sent is that
// echo and is not sent. The
// same text is the inline script of public/sanitized-frame.html, so the
// build hashes it; the frame's policy allows exactly this script by its hash.

export const FRAME_SCRIPT = `(function () {
  "use strict";
  function post(m) { m.halmEmail = 1; parent.postMessage(m, "*"); }
  var sentH = -1, sentVh = 0;
  function height() {
    var d = document.documentElement, b = document.body, vh = innerHeight;
    var h = Math.max(d ? d.offsetHeight : 0, b ? b.scrollHeight : 0);
    if (sentH >= 0 && h > sentH && h - sentH === vh - sentVh) return;
    sentH = h;
    sentVh = vh;
    post({ kind: "height", height: h });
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
export const FRAME_SCRIPT_HASH = "'sha256-4P/17mXlRo8chgNl9NF9Q/um9G+dQlKwxCtWLGVgROQ='";
