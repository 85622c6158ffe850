import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("@/api", () => import("./test-mocks").then((m) => m.apiModule()));
vi.mock("@/db", () => import("./test-mocks").then((m) => m.dbModule()));
vi.mock("./tones", () => import("./test-mocks").then((m) => m.tonesModule()));
vi.mock("./usage-events", () => import("./test-mocks").then((m) => m.usageEventsModule()));

import { api, dictateWithRetry } from "@/api";
import { db } from "@/db";
import { heldMember } from "@/shell";
import { useAppStore } from "@/store/app-store";
import { removeBridge } from "@/test/fake-bridge";
import { selectionEmptyMessage, useCommandPipeline } from "./command";
import { useDictationPipeline } from "./dictation";
import { settle, startRig, type RigOptions } from "./test-rig";
import { playCancelTone } from "./tones";
import { countError, trackEvent } from "./usage-events";

const command = vi.mocked(api.command);

const answer = {
  raw_instruction: "переведи на английский",
  text: "Hello, world.",
  language: "ru",
  stt_ms: 210,
  llm_ms: 380,
  total_ms: 600,
};

let rig: Awaited<ReturnType<typeof startRig>>;

beforeEach(() => {
  vi.useFakeTimers();
  vi.clearAllMocks();
  command.mockResolvedValue(answer);
  vi.mocked(db.listDictionary).mockResolvedValue([
    { id: 1, term: "Talvo", replaces: null, added_at: 0, used_count: 1, auto_seeded: 0 },
  ]);
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  rig?.dispose();
  removeBridge();
  vi.useRealTimers();
});

const commandMode = { commandHotkeyMode: "command-combo" as const };

async function commandRig(o: RigOptions = {}) {
  rig = await startRig(useCommandPipeline, { ...o, settings: { ...commandMode, ...o.settings } });
  return rig;
}

async function pressAndRelease(heldMs = 1000) {
  rig.hotkey("pressed", "command-combo");
  await settle(heldMs);
  rig.hotkey("released", "command-combo");
  await settle(3000);
}

describe("Command Mode", () => {
  it("rewrites the selection: the answer is pasted exactly, without the application of the press", async () => {
    await commandRig();
    await pressAndRelease();
    expect(rig.states).toEqual(["recording", "transcribing", "pasting", "idle"]);
    expect(rig.bridge.callsOf("capture_selection")).toHaveLength(1);
    // The recording goes to the request unread: the shell sends it on.
    expect(heldMember(command.mock.calls[0][0], "pcmBase64")).not.toBeNull();
    expect(rig.bridge.heldReads).toBe(0);
    expect(command).toHaveBeenCalledWith({
      selection: "old text",
      pcmBase64: "AAABAA==",
      language: "ru",
      prompt: "Talvo",
      dictionary: '[{"term":"Talvo"}]',
    });
    expect(rig.bridge.callsOf("paste_text").map((c) => c.args)).toEqual([
      { text: "Hello, world.", mode: "clipboard", frontmostPressed: null },
    ]);
    const s = useAppStore.getState();
    expect([s.lastTranscript, s.lastPolished, s.pipelineError]).toEqual([
      answer.raw_instruction,
      answer.text,
      null,
    ]);
    expect(vi.mocked(trackEvent)).toHaveBeenCalledWith("command.completed", {
      duration_ms: 1500,
      stt_ms: 210,
      llm_ms: 380,
      total_ms: 600,
      language: "ru",
      pasted: true,
    });
    expect(vi.mocked(db.addHistoryEntry)).not.toHaveBeenCalled();
    expect(rig.bridge.callsOf("append_transcript")).toEqual([]);
  });

  it.each<{ name: string; o: RigOptions; states: string[]; error: string | null }>([
    {
      name: "nothing selected: the banner's message, idle, nothing sent",
      o: { selection: null },
      states: ["recording", "transcribing", "idle"],
      error: selectionEmptyMessage,
    },
    {
      name: "a selection of blanks counts as none",
      o: { selection: " \n " },
      states: ["recording", "transcribing", "idle"],
      error: selectionEmptyMessage,
    },
    {
      name: "below 200 ms: idle, nothing sent, no message even without a selection",
      o: { selection: null, durationMs: 199 },
      states: ["recording", "transcribing", "idle"],
      error: null,
    },
  ])("$name", async ({ o, states, error }) => {
    await commandRig(o);
    await pressAndRelease();
    expect(rig.states).toEqual(states);
    expect(command).not.toHaveBeenCalled();
    expect(useAppStore.getState().pipelineError).toBe(error);
    expect(vi.mocked(countError)).not.toHaveBeenCalled();
  });

  it("a failed selection capture is shown after the release with the state error", async () => {
    await commandRig();
    rig.bridge.on("capture_selection", () => {
      throw "clipboard open: busy";
    });
    rig.hotkey("pressed", "command-combo");
    await settle(500);
    expect(useAppStore.getState().pipelineState).toBe("recording");
    rig.hotkey("released", "command-combo");
    await settle(100);
    expect(useAppStore.getState().pipelineError).toBe("clipboard open: busy");
    await settle(1500);
    expect(rig.states).toEqual(["recording", "transcribing", "error", "idle"]);
    expect(vi.mocked(countError)).toHaveBeenCalledWith("clipboard open: busy");
  });

  it("a release before the recorder answered is processed once the recording has started", async () => {
    await commandRig({ holdStart: true });
    rig.hotkey("pressed", "command-combo");
    await settle();
    rig.hotkey("released", "command-combo");
    await settle(300);
    expect(rig.states).toEqual(["recording"]);
    rig.releaseStart();
    await settle(100);
    expect(rig.states).toEqual(["recording", "transcribing", "pasting", "idle"]);
    expect(command).toHaveBeenCalledTimes(1);
    expect(rig.bridge.callsOf("stop_recording")).toHaveLength(1);
  });

  it("an empty answer pastes nothing and reports pasted false", async () => {
    command.mockResolvedValue({ ...answer, text: "  " });
    await commandRig();
    await pressAndRelease();
    expect(rig.states).toEqual(["recording", "transcribing", "idle"]);
    expect(rig.bridge.callsOf("paste_text")).toEqual([]);
    expect(vi.mocked(trackEvent).mock.calls[0]![1]).toMatchObject({ pasted: false });
  });

  it("Esc while recording: cancel tone, idle, nothing sent", async () => {
    await commandRig();
    rig.hotkey("pressed", "command-combo");
    await settle(500);
    rig.esc();
    await settle(100);
    rig.hotkey("released", "command-combo");
    await settle(1000);
    expect(rig.states).toEqual(["recording", "idle"]);
    expect(vi.mocked(playCancelTone)).toHaveBeenCalledTimes(1);
    expect(command).not.toHaveBeenCalled();
  });

  it.each([
    ["a request failure shows the error for 1.5 s", "/api/command: 500 boom", "error"],
    ["a stale stop returns to idle without a banner", "not recording", "idle"],
  ])("%s", async (_n, message, shown) => {
    await commandRig();
    if (message === "not recording") {
      rig.bridge.on("stop_recording", () => {
        throw message;
      });
    } else command.mockRejectedValue(message);
    await pressAndRelease();
    expect(rig.states.slice(0, 3)).toEqual(["recording", "transcribing", shown]);
    expect(useAppStore.getState().pipelineError).toBe(shown === "error" ? message : null);
    expect(useAppStore.getState().pipelineState).toBe("idle");
  });

  it("does nothing while switched off, for other triggers or during a hot-key capture", async () => {
    await commandRig({ settings: { commandHotkeyMode: "off" } });
    await pressAndRelease();
    useAppStore.setState({ commandHotkeyMode: "command-fn-ctrl", hotkeyCaptureActive: true });
    await settle();
    rig.hotkey("pressed", "command-fn-ctrl");
    await settle();
    useAppStore.setState({ hotkeyCaptureActive: false });
    await pressAndRelease();
    expect(rig.states).toEqual([]);
    expect(rig.bridge.callsOf("capture_selection")).toEqual([]);
  });

  it("a press during a dictation stops it silently and proceeds", async () => {
    rig = await startRig(
      () => {
        useDictationPipeline();
        useCommandPipeline();
      },
      { settings: commandMode },
    );
    rig.hotkey("pressed", "combo");
    await settle(500);
    rig.hotkey("pressed", "command-combo");
    await settle(500);
    rig.hotkey("released", "combo");
    await settle(1000);
    rig.hotkey("released", "command-combo");
    await settle(3000);
    expect(rig.states).toEqual([
      "recording",
      "idle",
      "recording",
      "transcribing",
      "pasting",
      "idle",
    ]);
    expect(vi.mocked(playCancelTone)).not.toHaveBeenCalled();
    expect(vi.mocked(dictateWithRetry)).not.toHaveBeenCalled();
    expect(command).toHaveBeenCalledTimes(1);
    expect(rig.bridge.callsOf("paste_text")).toHaveLength(1);
  });
});
