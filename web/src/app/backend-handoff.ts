// The main window's hand-off of the local backend's port and token from the core.
import { useEffect } from "react";
import { backendHandoff, settleBackendHandoff } from "@/api/backend";
import { isInShell } from "@/shell";
import { useAppStore } from "@/store/app-store";

/**
 * Asks the core once per run for the local backend's port and token and keeps them when a
 * port is known. A remount while the question is open shares it.
 */
export function useBackendHandoff(): void {
  useEffect(() => {
    if (!isInShell()) {
      settleBackendHandoff();
      return;
    }
    let mounted = true;
    void backendHandoff().then((info) => {
      if (mounted && info && info.port > 0) {
        useAppStore.getState().setBackend(info.port, info.bearer_token);
      }
      if (mounted) settleBackendHandoff();
    });
    return () => {
      mounted = false;
    };
  }, []);
}
