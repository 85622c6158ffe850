import { useCallback, useEffect, useRef, useState } from "react";
import { isInShell } from "@/shell";
import { loadAppInfo, loadUpdater } from "@/shell/lazy";

export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "up_to_date" }
  | { kind: "available"; version: string; notes?: string }
  | { kind: "downloading"; percent: number }
  | { kind: "installed" }
  | { kind: "error"; message: string };

/** Shown by a check outside the desktop shell (a plain browser). */
export const notInShellMessage = "Обновления работают только в настольной сборке Talvo";

/** Shown instead of the offer when this copy cannot install it (a local build, not installed). */
export function notInstallableMessage(version: string): string {
  return `Доступна Talvo ${version}, но эта копия запущена не из установленной папки (локальная сборка): обновить её нельзя`;
}

function messageOf(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** Checking for, downloading and installing an update; only when the user asks. */
export function useUpdater(options: { autoCheck?: boolean } = {}) {
  const { autoCheck = false } = options;
  const [state, setState] = useState<UpdateState>({ kind: "idle" });
  const [currentVersion, setCurrentVersion] = useState<string | undefined>(undefined);
  const alive = useRef(true);
  // A check, download or install is running: one press, one request.
  const running = useRef(false);
  const [busy, setBusyState] = useState(false);
  const setBusy = useCallback((v: boolean) => {
    running.current = v;
    setBusyState(v);
  }, []);

  useEffect(() => {
    alive.current = true;
    if (isInShell()) {
      loadAppInfo()
        .then((m) => m.getVersion())
        .then(
          (v) => {
            if (alive.current) setCurrentVersion(v);
          },
          () => {},
        );
    }
    return () => {
      alive.current = false;
    };
  }, []);

  const check = useCallback(async () => {
    if (!isInShell()) {
      setState({ kind: "error", message: notInShellMessage });
      return;
    }
    if (running.current) return;
    setBusy(true);
    setState({ kind: "checking" });
    try {
      const update = await (await loadUpdater()).check();
      if (!update) setState({ kind: "up_to_date" });
      else if (!update.installable)
        setState({ kind: "error", message: notInstallableMessage(update.version) });
      else
        setState({
          kind: "available",
          version: update.version,
          ...(update.body === null ? {} : { notes: update.body }),
        });
    } catch (e) {
      setState({ kind: "error", message: messageOf(e) });
    } finally {
      setBusy(false);
    }
  }, [setBusy]);

  const downloadAndInstall = useCallback(async () => {
    if (!isInShell() || running.current) return;
    setBusy(true);
    try {
      const update = await (await loadUpdater()).check();
      if (!update) {
        setState({ kind: "up_to_date" });
        return;
      }
      if (!update.installable) {
        setState({ kind: "error", message: notInstallableMessage(update.version) });
        return;
      }
      let total = 0;
      let downloaded = 0;
      // The download's end is not the install's: the archive's signature is checked after it,
      // and only an install that went through is done.
      await update.downloadAndInstall((event) => {
        if (event.event === "Started") {
          total = event.data.contentLength ?? 0;
          downloaded = 0;
          setState({ kind: "downloading", percent: 0 });
        } else if (event.event === "Progress") {
          downloaded += event.data.chunkLength;
          const percent = total > 0 ? Math.floor((downloaded * 100) / total + 0.5) : 0;
          setState({ kind: "downloading", percent });
        }
      });
      setState({ kind: "installed" });
    } catch (e) {
      setState({ kind: "error", message: messageOf(e) });
    } finally {
      setBusy(false);
    }
  }, [setBusy]);

  useEffect(() => {
    // The option asks for the request itself; its "checking" state is the point.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    if (autoCheck) void check();
  }, [autoCheck, check]);

  return { state, check, downloadAndInstall, currentVersion, busy };
}
