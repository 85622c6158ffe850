// Command Mode: while its trigger is held the selection of the focused application is captured
// and a spoken instruction recorded; on release the server rewrites the selection and the
// answer is pasted over it. Hold-only; nothing goes into the history or the transcript.
import { useEffect } from "react";
import { api, type CommandRequest } from "@/api";
import type { DictionaryEntry } from "@/db";
import { listenSafe } from "@/lib/listen-safe";
import {
  carryMember,
  failureText,
  invoke,
  isInShell,
  type FrontmostApp,
  type HotkeyEvent,
} from "@/shell";
import { useAppStore } from "@/store/app-store";
import {
  detectFrontmost,
  holdError,
  isHotkeyEvent,
  loadDictionaryRows,
  minRecordingMs,
  setState,
} from "./dictation";
import {
  createRecordingSession,
  isStaleStop,
  runPreempt,
  type RecordingSession,
} from "./recording-session";
import { playCancelTone, playStartTone, playStopTone } from "./tones";
import { countError, trackEvent } from "./usage-events";
import {
  buildDictionaryPrompt,
  clearPasteHint,
  pasteModeFor,
  pasteText,
  showPasteHint,
} from "./utils";

export const selectionEmptyMessage = "Selection is empty. Highlight some text first.";

/** The capture's text, or its failure kept to be raised at the finish. */
type Captured = { text: string | null } | { error: unknown };

/** One press of the Command Mode trigger, until it is finished, dropped, cancelled or failed. */
interface Command {
  cancelled: boolean;
  released: boolean;
  recordingStarted: boolean;
  processing: boolean;
  recorder: RecordingSession;
  selection: Promise<Captured> | null;
  rows: Promise<DictionaryEntry[]> | null;
  app: Promise<FrontmostApp | null> | null;
}

interface Settings {
  commandHotkeyMode: string;
  language: string;
}

/** One subscription's Command Mode pipeline. */
export function createCommandPipeline(settings: Settings) {
  let current: Command | null = null;
  const store = () => useAppStore.getState();
  const reset = (c: Command) => {
    if (current === c) current = null;
  };

  async function press(): Promise<void> {
    if (current) return;
    const c: Command = {
      cancelled: false,
      released: false,
      recordingStarted: false,
      processing: false,
      recorder: createRecordingSession(),
      selection: null,
      rows: null,
      app: null,
    };
    current = c;
    try {
      store().setPipelineError(null);
      clearPasteHint();
      await runPreempt();
      if (c.cancelled) {
        reset(c);
        return;
      }
      setState("recording");
      playStartTone();

      c.selection = invoke("capture_selection").then(
        (text) => ({ text: typeof text === "string" ? text : null }),
        (e: unknown) => {
          console.warn("capture_selection failed:", e);
          return { error: e };
        },
      );
      c.rows = loadDictionaryRows();
      c.app = detectFrontmost();
      await c.recorder.start();
      c.recordingStarted = true;

      if (c.cancelled) {
        await c.recorder.discard();
        setState("idle");
        reset(c);
        return;
      }
      if (c.released) await finish(c);
    } catch (e) {
      fail(c, e);
    }
  }

  async function release(): Promise<void> {
    const c = current;
    if (!c) return;
    c.released = true;
    if (!c.recordingStarted) return;
    try {
      await finish(c);
    } catch (e) {
      fail(c, e);
    }
  }

  async function finish(c: Command): Promise<void> {
    if (c.processing) return;
    c.processing = true;
    setState("transcribing");
    playStopTone();
    await c.recorder.settleStart();
    const rec = await c.recorder.stop();
    if (c.cancelled) {
      reset(c);
      return;
    }
    if (rec.duration_ms < minRecordingMs) {
      setState("idle");
      reset(c);
      return;
    }

    const captured = await c.selection!;
    if ("error" in captured) throw captured.error;
    const selection = captured.text;
    if (selection === null || selection.trim() === "") {
      store().setPipelineError(selectionEmptyMessage);
      setState("idle");
      reset(c);
      return;
    }

    const rows = (await c.rows) ?? [];
    const app = (await c.app) ?? null;
    const prompt = buildDictionaryPrompt(rows);
    // The recording's text is not read here: the shell sends it on by reference.
    const request: CommandRequest = carryMember({ selection }, "pcmBase64", rec, "pcm_base64");
    if (settings.language !== "auto") request.language = settings.language;
    if (prompt.prompt !== "") request.prompt = prompt.prompt;
    if (prompt.json !== "") request.dictionary = prompt.json;
    const result = await api.command(request);

    store().setLastTranscript(result.raw_instruction);
    store().setLastPolished(result.text);
    store().setPipelineError(null);

    let pasted = false;
    if (result.text.trim() !== "") {
      // A command cancelled after its recording stopped is still pasted, but no longer shown.
      if (current === c) setState("pasting");
      const outcome = await pasteText(result.text, pasteModeFor(app?.bundle_id ?? null));
      pasted = outcome.pasted;
      if (!outcome.pasted) {
        console.warn("paste fallback:", outcome.fallback_reason ?? "unknown");
        showPasteHint();
      }
    }
    trackEvent("command.completed", {
      duration_ms: rec.duration_ms,
      stt_ms: result.stt_ms,
      llm_ms: result.llm_ms,
      total_ms: result.total_ms,
      language: result.language || settings.language,
      pasted,
    });
    if (current === c) setState("idle");
    reset(c);
  }

  function fail(c: Command, e: unknown): void {
    console.error("command pipeline:", e);
    const message = failureText(e);
    const shown = current === c;
    reset(c);
    if (isStaleStop(message)) {
      console.warn("command pipeline: stale stop_recording ignored:", message);
      if (!shown) return;
      store().setPipelineError(null);
      setState("idle");
      return;
    }
    // A command cancelled while its request ran no longer owns the state display.
    if (!shown) return;
    store().setPipelineError(message);
    countError(message);
    holdError();
  }

  async function cancel(): Promise<void> {
    const c = current;
    if (!c) return;
    c.cancelled = true;
    await c.recorder.discard();
    playCancelTone();
    setState("idle");
    reset(c);
  }

  function onHotkey(ev: HotkeyEvent): void {
    if (store().hotkeyCaptureActive || ev.trigger !== settings.commandHotkeyMode) return;
    if (ev.state === "pressed") void press();
    else void release();
  }

  return { onHotkey, cancel };
}

/** Runs Command Mode while mounted, inside the desktop shell and unless it is switched off. */
export function useCommandPipeline(): void {
  const commandHotkeyMode = useAppStore((s) => s.commandHotkeyMode);
  const language = useAppStore((s) => s.language);

  useEffect(() => {
    if (!isInShell() || commandHotkeyMode === "off") return;
    const pipeline = createCommandPipeline({ commandHotkeyMode, language });
    const offHotkey = listenSafe<unknown>(
      "talvo://hotkey",
      (ev) => {
        if (isHotkeyEvent(ev.payload)) pipeline.onHotkey(ev.payload);
      },
      "command hotkey",
    );
    const offCancel = listenSafe("talvo://cancel", () => void pipeline.cancel(), "command cancel");
    return () => {
      offHotkey();
      offCancel();
    };
  }, [commandHotkeyMode, language]);
}
