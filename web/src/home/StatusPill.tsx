// The home screen's status pill: one word for what is connected, and a click
// to the settings that fix what is not.

import { useEffect, useState } from "react";
import { useAiSettings } from "../ai/settings";
import { startHomeStatusProbes, statusPill, useBridgeStatus, useDaemonInstall, useOAuthAccounts } from "../connections";
import { useUnreachableStore } from "../net/health";
import { useNetworkModeStore } from "../net/posture";
import { openSettings } from "../ops/navigate";

/** Re-renders when anything the readiness picture reads changes; the probes' outcomes land after they finish. */
export function useReadinessRefresh(): void {
  useAiSettings((s) => `${s.zanuAuthMode}|${s.zanuToken !== ""}`);
  useOAuthAccounts((s) => s.accounts);
  useDaemonInstall((s) => s.installed);
  useBridgeStatus((s) => s.checkedAt);
  useUnreachableStore((s) => s.sources);
  useNetworkModeStore((s) => s.mode);
  const [, setProbed] = useState(0);
  useEffect(() => {
    let live = true;
    void startHomeStatusProbes().finally(() => live && setProbed((n) => n + 1));
    const onNet = () => setProbed((n) => n + 1);
    window.addEventListener("online", onNet);
    window.addEventListener("offline", onNet);
    return () => {
      live = false;
      window.removeEventListener("online", onNet);
      window.removeEventListener("offline", onNet);
    };
  }, []);
}

export function StatusPill() {
  useReadinessRefresh();
  const pill = statusPill();
  return (
    <button
      type="button"
      className={`status-pill${pill.attention ? " attention" : ""}`}
      data-testid="status-pill"
      data-status={pill.status}
      title={pill.title}
      onClick={() => openSettings("models")}
    >
      {pill.label}
    </button>
  );
}
