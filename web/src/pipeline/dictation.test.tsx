import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("@/api", () => import("./test-mocks").then((m) => m.apiModule()));
vi.mock("@/db", () => import("./test-mocks").then((m) => m.dbModule()));
vi.mock("./tones", () => import("./test-mocks").then((m) => m.tonesModule()));
vi.mock("./usage-events", () => import("./test-mocks").then((m) => m.usageEventsModule()));

import { dictateWithRetry, primeDictationToken, type DictationResult } from "@/api";
import { db } from "@/db";
import { usageTotalsQueryKey } from "@/api/queries";
import { historyQueryKey } from "@/db/queries";
import { useAppStore } from "@/store/app-store";
import { heldMember } from "@/shell";
import { removeBridge } from "@/test/fake-bridge";
import { useDictationPipeline } from "./dictation";
import { pendingDictationSlot, resetPendingForTests } from "./pending";
import { startRig, settle } from "./test-rig";
import { playCancelTone, playStartTone, playStopTone } from "./tones";
import { countError, trackEvent } from "./usage-events";
import { runPreempt } from "./recording-session";

const dictate = vi.mocked(dictateWithRetry);

const answer = {
  raw: "привет мир kubernetes",
  text: "Привет, мир, Kubernetes.",
  language: "ru",
  stt_ms: 320,
  polished: true,
  llm_ms: 150,
  total_ms: 500,
  roundtrip_ms: 640,
};

let rig: Awaited<ReturnType<typeof startRig>>;

beforeEach(() => {
  vi.useFakeTimers();
  resetPendingForTests();
  vi.clearAllMocks();
  dictate.mockReset().mockResolvedValue(answer);
  vi.mocked(db.listDictionary).mockResolvedValue([
    { id: 1, term: "Kubernetes", replaces: null, added_at: 0, used_count: 3, auto_seeded: 0 },
    { id: 2, term: "Talvo", replaces: "талво", added_at: 0, used_count: 0, auto_seeded: 1 },
  ]);
  vi.mocked(db.bumpDictionaryUsage).mockResolvedValue(undefined);
  vi.mocked(db.addHistoryEntry).mockResolvedValue(undefined);
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  rig?.dispose();
  removeBridge();
  vi.useRealTimers();
});

type Step = "press" | "release" | "esc" | "preempt" | "startAnswers" | "stopAnswers" | number;

async function run(steps: Step[], thenWait = 5000) {
  for (const step of steps) {
    if (step === "press") rig.hotkey("pressed");
    else if (step === "release") rig.hotkey("released");
    else if (step === "esc") rig.esc();
    else if (step === "preempt") void runPreempt();
    else if (step === "startAnswers") rig.releaseStart();
    else if (step === "stopAnswers") rig.releaseStop();
    else await settle(step);
    await settle();
  }
  await settle(thenWait);
}

const idleAfterPaste = ["recording", "transcribing", "pasting", "idle"];

describe("state table as event scripts", () => {
  it.each<{
    name: string;
    steps: Step[];
    states: string[];
    sent: number;
    recordMode?: "hold" | "toggle";
    durationMs?: number;
    holdStart?: boolean;
    holdStop?: boolean;
  }>([
    {
      name: "hold: press, release",
      steps: ["press", 1000, "release"],
      states: idleAfterPaste,
      sent: 1,
    },
    {
      name: "hold: presses while active are ignored",
      steps: ["press", "press", "release", "press"],
      states: idleAfterPaste,
      sent: 1,
    },
    {
      name: "toggle: releases ignored, the second press finishes",
      recordMode: "toggle",
      steps: ["press", "release", 1000, "release", "press", "release"],
      states: idleAfterPaste,
      sent: 1,
    },
    {
      name: "toggle: a press while transcribing is ignored",
      recordMode: "toggle",
      steps: ["press", "press", 300, "press"],
      states: idleAfterPaste,
      sent: 1,
    },
    {
      name: "a release while the start is pending waits for it",
      holdStart: true,
      steps: ["press", "release", 2000, "startAnswers"],
      states: idleAfterPaste,
      sent: 1,
    },
    {
      name: "Esc while recording",
      steps: ["press", "esc"],
      states: ["recording", "idle"],
      sent: 0,
    },
    {
      name: "Esc while the start is pending",
      holdStart: true,
      steps: ["press", "esc", 100, "startAnswers"],
      states: ["recording", "idle"],
      sent: 0,
    },
    {
      name: "Esc during the 600 ms tail",
      steps: ["press", "release", 300, "esc"],
      states: ["recording", "transcribing", "idle"],
      sent: 0,
    },
    {
      name: "Esc while the finish's stop is answering",
      holdStop: true,
      steps: ["press", "release", 700, "esc", 100, "stopAnswers"],
      states: ["recording", "transcribing", "idle"],
      sent: 0,
    },
    {
      name: "a pre-empt while the finish's stop is answering",
      holdStop: true,
      steps: ["press", "release", 700, "preempt", 100, "stopAnswers"],
      states: ["recording", "transcribing", "idle"],
      sent: 0,
    },
    {
      name: "Esc when idle does nothing",
      steps: ["esc"],
      states: [],
      sent: 0,
    },
    {
      name: "a Command Mode pre-empt while recording",
      steps: ["press", "preempt"],
      states: ["recording", "idle"],
      sent: 0,
    },
    {
      name: "a pre-empt during the tail",
      steps: ["press", "release", 100, "preempt"],
      states: ["recording", "transcribing", "idle"],
      sent: 0,
    },
    {
      name: "199 ms is dropped",
      durationMs: 199,
      steps: ["press", "release"],
      states: ["recording", "transcribing", "idle"],
      sent: 0,
    },
    {
      name: "200 ms is sent",
      durationMs: 200,
      steps: ["press", "release"],
      states: idleAfterPaste,
      sent: 1,
    },
  ])("$name", async ({ steps, states, sent, recordMode, durationMs, holdStart, holdStop }) => {
    rig = await startRig(useDictationPipeline, {
      settings: { recordMode: recordMode ?? "hold" },
      durationMs,
      holdStart,
      holdStop,
    });
    await run(steps);
    expect(rig.states).toEqual(states);
    expect(dictate).toHaveBeenCalledTimes(sent);
    expect(vi.mocked(db.addHistoryEntry)).toHaveBeenCalledTimes(sent);
    const escaped = steps.includes("esc") && states.length > 0;
    expect(vi.mocked(playCancelTone)).toHaveBeenCalledTimes(escaped ? 1 : 0);
    expect(useAppStore.getState().pipelineError).toBeNull();
  });

  it("toggle: the first press latches; after 90 s the recording is finished with a toast", async () => {
    rig = await startRig(useDictationPipeline, { settings: { recordMode: "toggle" } });
    await run(["press", 89_999], 0);
    expect(rig.overlay("talvo://latched")).toEqual([true]);
    expect(dictate).not.toHaveBeenCalled();
    await run([1]);
    expect(rig.overlay("talvo://overlay-toast")[0]).toBe("Авто-стоп: запись слишком длинная");
    expect(rig.overlay("talvo://latched")).toEqual([true, false]);
    expect(rig.states).toEqual(idleAfterPaste);
    expect(dictate).toHaveBeenCalledTimes(1);
  });

  it("toggle: a second press before the start answered leaves no latch and no auto-stop behind", async () => {
    rig = await startRig(useDictationPipeline, {
      settings: { recordMode: "toggle" },
      holdStart: true,
    });
    await run(["press", "press", 100, "startAnswers"]);
    expect(rig.states).toEqual(idleAfterPaste);
    expect(rig.overlay("talvo://latched").at(-1)).toBe(false);
    // A hold dictation afterwards runs past 90 s without being cut off.
    useAppStore.setState({ recordMode: "hold" });
    rig.states.length = 0;
    await run(["press", 95_000], 0);
    expect(rig.states).toEqual(["recording"]);
    expect(rig.overlay("talvo://overlay-toast")).toEqual([]);
    await run(["release"]);
    expect(rig.states).toEqual(idleAfterPaste);
    expect(dictate).toHaveBeenCalledTimes(2);
  });

  it("ignores other triggers and every event while a hot-key capture field is armed", async () => {
    rig = await startRig(useDictationPipeline, { settings: { hotkeyMode: "fn-hold" } });
    rig.hotkey("pressed", "combo");
    await settle();
    useAppStore.setState({ hotkeyCaptureActive: true });
    rig.hotkey("pressed", "fn-hold");
    await settle(1000);
    expect(rig.states).toEqual([]);
    useAppStore.setState({ hotkeyCaptureActive: false });
    await run(["press"]);
    expect(rig.states).toEqual([]);
    rig.hotkey("pressed", "fn-hold");
    await settle();
    expect(rig.states).toEqual(["recording"]);
  });

  it("'already recording' at the start: the old recording is stopped and the dictation goes on", async () => {
    rig = await startRig(useDictationPipeline);
    await rig.bridge.handlers.get("start_recording")!({});
    await run(["press", "release"]);
    expect(rig.bridge.callsOf("start_recording")).toHaveLength(2);
    expect(rig.bridge.callsOf("stop_recording")).toHaveLength(2);
    expect(rig.states).toEqual(idleAfterPaste);
  });
});

describe("a finished dictation", () => {
  it("pastes with one trailing blank into the application of the press and records it", async () => {
    rig = await startRig(useDictationPipeline);
    await run(["press", "release"]);

    expect(vi.mocked(playStartTone)).toHaveBeenCalledTimes(1);
    expect(vi.mocked(playStopTone)).toHaveBeenCalledTimes(1);
    // The recording goes to the request unread: the shell sends it on.
    expect(heldMember(dictate.mock.calls[0][0], "pcmBase64")).not.toBeNull();
    expect(rig.bridge.heldReads).toBe(0);
    expect(dictate).toHaveBeenCalledWith({
      pcmBase64: "AAABAA==",
      language: "ru",
      polish: false,
      prompt: "Talvo Kubernetes",
      dictionary: '[{"term":"Kubernetes"},{"term":"Talvo","replaces":"талво"}]',
    });
    expect(rig.bridge.callsOf("paste_text").map((c) => c.args)).toEqual([
      {
        text: "Привет, мир, Kubernetes. ",
        mode: "clipboard",
        frontmostPressed: "com.apple.TextEdit",
      },
    ]);
    expect(console.info).toHaveBeenCalledWith(
      "[talvo] dictate: audio=1.5s stt=320ms single-stt lang=ru->ru llm=150ms total=500ms",
    );
    const s = useAppStore.getState();
    expect([s.lastTranscript, s.lastPolished]).toEqual([answer.raw, answer.text]);

    const [entry] = vi.mocked(db.addHistoryEntry).mock.calls[0]!;
    expect(entry).toEqual({
      raw: answer.raw,
      polished: answer.text,
      language: "ru",
      app_bundle_id: "com.apple.TextEdit",
      app_name: "TextEdit",
      duration_ms: 1500,
      stt_ms: 320,
      llm_ms: 150,
      total_ms: 500,
      finalize_ms: expect.any(Number),
      roundtrip_ms: 640,
      network_ms: 140,
      paste_ms: expect.any(Number),
      e2e_ms: expect.any(Number),
      audio_path: null,
    });
    // The finish waited the 600 ms tail before it stopped the recorder, reading the token
    // meanwhile.
    expect(entry.e2e_ms).toBeGreaterThanOrEqual(600);
    expect(vi.mocked(primeDictationToken)).toHaveBeenCalledTimes(1);
    expect(vi.mocked(db.bumpDictionaryUsage)).toHaveBeenCalledWith(["Kubernetes"]);
    expect(rig.bridge.callsOf("append_transcript")[0]!.args).toMatchObject({
      appName: "TextEdit",
      text: answer.text,
    });
    expect(vi.mocked(trackEvent)).toHaveBeenCalledWith("dictation.completed", {
      duration_ms: 1500,
      stt_ms: 320,
      llm_ms: 150,
      total_ms: 500,
      language: "ru",
      polished: true,
      pasted: true,
    });
    expect(rig.invalidated).toEqual([historyQueryKey, usageTotalsQueryKey]);
  });

  it("the usage totals are refreshed 3 s after the dictation, not before", async () => {
    rig = await startRig(useDictationPipeline);
    rig.hotkey("pressed");
    await settle();
    rig.hotkey("released");
    await settle(600 + 2999);
    expect(rig.invalidated).toEqual([historyQueryKey]);
    await settle(1);
    expect(rig.invalidated).toEqual([historyQueryKey, usageTotalsQueryKey]);
  });

  it("an empty answer pastes nothing but still writes the row, the raw transcript and the event", async () => {
    dictate.mockResolvedValue({
      raw: "мм",
      text: "  ",
      language: "",
      stt_ms: 90,
      polished: false,
      total_ms: 95,
    } as DictationResult);
    rig = await startRig(useDictationPipeline, { frontmost: null, settings: { language: "auto" } });
    await run(["press", "release"]);
    expect(rig.states).toEqual(["recording", "transcribing", "idle"]);
    expect(rig.bridge.callsOf("paste_text")).toEqual([]);
    expect(dictate.mock.calls[0]![0]).not.toHaveProperty("language");
    expect(vi.mocked(db.addHistoryEntry).mock.calls[0]![0]).toMatchObject({
      language: null,
      app_bundle_id: null,
      app_name: null,
      llm_ms: null,
      roundtrip_ms: null,
      network_ms: null,
      paste_ms: null,
    });
    expect(rig.bridge.callsOf("append_transcript")[0]!.args).toMatchObject({
      appName: "",
      text: "мм",
    });
    expect(vi.mocked(trackEvent).mock.calls[0]![1]).toMatchObject({
      llm_ms: 0,
      language: "auto",
      pasted: false,
    });
    expect(console.info).toHaveBeenCalledWith(
      "[talvo] dictate: audio=1.5s stt=90ms single-stt lang=auto->unknown llm=0ms total=95ms",
    );
  });

  it.each([
    ["ends in a letter", "Готово", "Готово "],
    ["ends in a blank", "Готово ", "Готово "],
    ["ends in a tab", "Готово\t", "Готово\t"],
    ["ends in a line break", "Готово\n", "Готово\n"],
  ])("a text that %s is pasted as needed", async (_n, text, pasted) => {
    dictate.mockResolvedValue({ ...answer, text, stt_chunk_count: 3 });
    rig = await startRig(useDictationPipeline, {
      frontmost: { bundle_id: "COM.APPLE.TERMINAL", app_name: "Terminal" },
    });
    await run(["press", "release"]);
    expect(rig.bridge.callsOf("paste_text")[0]!.args).toMatchObject({
      text: pasted,
      mode: "unicode",
    });
    expect(vi.mocked(db.addHistoryEntry).mock.calls[0]![0].polished).toBe(text);
    expect(vi.mocked(console.info).mock.calls[0]![0]).toContain(" parallel_chunks=3 lang=");
  });

  it("a paste that only reached the clipboard shows the hint", async () => {
    rig = await startRig(useDictationPipeline);
    rig.bridge.on("paste_text", () => ({
      pasted: false,
      fallback_reason: "no focused text field",
    }));
    await run(["press", "release"]);
    expect(console.warn).toHaveBeenCalledWith("paste fallback:", "no focused text field");
    expect(rig.overlay("talvo://paste-hint")).toEqual([true, false]);
    expect(vi.mocked(trackEvent).mock.calls[0]![1]).toMatchObject({ pasted: false });
  });

  it("failing side effects are only logged", async () => {
    vi.mocked(db.addHistoryEntry).mockRejectedValue("database is locked");
    vi.mocked(db.bumpDictionaryUsage).mockRejectedValue("database is locked");
    rig = await startRig(useDictationPipeline);
    await run(["press", "release"]);
    expect(rig.states).toEqual(idleAfterPaste);
    expect(console.warn).toHaveBeenCalledWith("history insert failed:", "database is locked");
    expect(console.warn).toHaveBeenCalledWith(
      "dictionary usage bump failed:",
      "database is locked",
    );
    expect(rig.invalidated).toEqual([usageTotalsQueryKey]);
  });
});

describe("failures", () => {
  it("a stale stop clears the banner and returns to idle", async () => {
    rig = await startRig(useDictationPipeline);
    rig.bridge.on("stop_recording", () => {
      throw "not recording";
    });
    useAppStore.setState({ pipelineError: null });
    await run(["press", "release"]);
    expect(rig.states).toEqual(["recording", "transcribing", "idle"]);
    expect(useAppStore.getState().pipelineError).toBeNull();
    expect(vi.mocked(countError)).not.toHaveBeenCalled();
  });

  // A refused session has already been renewed once inside the request: the dictation waits
  // for the user to sign in again.
  it.each([
    ["no network", "error sending request for url (http://127.0.0.1:8787/api/dictate)"],
    ["a refused session", "/api/dictate: 401 invalid, expired or revoked access token"],
  ])(
    "%s: error for 1.5 s, the banner, and the dictation kept with its WAV file",
    async (_n, message) => {
      dictate.mockRejectedValue(message);
      rig = await startRig(useDictationPipeline);
      await run(["press", "release"]);
      expect(rig.states).toEqual(["recording", "transcribing", "error", "idle"]);
      expect(useAppStore.getState().pipelineError).toBe(message);
      expect(vi.mocked(countError)).toHaveBeenCalledTimes(1);
      expect(rig.bridge.callsOf("save_recording_wav").map((c) => c.args)).toEqual([
        { pcmBase64: "AAABAA==", sampleRate: 16000, channels: 1 },
      ]);
      expect(pendingDictationSlot()).toMatchObject({
        pcmBase64: "AAABAA==",
        audioPath: "/data/recordings/1765721234567.wav",
        language: "ru",
        polish: false,
        prompt: "Talvo Kubernetes",
        durationMs: 1500,
        appBundleId: "com.apple.TextEdit",
        appName: "TextEdit",
      });
      expect(vi.mocked(db.addHistoryEntry)).not.toHaveBeenCalled();
      expect(vi.mocked(playCancelTone)).not.toHaveBeenCalled();
    },
  );

  it.each([
    ["a failure at the start", "build_input_stream: device busy", "start"],
    ["a server error", "/api/dictate: 500 internal server error", "release"],
  ])("%s keeps nothing for resend", async (_n, message, where) => {
    rig = await startRig(useDictationPipeline);
    if (where === "start") {
      rig.bridge.on("start_recording", () => {
        throw message;
      });
    } else dictate.mockRejectedValue(message);
    await run(["press", "release"]);
    expect(rig.states.at(-2)).toBe("error");
    expect(useAppStore.getState().pipelineError).toBe(message);
    expect(rig.bridge.callsOf("save_recording_wav")).toEqual([]);
    expect(pendingDictationSlot()).toBeNull();
  });

  it("a new press within 1.5 s of a failure stays recording when the hold ends", async () => {
    dictate.mockRejectedValueOnce("/api/dictate: 500 internal server error");
    rig = await startRig(useDictationPipeline, { settings: { recordMode: "toggle" } });
    await run(["press", "press"]);
    expect(rig.states).toEqual(["recording", "transcribing", "error", "idle"]);
    rig.states.length = 0;
    dictate.mockRejectedValueOnce("/api/dictate: 500 internal server error");
    rig.hotkey("pressed");
    await settle(700);
    rig.hotkey("pressed");
    await settle(600);
    expect(rig.states).toEqual(["recording", "transcribing", "error"]);
    rig.hotkey("pressed");
    await settle(2000);
    expect(rig.states.slice(3)).toEqual(["recording"]);
    rig.hotkey("pressed");
    await settle(1000);
    expect(rig.states.slice(4)).toEqual(["transcribing", "pasting", "idle"]);
  });
});

describe("Esc after the recording has stopped", () => {
  it("the request in flight still pastes; a failure of it shows nothing", async () => {
    let answerNow!: (v: typeof answer) => void;
    let failNow!: (e: unknown) => void;
    dictate
      .mockImplementationOnce(() => new Promise((r) => (answerNow = r)))
      .mockResolvedValueOnce(answer)
      .mockImplementationOnce(() => new Promise((_r, f) => (failNow = f)));
    rig = await startRig(useDictationPipeline, { settings: { recordMode: "toggle" } });
    await run(["press", "press", 700, "esc", "press"], 0);
    expect(vi.mocked(playCancelTone)).toHaveBeenCalledTimes(1);
    answerNow(answer);
    await settle();
    expect(rig.bridge.callsOf("paste_text")).toHaveLength(1);
    expect(useAppStore.getState().pipelineState).toBe("recording");
    await run(["press"]);
    expect(rig.bridge.callsOf("paste_text")).toHaveLength(2);
    expect(useAppStore.getState().pipelineState).toBe("idle");

    // The next one is cancelled too, and a new toggle dictation latches before it fails.
    await run(["press", "press", 700, "esc", "press"], 0);
    failNow("error sending request");
    await settle(100);
    expect(useAppStore.getState().pipelineState).toBe("recording");
    expect(useAppStore.getState().pipelineError).toBeNull();
    expect(rig.overlay("talvo://latched").at(-1)).toBe(true);
    expect(pendingDictationSlot()).toBeNull();
    await settle(90_000);
    expect(rig.overlay("talvo://overlay-toast")).toContain("Авто-стоп: запись слишком длинная");
  });
});

describe("subscriptions", () => {
  it("are renewed with a new language and the old ones removed", async () => {
    rig = await startRig(useDictationPipeline);
    useAppStore.setState({ language: "en" });
    await settle();
    await run(["press", "release"]);
    expect(dictate).toHaveBeenCalledTimes(1);
    expect(dictate.mock.calls[0]![0].language).toBe("en");
    expect(rig.bridge.callsOf("start_recording")).toHaveLength(1);
  });
});
