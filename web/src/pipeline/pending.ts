// The one dictation kept after a failure for lack of network or for a refused session, and its
// resend once the network or the server's health check comes back, or the user has signed in
// again. A resent dictation goes to the history and the transcript only; it is never pasted.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef } from "react";
import { api, isCloudConfigured, type DictationRequest } from "@/api";
import { healthQuery } from "@/api/queries";
import { db } from "@/db";
import { historyQueryKey } from "@/db/queries";
import { invoke, isInShell, type FrontmostApp, type RecordingResult } from "@/shell";
import { useAppStore } from "@/store/app-store";
import { appendTranscript } from "@/transcripts";

export interface PendingDictation {
  pcmBase64: string;
  audioPath: string | null;
  language?: string;
  polish?: boolean;
  prompt?: string;
  dictionary?: string;
  durationMs: number;
  appBundleId: string | null;
  appName: string | null;
  /** Milliseconds since the epoch, taken once the WAV file has been written. */
  savedAt: number;
}

export const healthRefetchMs = 30_000;

type RequestOptions = Pick<DictationRequest, "language" | "polish" | "prompt" | "dictionary">;

/** The request's optional fields, each left out when it is absent. */
function requestOptions(from: RequestOptions): RequestOptions {
  const out: RequestOptions = {};
  if (from.language !== undefined) out.language = from.language;
  if (from.polish !== undefined) out.polish = from.polish;
  if (from.prompt !== undefined) out.prompt = from.prompt;
  if (from.dictionary !== undefined) out.dictionary = from.dictionary;
  return out;
}

let pendingDictation: PendingDictation | null = null;
let resendInFlight = false;

/** The dictation waiting for its resend, if any. */
export function pendingDictationSlot(): PendingDictation | null {
  return pendingDictation;
}

/** Empties the slot and the in-flight flag (tests start from a fresh page). */
export function resetPendingForTests(): void {
  pendingDictation = null;
  resendInFlight = false;
}

/** Writes a recording as a WAV file in the recordings folder; the path, or null on failure. */
export async function saveRecordingWav(
  pcmBase64: string,
  sampleRate: number,
  channels: number,
): Promise<string | null> {
  if (!isInShell()) return null;
  try {
    return await invoke("save_recording_wav", { pcmBase64, sampleRate, channels });
  } catch (e) {
    console.warn("save_recording_wav failed:", e);
    return null;
  }
}

/** Keeps a dictation that failed for lack of network or its session, replacing any older one. */
export async function savePendingDictation(
  recording: RecordingResult,
  request: DictationRequest,
  app: FrontmostApp | null,
): Promise<void> {
  const audioPath = await saveRecordingWav(
    recording.pcm_base64,
    recording.sample_rate,
    recording.channels,
  );
  const kept: PendingDictation = {
    pcmBase64: recording.pcm_base64,
    audioPath,
    ...requestOptions(request),
    durationMs: recording.duration_ms,
    appBundleId: app ? app.bundle_id : null,
    appName: app ? app.app_name : null,
    savedAt: Date.now(),
  };
  pendingDictation = kept;
}

/**
 * Sends the kept dictation once, without retry. True when it was resent; false when there
 * was nothing to send, a resend was already running, or it failed (the slot then stays).
 */
export async function resendPendingDictation(onResent?: () => void): Promise<boolean> {
  const p = pendingDictation;
  if (!p || resendInFlight) return false;
  resendInFlight = true;
  try {
    const request: DictationRequest = { pcmBase64: p.pcmBase64, ...requestOptions(p) };
    const result = await api.dictate(request);
    await db.addHistoryEntry({
      raw: result.raw,
      polished: result.text,
      language: result.language || p.language || null,
      app_bundle_id: p.appBundleId,
      app_name: p.appName,
      duration_ms: p.durationMs,
      stt_ms: result.stt_ms,
      llm_ms: result.llm_ms ?? null,
      total_ms: result.total_ms,
      finalize_ms: null,
      roundtrip_ms: null,
      network_ms: null,
      paste_ms: null,
      e2e_ms: null,
      audio_path: p.audioPath,
    });
    const line = result.text.trim() !== "" ? result.text : result.raw;
    void appendTranscript(p.savedAt / 1000, p.appName, line);
    if (pendingDictation === p) pendingDictation = null;
    onResent?.();
    return true;
  } catch (e) {
    console.warn("pending dictation resend failed:", e);
    return false;
  } finally {
    resendInFlight = false;
  }
}

/**
 * Resends the kept dictation when the page reports the network back, when the server's health
 * check succeeds after having failed, and at mount: the hook mounts only once the user is
 * signed in, so a dictation refused for its session goes out after the user signed in again.
 */
export function usePendingResend(): void {
  const queryClient = useQueryClient();
  const backendPort = useAppStore((s) => s.backendPort);
  const failing = useRef(false);

  const resend = useCallback(() => {
    if (pendingDictationSlot() === null) return;
    void resendPendingDictation(() => {
      void queryClient.invalidateQueries({ queryKey: historyQueryKey });
    });
  }, [queryClient]);

  useEffect(() => {
    resend();
  }, [resend]);

  useEffect(() => {
    window.addEventListener("online", resend);
    return () => window.removeEventListener("online", resend);
  }, [resend]);

  // Only a change of the check's status matters here: a check that answers as the one before
  // re-renders nothing (every 30 s, for as long as the application runs).
  const health = useQuery({
    ...healthQuery(backendPort),
    enabled: isCloudConfigured || backendPort > 0,
    refetchInterval: healthRefetchMs,
    refetchOnWindowFocus: true,
    notifyOnChangeProps: ["status"],
  });

  useEffect(() => {
    if (health.status === "success") {
      if (failing.current) resend();
      failing.current = false;
    } else if (health.status === "error") {
      failing.current = true;
    }
  }, [health.status, resend]);
}
