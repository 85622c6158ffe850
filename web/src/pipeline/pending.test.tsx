import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("@/api", () => import("./test-mocks").then((m) => m.apiModule()));
vi.mock("@/db", () => import("./test-mocks").then((m) => m.dbModule()));

import { api } from "@/api";
import { db } from "@/db";
import { historyQueryKey } from "@/db/queries";
import { removeBridge } from "@/test/fake-bridge";
import { transcriptDate, transcriptTime } from "@/transcripts";
import {
  pendingDictationSlot,
  resendPendingDictation,
  resetPendingForTests,
  savePendingDictation,
  usePendingResend,
} from "./pending";
import { recording, settle, startRig, textEdit } from "./test-rig";

const dictate = vi.mocked(api.dictate);
const health = vi.mocked(api.health);
const addHistory = vi.mocked(db.addHistoryEntry);

const answer = {
  raw: "привет",
  text: "Привет.",
  language: "",
  stt_ms: 300,
  polished: true,
  total_ms: 450,
  roundtrip_ms: 470,
};
const request = { pcmBase64: "AAABAA==", language: "ru", polish: true, prompt: "Talvo" };
const failedAt = new Date(2026, 11, 16, 9, 30, 5).getTime();

let rig: Awaited<ReturnType<typeof startRig>> | undefined;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(failedAt);
  resetPendingForTests();
  dictate.mockReset().mockResolvedValue(answer);
  health.mockReset().mockResolvedValue({ status: "ok" });
  addHistory.mockReset().mockResolvedValue(undefined);
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  rig?.dispose();
  rig = undefined;
  removeBridge();
  vi.useRealTimers();
});

async function keep(durationMs = 1500, app: typeof textEdit | null = textEdit) {
  await savePendingDictation(recording(durationMs), request, app);
}

describe("resend", () => {
  it("an 'online' event resends the kept dictation into the history and the transcript", async () => {
    rig = await startRig(usePendingResend);
    await keep();
    vi.setSystemTime(failedAt + 60_000);
    window.dispatchEvent(new Event("online"));
    await settle();

    expect(dictate).toHaveBeenCalledWith(request);
    expect(addHistory).toHaveBeenCalledWith({
      raw: "привет",
      polished: "Привет.",
      language: "ru",
      app_bundle_id: "com.apple.TextEdit",
      app_name: "TextEdit",
      duration_ms: 1500,
      stt_ms: 300,
      llm_ms: null,
      total_ms: 450,
      finalize_ms: null,
      roundtrip_ms: null,
      network_ms: null,
      paste_ms: null,
      e2e_ms: null,
      audio_path: "/data/recordings/1765721234567.wav",
    });
    // Dated at the failure, not at the resend.
    const at = new Date(failedAt);
    expect(rig.bridge.callsOf("append_transcript").map((c) => c.args)).toEqual([
      {
        dateStr: transcriptDate(at),
        timeStr: transcriptTime(at),
        appName: "TextEdit",
        text: "Привет.",
      },
    ]);
    expect(rig.invalidated).toEqual([historyQueryKey]);
    expect(pendingDictationSlot()).toBeNull();
    expect(rig.bridge.callsOf("paste_text")).toEqual([]);

    window.dispatchEvent(new Event("online"));
    await settle();
    expect(dictate).toHaveBeenCalledTimes(1);
  });

  it("a dictation kept while signed out is resent when the signed-in hooks mount again", async () => {
    await keep();
    expect(dictate).not.toHaveBeenCalled();
    rig = await startRig(usePendingResend);
    await settle();
    expect(dictate).toHaveBeenCalledWith(request);
    expect(addHistory).toHaveBeenCalledTimes(1);
    expect(pendingDictationSlot()).toBeNull();
    expect(rig.invalidated).toEqual([historyQueryKey]);
  });

  it("a newer failure replaces the kept one", async () => {
    rig = await startRig(usePendingResend);
    await keep(1500);
    await keep(2500, null);
    expect(await resendPendingDictation()).toBe(true);
    expect(dictate).toHaveBeenCalledTimes(1);
    expect(addHistory.mock.calls[0]![0]).toMatchObject({
      duration_ms: 2500,
      app_bundle_id: null,
      app_name: null,
    });
  });

  it("a failing resend keeps the dictation for the next trigger, without limit", async () => {
    rig = await startRig(usePendingResend);
    await keep();
    dictate
      .mockRejectedValueOnce("error sending request")
      .mockRejectedValueOnce("tcp connect error");
    expect(await resendPendingDictation()).toBe(false);
    addHistory.mockRejectedValueOnce("database is locked");
    expect(await resendPendingDictation()).toBe(false);
    expect(await resendPendingDictation()).toBe(false);
    expect(pendingDictationSlot()).not.toBeNull();
    expect(console.warn).toHaveBeenCalledWith(
      "pending dictation resend failed:",
      "tcp connect error",
    );
    expect(console.warn).toHaveBeenCalledWith(
      "pending dictation resend failed:",
      "database is locked",
    );
    expect(await resendPendingDictation()).toBe(true);
    expect(dictate).toHaveBeenCalledTimes(4);
  });

  it("two triggers at once send once; a dictation kept during the resend stays", async () => {
    rig = await startRig(usePendingResend);
    await keep(1500);
    let answerNow!: (v: typeof answer) => void;
    dictate.mockImplementationOnce(() => new Promise((r) => (answerNow = r)));
    const first = resendPendingDictation();
    expect(await resendPendingDictation()).toBe(false);
    await keep(2500);
    answerNow(answer);
    expect(await first).toBe(true);
    expect(pendingDictationSlot()).toMatchObject({ durationMs: 2500 });
    expect(dictate).toHaveBeenCalledTimes(1);
  });

  it("without a saved WAV file the dictation is kept and its row has no audio path", async () => {
    rig = await startRig(usePendingResend);
    rig.bridge.on("save_recording_wav", () => {
      throw "create dir /data/recordings: Permission denied";
    });
    await keep();
    expect(console.warn).toHaveBeenCalledWith(
      "save_recording_wav failed:",
      "create dir /data/recordings: Permission denied",
    );
    expect(pendingDictationSlot()).toMatchObject({ audioPath: null });
    await resendPendingDictation();
    expect(addHistory.mock.calls[0]![0].audio_path).toBeNull();
  });

  it.each([
    ["raw text", "мм", [{ text: "мм" }]],
    ["nothing", "", []],
  ])("an empty answer still writes the row; the transcript gets %s", async (_n, raw, lines) => {
    rig = await startRig(usePendingResend);
    await keep();
    dictate.mockResolvedValue({ ...answer, raw, text: " " });
    expect(await resendPendingDictation()).toBe(true);
    expect(addHistory).toHaveBeenCalledTimes(1);
    await settle();
    expect(rig.bridge.callsOf("append_transcript").map((c) => ({ text: c.args.text }))).toEqual(
      lines,
    );
  });
});

describe("health watch", () => {
  it("a recovery after a failure resends once; a check that never failed sends nothing", async () => {
    rig = await startRig(usePendingResend);
    await keep();
    await settle(30_100);
    expect(dictate).not.toHaveBeenCalled();

    health.mockRejectedValueOnce("/healthz: 503 Service Unavailable");
    await settle(30_100);
    expect(dictate).not.toHaveBeenCalled();
    await settle(30_100);
    expect(dictate).toHaveBeenCalledTimes(1);
    expect(health.mock.calls.length).toBeGreaterThanOrEqual(3);
  });
});
