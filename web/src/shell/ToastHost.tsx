// The notice at the bottom right of the window.

import { useToast } from "../core/toast";

export function ToastHost() {
  const { message, visible, action, hide } = useToast();
  if (!visible) return null;
  const multiline = message.includes("\n");
  return (
    <div className={multiline ? "toast mono" : "toast"} role="status" aria-live="polite">
      <span className="toast-text">{message}</span>
      {action && (
        <button
          type="button"
          className="toast-action"
          onClick={() => {
            action.onClick();
            hide();
          }}
        >
          {action.label}
        </button>
      )}
    </div>
  );
}
