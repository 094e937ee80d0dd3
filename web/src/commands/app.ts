// Core commands of the application core: start-up signals, the host log,
// platform facts, restart, network posture, external links and the test bridge.

import { invoke, shellInvoke } from "../core/shell";

export const webviewHeartbeat = () => invoke<null>("webview_heartbeat");
export const webviewProbeAck = (nonce: number) => invoke<null>("webview_probe_ack", { nonce });
export const logToStderr = (level: string, message: string) => invoke<null>("log_to_stderr", { level, message });

export interface PlatformEnv {
  os: string;
  displayServer: string;
  x11Available: boolean;
  gdkBackend: string | null;
  [k: string]: unknown;
}
export const platformEnv = () => shellInvoke<PlatformEnv>("platform_env");
export const appRestart = () => shellInvoke<null>("app_restart");
export const setNetworkMode = (mode: string) => invoke<null>("set_network_mode", { mode });
export const openExternal = (url: string) => invoke<string>("open_external", { url });
export const platformHomeDir = () => invoke<string>("platform_home_dir");

// Test bridge: the core refuses both unless it runs with HALM_TEST_MODE=1.
export const testSetState = (state: unknown) => invoke<null>("test_set_state", { state });
export const testWritePng = (outPath: string, dataUrl: string) => invoke<null>("test_write_png", { outPath, dataUrl });

// Sealed frames: the core keeps a document and serves it on its own URL under
// its own security policy, to this window only, until it is closed.
export const sealedFrameOpen = (html: string, policy: string) => invoke<string>("sealed_frame_open", { html, policy });
export const sealedFrameClose = (url: string) => invoke<null>("sealed_frame_close", { url });
