// The baseline the sealed frame is timed against: the same HTML in a plain
// srcdoc frame of the same size, in the same window, until its first layout.
// Remote pictures are refused, as the sealed frame refuses them by default;
// otherwise its load would wait for every picture's fetch to fail. The
// benchmarks' test hooks call it.

const NO_REMOTE = `<meta http-equiv="Content-Security-Policy" content="img-src data: blob:">`;

/** Milliseconds from handing `html` to a plain srcdoc frame to its first layout, and the height it laid out. */
export function plainFrameFirstLayout(html: string): Promise<{ ms: number; height: number }> {
  return new Promise((resolve, reject) => {
    const frame = document.createElement("iframe");
    frame.style.cssText = "position:fixed;left:-10000px;top:0;width:800px;height:600px";
    const t0 = performance.now();
    frame.addEventListener(
      "load",
      () => {
        const doc = frame.contentDocument;
        // Reading the height lays the document out, as the sealed frame's own report does.
        const height = doc?.documentElement.scrollHeight ?? 0;
        const ms = performance.now() - t0;
        frame.remove();
        if (!doc) reject(new Error("the plain frame has no document"));
        else resolve({ ms, height });
      },
      { once: true },
    );
    frame.srcdoc = NO_REMOTE + html;
    document.body.appendChild(frame);
  });
}
