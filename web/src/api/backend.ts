// The local backend's address: the health query's key part, the About screen's row, and the
// hand-off of its port and token from the core (asked by the main window, app/backend-handoff).
import { invoke, type BackendInfo } from "@/shell";
import { isCloudConfigured, productApiBase } from "./auth";

/** Part of the health query's key. */
export function backendKey(port: number): string {
  return isCloudConfigured ? productApiBase : `local:${port}`;
}

/** The About screen's backend row. */
export function backendLabel(port: number): string {
  if (isCloudConfigured) return productApiBase;
  return port === 0 ? "-" : `127.0.0.1:${port}`;
}

let handoff: Promise<BackendInfo | null> | null = null;
let settle: () => void = () => {};
const settled = new Promise<void>((resolve) => (settle = resolve));

/** Resolves once the hand-off has stored a port, found none, or failed. */
export function backendHandoffSettled(): Promise<void> {
  return settled;
}

/**
 * Asks the core once per run for the local backend's port and token; an ask while the first is
 * open shares it. A failure is logged and gives none.
 */
export function backendHandoff(): Promise<BackendInfo | null> {
  handoff ??= invoke("backend_info").catch((e) => {
    console.warn("backend_info handoff failed:", e);
    return null;
  });
  return handoff;
}

/** Marks the hand-off as settled: a port stored, none found, or a failure. */
export function settleBackendHandoff(): void {
  settle();
}
