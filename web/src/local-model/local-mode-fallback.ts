import { useEffect } from "react";
import { api, backendHandoffSettled } from "@/api/client";
import { isInShell } from "@/shell";
import { useAppStore } from "@/store/app-store";

let checked = false;

/**
 * Once per run, inside the shell: a stored "local" recognition mode goes back to "cloud"
 * unless the local backend, once its address is handed off, reports an installed model.
 */
export function useLocalModeFallback(): void {
  useEffect(() => {
    if (!isInShell() || checked) return;
    checked = true;
    if (useAppStore.getState().sttMode !== "local") return;
    void (async () => {
      await backendHandoffSettled();
      let installed = false;
      try {
        installed = (await api.modelStatus()).phase === "installed";
      } catch (e) {
        console.warn("local mode check failed:", e);
      }
      if (!installed) useAppStore.getState().setSttMode("cloud");
    })();
  }, []);
}

/** Lets a test run the start-up check again. */
export function resetLocalModeFallbackForTests(): void {
  checked = false;
}
