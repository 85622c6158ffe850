// The dictation pipeline of the main window: one use of the push-to-talk trigger becomes
// recognised text pasted into the application that had the focus, then a history row, usage
// counts, a transcript line and a usage event.
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import {
  dictateWithRetry,
  primeDictationToken,
  type DictationRequest,
  type DictationResult,
} from "@/api";
import { isAuthError, isNoNetworkError } from "@/api/errors";
import { usageTotalsQueryKey } from "@/api/queries";
import { db, type DictionaryEntry, type HistoryEntry } from "@/db";
import { historyQueryKey } from "@/db/queries";
import { listenSafe } from "@/lib/listen-safe";
import { emitLatched, emitPipelineState } from "@/overlay/events";
import {
  carryMember,
  failureText,
  isInShell,
  type FrontmostApp,
  type HotkeyEvent,
  type RecordingResult,
} from "@/shell";
import { useAppStore, type PipelineState } from "@/store/app-store";
import { appendTranscript } from "@/transcripts";
import { savePendingDictation } from "./pending";
import {
  createRecordingSession,
  isStaleStop,
  registerPreempt,
  type RecordingSession,
} from "./recording-session";
import { playCancelTone, playStartTone, playStopTone } from "./tones";
import { countError, trackEvent } from "./usage-events";
import {
  buildDictionaryPrompt,
  clearPasteHint,
  getFrontmostApp,
  matchedTerms,
  pasteModeFor,
  pasteText,
  showOverlayToast,
  showPasteHint,
} from "./utils";

export const autoStopMs = 90_000;
export const minRecordingMs = 200;
export const errorHoldMs = 1500;
export const usageRefreshDelayMs = 3000;

export const autoStopToast = "Авто-стоп: запись слишком длинная";

export function isHotkeyEvent(v: unknown): v is HotkeyEvent {
  if (typeof v !== "object" || v === null) return false;
  const e = v as Record<string, unknown>;
  return (e.state === "pressed" || e.state === "released") && typeof e.trigger === "string";
}

/** Sets the pipeline state in the store and mirrors it to the overlay. */
export function setState(s: PipelineState): void {
  useAppStore.getState().setPipelineState(s);
  void emitPipelineState(s);
}

/** After a failure the state shows "error" this long, unless something else set it meanwhile. */
export function holdError(): void {
  setState("error");
  setTimeout(() => {
    if (useAppStore.getState().pipelineState === "error") setState("idle");
  }, errorHoldMs);
}

/** The dictionary rows for the prompt; a failure is logged and gives none. */
export function loadDictionaryRows(): Promise<DictionaryEntry[]> {
  return db.listDictionary().catch((e: unknown) => {
    console.warn("dictionary load failed:", e);
    return [];
  });
}

/** The application that has the focus now; a failure is logged and gives none. */
export function detectFrontmost(): Promise<FrontmostApp | null> {
  return getFrontmostApp().catch((e: unknown) => {
    console.warn("frontmost detect failed:", e);
    return null;
  });
}

const now = () => performance.now();
const whole = (ms: number) => Math.round(ms);

/** What a failure kept for resend keeps. */
export interface RequestContext {
  recording: RecordingResult;
  request: DictationRequest;
  app: FrontmostApp | null;
}

/** One dictation, from its press until it is finished, dropped, cancelled or failed. */
interface Dictation {
  cancelled: boolean;
  preempted: boolean;
  /** The finish has begun: a start that answers later must not latch the recording. */
  finishing: boolean;
  recorder: RecordingSession;
  rows: Promise<DictionaryEntry[]> | null;
  app: Promise<FrontmostApp | null> | null;
  context: RequestContext | null;
}

interface Settings {
  hotkeyMode: string;
  language: string;
  polishEnabled: boolean;
}

/**
 * One subscription's pipeline. Flags live on the dictation they belong to, so an event that
 * comes late for an ended dictation can never touch the next one.
 */
export function createDictationPipeline(settings: Settings, queryClient: QueryClient) {
  let current: Dictation | null = null;
  let autoStop: ReturnType<typeof setTimeout> | null = null;

  const store = () => useAppStore.getState();

  const clearAutoStop = () => {
    if (autoStop !== null) clearTimeout(autoStop);
    autoStop = null;
  };
  const end = (d: Dictation) => {
    if (current === d) current = null;
  };
  const drop = (d: Dictation) => {
    d.rows = null;
    d.app = null;
  };

  async function start(): Promise<void> {
    const d: Dictation = {
      cancelled: false,
      preempted: false,
      finishing: false,
      recorder: createRecordingSession(),
      rows: null,
      app: null,
      context: null,
    };
    current = d;
    store().setPipelineError(null);
    clearPasteHint();
    setState("recording");
    playStartTone();

    d.rows = loadDictionaryRows();
    d.app = detectFrontmost();
    try {
      await d.recorder.start();
    } catch (e) {
      fail(d, e);
      return;
    }

    if (d.cancelled || d.preempted) {
      await d.recorder.discard();
      clearAutoStop();
      void emitLatched(false);
      drop(d);
      if (current === d) setState("idle");
      end(d);
      return;
    }
    // A second toggle press may have begun the finish while the start was pending; latching
    // then would leave the latch on and a stale auto-stop timer running.
    if (store().recordMode === "toggle" && current === d && !d.finishing) {
      clearAutoStop();
      autoStop = setTimeout(() => {
        autoStop = null;
        if (store().pipelineState !== "recording") return;
        showOverlayToast(autoStopToast);
        void finish();
      }, autoStopMs);
      void emitLatched(true);
    }
  }

  async function finish(): Promise<void> {
    clearAutoStop();
    void emitLatched(false);
    const d = current;
    if (!d) return;
    d.finishing = true;
    const finishStart = now();
    setState("transcribing");
    playStopTone();
    try {
      await d.recorder.settleStart();
      // A start that failed has gone through failure handling and ended the dictation.
      if (current !== d && !d.cancelled && !d.preempted) return;
      // The request's token is read during the tail, not after the recording has stopped.
      primeDictationToken();
      await d.recorder.tail();

      const stopAt = now();
      const rec = await d.recorder.stop();
      const finalizeMs = whole(now() - stopAt);

      if (d.cancelled || d.preempted) {
        drop(d);
        end(d);
        return;
      }
      if (rec.duration_ms < minRecordingMs) {
        drop(d);
        setState("idle");
        end(d);
        return;
      }

      const rows = (await d.rows) ?? [];
      const app = (await d.app) ?? null;
      const prompt = buildDictionaryPrompt(rows);
      // The recording's text is not read here: the shell sends it on by reference.
      const request: DictationRequest = carryMember({}, "pcmBase64", rec, "pcm_base64");
      if (settings.language !== "auto") request.language = settings.language;
      request.polish = settings.polishEnabled;
      if (prompt.prompt !== "") request.prompt = prompt.prompt;
      if (prompt.json !== "") request.dictionary = prompt.json;
      d.context = { recording: rec, request, app };

      const result = await dictateWithRetry(request);
      console.info(dictateLogLine(rec, result, settings.language));

      store().setLastTranscript(result.raw);
      store().setLastPolished(result.polished ? result.text : "");
      store().setPipelineError(null);

      let pasteMs: number | null = null;
      let pasted = false;
      if (result.text.trim() !== "") {
        // A dictation cancelled after its recording stopped is still pasted, but no longer
        // shown: a newer one may be recording.
        if (current === d) setState("pasting");
        const bundleId = app?.bundle_id ?? null;
        const pasteAt = now();
        const outcome = await pasteText(
          withTrailingBlank(result.text),
          pasteModeFor(bundleId),
          bundleId ?? undefined,
        );
        pasteMs = whole(now() - pasteAt);
        pasted = outcome.pasted;
        if (!outcome.pasted) {
          console.warn("paste fallback:", outcome.fallback_reason ?? "unknown");
          showPasteHint();
        }
      }

      const roundtripMs = result.roundtrip_ms ?? null;
      const networkMs = roundtripMs === null ? null : Math.max(0, roundtripMs - result.total_ms);
      const e2eMs = whole(now() - finishStart);
      if (current === d) setState("idle");
      end(d);

      completionSideEffects(queryClient, settings, {
        rows,
        app,
        rec,
        result,
        pasted,
        entry: historyEntry(rec, result, app, {
          finalize_ms: finalizeMs,
          roundtrip_ms: roundtripMs,
          network_ms: networkMs,
          paste_ms: pasteMs,
          e2e_ms: e2eMs,
        }),
      });
    } catch (e) {
      fail(d, e);
    }
  }

  function fail(d: Dictation, e: unknown): void {
    console.error("dictation pipeline:", e);
    const message = failureText(e);
    const stale = isStaleStop(message);
    if (stale) console.warn("dictation pipeline: stale stop_recording ignored:", message);
    // A dictation cancelled or pre-empted while its request ran is no longer shown: its
    // failure must not touch the state, the latch or the timer of a newer dictation.
    if (current !== d) return;
    clearAutoStop();
    void emitLatched(false);
    if (stale) {
      store().setPipelineError(null);
      setState("idle");
      end(d);
      return;
    }
    // Kept for resend: a failure for lack of network, and one for a refused session, which is
    // sent again once the user has signed in again; what the user said is not lost.
    if (d.context && (isNoNetworkError(message) || isAuthError(message))) {
      const { recording, request, app } = d.context;
      void savePendingDictation(recording, request, app);
    }
    store().setPipelineError(message);
    countError(message);
    holdError();
    end(d);
  }

  async function cancel(): Promise<void> {
    const d = current;
    if (!d) return;
    d.cancelled = true;
    clearAutoStop();
    void emitLatched(false);
    await d.recorder.discard();
    playCancelTone();
    setState("idle");
    end(d);
  }

  async function preempt(): Promise<void> {
    const d = current;
    if (!d) return;
    d.preempted = true;
    d.cancelled = true;
    await d.recorder.discard();
    clearAutoStop();
    void emitLatched(false);
    drop(d);
    store().setPipelineError(null);
    setState("idle");
    end(d);
  }

  function onHotkey(ev: HotkeyEvent): void {
    const s = store();
    if (s.hotkeyCaptureActive || ev.trigger !== settings.hotkeyMode) return;
    if (s.recordMode === "toggle") {
      if (ev.state !== "pressed") return;
      if (!current) void start();
      else if (s.pipelineState === "recording") void finish();
      return;
    }
    if (ev.state === "pressed") {
      if (!current) void start();
    } else if (current) {
      void finish();
    }
  }

  function dispose(): void {
    clearAutoStop();
  }

  return { onHotkey, cancel, preempt, dispose };
}

/** The text as pasted: one blank appended unless it already ends in white space. */
export function withTrailingBlank(text: string): string {
  return /\s$/u.test(text) ? text : `${text} `;
}

/** The info line logged after each recognised dictation. */
export function dictateLogLine(
  rec: RecordingResult,
  result: DictationResult,
  language: string,
): string {
  const chunks =
    (result.stt_chunk_count ?? 0) > 1
      ? ` parallel_chunks=${result.stt_chunk_count}`
      : " single-stt";
  return (
    `[talvo] dictate: audio=${(rec.duration_ms / 1000).toFixed(1)}s stt=${result.stt_ms}ms` +
    `${chunks} lang=${language}->${result.language || "unknown"}` +
    ` llm=${result.llm_ms ?? 0}ms total=${result.total_ms}ms`
  );
}

type Timings = Pick<
  HistoryEntry,
  "finalize_ms" | "roundtrip_ms" | "network_ms" | "paste_ms" | "e2e_ms"
>;

function historyEntry(
  rec: RecordingResult,
  result: DictationResult,
  app: FrontmostApp | null,
  timings: Timings,
): Omit<HistoryEntry, "id" | "created_at"> {
  return {
    raw: result.raw,
    polished: result.text,
    language: result.language ? result.language : null,
    app_bundle_id: app ? app.bundle_id : null,
    app_name: app ? app.app_name : null,
    duration_ms: rec.duration_ms,
    stt_ms: result.stt_ms,
    llm_ms: result.llm_ms ?? null,
    total_ms: result.total_ms,
    ...timings,
    audio_path: null,
  };
}

interface Completed {
  rows: DictionaryEntry[];
  app: FrontmostApp | null;
  rec: RecordingResult;
  result: DictationResult;
  pasted: boolean;
  entry: Omit<HistoryEntry, "id" | "created_at">;
}

/** Records a finished dictation; none of it is awaited and none of it fails the dictation. */
function completionSideEffects(queryClient: QueryClient, settings: Settings, c: Completed): void {
  try {
    const { result } = c;
    const terms = matchedTerms(
      result.text,
      c.rows.map((r) => r.term),
    );
    if (terms.length > 0) {
      db.bumpDictionaryUsage(terms).catch((e: unknown) => {
        console.warn("dictionary usage bump failed:", e);
      });
    }
    db.addHistoryEntry(c.entry).then(
      () => queryClient.invalidateQueries({ queryKey: historyQueryKey }),
      (e: unknown) => {
        console.warn("history insert failed:", e);
      },
    );
    const line = result.text.trim() !== "" ? result.text : result.raw;
    void appendTranscript(Date.now() / 1000, c.app?.app_name ?? null, line);
    setTimeout(() => {
      void queryClient.invalidateQueries({ queryKey: usageTotalsQueryKey });
    }, usageRefreshDelayMs);
    trackEvent("dictation.completed", {
      duration_ms: c.rec.duration_ms,
      stt_ms: result.stt_ms,
      llm_ms: result.llm_ms ?? 0,
      total_ms: result.total_ms,
      language: result.language || settings.language,
      polished: result.polished,
      pasted: c.pasted,
    });
  } catch (e) {
    console.warn("dictation side effects failed:", e);
  }
}

/**
 * Runs the dictation pipeline while mounted (inside the desktop shell only). The subscriptions
 * are renewed when the language, the polish setting or the hot-key mode changes.
 */
export function useDictationPipeline(): void {
  const language = useAppStore((s) => s.language);
  const polishEnabled = useAppStore((s) => s.polishEnabled);
  const hotkeyMode = useAppStore((s) => s.hotkeyMode);
  const queryClient = useQueryClient();

  useEffect(() => {
    if (!isInShell()) return;
    const pipeline = createDictationPipeline({ hotkeyMode, language, polishEnabled }, queryClient);
    const offHotkey = listenSafe<unknown>(
      "talvo://hotkey",
      (ev) => {
        if (isHotkeyEvent(ev.payload)) pipeline.onHotkey(ev.payload);
      },
      "dictation hotkey",
    );
    const offCancel = listenSafe(
      "talvo://cancel",
      () => void pipeline.cancel(),
      "dictation cancel",
    );
    const removePreempt = registerPreempt(pipeline.preempt);
    return () => {
      pipeline.dispose();
      removePreempt();
      offHotkey();
      offCancel();
    };
  }, [hotkeyMode, language, polishEnabled, queryClient]);
}
