// The sheet's tab strip: switching, renaming in place, deleting with a second
// click to confirm, adding, and showing the tabs the workbook hides.

import { useState } from "react";
import { SheetModel } from "./model";

export function SheetTabs({ model, readOnly, refuse: refuseReadOnly }: { model: SheetModel; readOnly: boolean; refuse: () => boolean }) {
  const tabs = model.wb.sheets;
  const [showHidden, setShowHidden] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState<number | null>(null);
  const [renaming, setRenaming] = useState<number | null>(null);
  return (
    <div className="sheet-tabs" role="tablist">
      {tabs.map((t, i) => {
        if (t.visibility && !showHidden && i !== model.wb.active) return null;
        const tip = t.visibility ? `This tab is hidden in this workbook${t.visibility === "veryHidden" ? " (very hidden: only a macro can reveal it in Excel)" : ""}` : undefined;
        return (
          <span key={i} className={`sheet-tab${i === model.wb.active ? " on" : ""}${t.visibility ? " hidden-tab" : ""}`} role="tab" aria-selected={i === model.wb.active} title={tip}>
            {renaming === i ? (
              <input
                aria-label="Sheet name"
                autoFocus
                defaultValue={t.name}
                maxLength={64}
                onBlur={(e) => {
                  if (!readOnly) model.renameTab(i, e.target.value);
                  setRenaming(null);
                }}
                onKeyDown={(e) => {
                  if (e.key === "Enter") (e.target as HTMLInputElement).blur();
                  if (e.key === "Escape") setRenaming(null);
                }}
              />
            ) : (
              <button type="button" onClick={() => model.switchTab(i)} onDoubleClick={() => !refuseReadOnly() && setRenaming(i)}>
                {t.name}
              </button>
            )}
            {tabs.length > 1 && !readOnly && (
              <button
                type="button"
                className="tab-delete"
                aria-label={confirmDelete === i ? "sure?" : `Delete ${t.name}`}
                onClick={() => {
                  if (confirmDelete === i) {
                    setConfirmDelete(null);
                    model.deleteTab(i);
                  } else {
                    setConfirmDelete(i);
                    setTimeout(() => setConfirmDelete((x) => (x === i ? null : x)), 2500);
                  }
                }}
              >
                {confirmDelete === i ? "sure?" : "×"}
              </button>
            )}
          </span>
        );
      })}
      {!readOnly && (
        <button type="button" className="add-sheet" onClick={() => model.addTab()}>
          Add sheet
        </button>
      )}
      {tabs.some((t) => t.visibility) && (
        <button type="button" className="hidden-toggle" aria-pressed={showHidden} onClick={() => setShowHidden(!showHidden)}>
          {tabs.filter((t) => t.visibility).length} hidden
        </button>
      )}
    </div>
  );
}
