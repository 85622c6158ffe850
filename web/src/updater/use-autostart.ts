import { useCallback, useEffect, useRef, useState } from "react";
import { disable, enable, isEnabled } from "@/shell/autostart";

export const isAutostartEnabled = isEnabled;
export const enableAutostart = enable;
export const disableAutostart = disable;

/** Launch at login: asks the plug-in once, then follows the switch; failures fall back silently. */
export function useAutostart() {
  const [on, setOnState] = useState(false);
  const current = useRef(false);
  const setOn = useCallback((v: boolean) => {
    current.current = v;
    setOnState(v);
  }, []);

  useEffect(() => {
    let alive = true;
    isAutostartEnabled().then(
      (v) => {
        if (alive) setOn(v === true);
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [setOn]);

  const toggle = useCallback(() => {
    const next = !current.current;
    setOn(next);
    (next ? enableAutostart() : disableAutostart()).catch(() =>
      isAutostartEnabled().then(
        (v) => setOn(v === true),
        () => setOn(false),
      ),
    );
  }, [setOn]);

  return { on, toggle };
}
