// Platform questions of the first-run screen: which system the application runs on and whether
// the microphone can be opened.
import { useEffect, useState } from "react";
import { invoke, isInShell } from "@/shell";
import { bridge } from "@/shell/bridge";

export type TargetOs = "macos" | "windows" | "linux";

function fromUserAgent(ua: string): TargetOs {
  const s = ua.toLowerCase();
  if (s.includes("mac")) return "macos";
  if (s.includes("win")) return "windows";
  return "linux";
}

// The native answer, kept per bridge: it never changes while the page lives.
const nativeAnswers = new WeakMap<object, TargetOs>();

/** The native answer once it has been given, else null (also outside the shell). */
export function knownTargetOs(): TargetOs | null {
  return isInShell() ? (nativeAnswers.get(bridge()) ?? null) : null;
}

/** The system the application runs on: the native answer inside the shell, else the user agent. */
export async function getTargetOs(): Promise<TargetOs> {
  if (isInShell()) {
    const known = knownTargetOs();
    if (known) return known;
    const b = bridge();
    const os = await invoke("target_os");
    nativeAnswers.set(b, os);
    return os;
  }
  if (typeof navigator === "undefined") return "linux";
  return fromUserAgent(navigator.userAgent);
}

/** A synchronous first guess from the user agent, used until `getTargetOs` answers. */
export function detectPlatform(): TargetOs {
  if (typeof navigator === "undefined") return "macos";
  return fromUserAgent(navigator.userAgent);
}

/** The target system: the synchronous guess at once, the native answer when it arrives. */
export function useTargetOs(): TargetOs {
  const [os, setOs] = useState<TargetOs>(() => knownTargetOs() ?? detectPlatform());
  useEffect(() => {
    let alive = true;
    getTargetOs().then(
      (v) => {
        if (alive) setOs(v);
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  return os;
}

export type MicrophoneAccess = "granted" | "denied" | "unavailable";

/** Opens and at once closes an audio stream; the first call brings the system's prompt. */
export async function probeMicrophone(): Promise<MicrophoneAccess> {
  if (typeof navigator === "undefined" || !navigator.mediaDevices?.getUserMedia) {
    return "unavailable";
  }
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    for (const track of stream.getTracks()) track.stop();
    return "granted";
  } catch (e) {
    const name = (e as { name?: unknown } | null)?.name;
    return name === "NotAllowedError" || name === "SecurityError" ? "denied" : "unavailable";
  }
}
