// The spelling of keys on the system the application runs on: the macOS glyphs on a Mac, the
// Linux desktop's words elsewhere. Only the native side's answer decides; outside the shell the
// page keeps the macOS spelling.
import { useEffect, useState } from "react";
import { getTargetOs, knownTargetOs, type TargetOs } from "@/screens/onboarding/platform";
import { isInShell } from "@/shell";
import type { KeyStyle } from "./accelerator";

function styleOf(os: TargetOs | null): KeyStyle {
  return os === null || os === "macos" ? "mac" : "pc";
}

/** The key spelling known now, without waiting (the Mac's until the native answer is known). */
export function currentKeyStyle(): KeyStyle {
  return styleOf(knownTargetOs());
}

/** The key spelling of the target system; follows the native answer when it arrives. */
export function useKeyStyle(): KeyStyle {
  const [style, setStyle] = useState<KeyStyle>(currentKeyStyle);
  useEffect(() => {
    if (!isInShell()) return;
    let alive = true;
    getTargetOs().then(
      (os) => {
        if (alive) setStyle(styleOf(os));
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  return style;
}
