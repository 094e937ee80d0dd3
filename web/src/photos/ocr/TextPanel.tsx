// The photo-text section of the Photos canvas: whether text search is on,
// how far a scan got, starting one, and Reset, which forgets everything read.

import { startOcrScan } from "./libraryScan";
import { resetOcr, useOcr } from "./search";

export function TextPanel() {
  const s = useOcr();
  const read = Object.keys(s.texts).length;
  return (
    <section className="photos-text" data-photos-text>
      <h4>Text in photos</h4>
      {s.progress.running ? (
        <p className="muted">Reading text {s.progress.done}/{s.progress.total}…</p>
      ) : s.enabled ? (
        <p className="muted">Text read in {read} photo(s) of {Object.keys(s.scanned).length} scanned.</p>
      ) : (
        <p className="muted">Finds photos by the words in them — read entirely on this device.</p>
      )}
      {!s.progress.running && (
        <button type="button" onClick={startOcrScan}>
          {s.enabled ? "Read new photos" : "Enable text search"}
        </button>
      )}
      {(s.enabled || read > 0) && !s.progress.running && (
        <button type="button" className="link" title="Turns text search off and deletes the text read from your photos on this device." onClick={() => resetOcr()}>
          Reset
        </button>
      )}
    </section>
  );
}
