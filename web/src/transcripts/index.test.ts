import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, removeBridge } from "@/test/fake-bridge";
import {
  appendTranscript,
  openTranscriptsFolder,
  readRecentTranscripts,
  transcriptDate,
  transcriptTime,
} from "./index";

afterEach(removeBridge);

// 2026-03-04 05:06:07.890 local time.
const moment = new Date(2026, 2, 4, 5, 6, 7, 890).getTime() / 1000;

describe("transcriptDate / transcriptTime", () => {
  it("zero-pads month, day, hours, minutes and seconds", () => {
    const d = new Date(moment * 1000);
    expect(transcriptDate(d)).toBe("2026-03-04");
    expect(transcriptTime(d)).toBe("05:06:07");
    const late = new Date(2025, 11, 31, 23, 59, 59);
    expect([transcriptDate(late), transcriptTime(late)]).toEqual(["2025-12-31", "23:59:59"]);
  });
});

describe("appendTranscript", () => {
  it("sends the local date and time, the name and the text trimmed at both ends", async () => {
    const b = new FakeBridge().refuseUnknown().install();
    b.on("append_transcript", () => null);
    await appendTranscript(moment, "Заметки", "  Привет, мир.\n ");
    await appendTranscript(moment, null, "second");
    expect(b.callsOf("append_transcript").map((c) => c.args)).toEqual([
      { dateStr: "2026-03-04", timeStr: "05:06:07", appName: "Заметки", text: "Привет, мир." },
      { dateStr: "2026-03-04", timeStr: "05:06:07", appName: "", text: "second" },
    ]);
  });

  it.each([
    ["empty", ""],
    ["white space", " \t\n"],
    ["null", null],
  ])("skips the command for a %s text", async (_name, text) => {
    const b = new FakeBridge().refuseUnknown().install();
    await appendTranscript(moment, "App", text);
    expect(b.calls).toEqual([]);
  });

  it("a failure is a warning, never a rejection", async () => {
    const b = new FakeBridge().refuseUnknown().install();
    b.on("append_transcript", () => {
      throw "open /x/2026-03-04.md: Permission denied";
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(appendTranscript(moment, "App", "text")).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith(
      "append_transcript failed:",
      "open /x/2026-03-04.md: Permission denied",
    );
  });
});

describe("readRecentTranscripts and openTranscriptsFolder", () => {
  it("reads the 60 newest files by default, or the number given", async () => {
    const b = new FakeBridge().refuseUnknown().install();
    b.on("read_recent_transcripts", () => ["## 10:00:00\nb\n\n", "## 09:00:00\na\n\n"]);
    expect(await readRecentTranscripts()).toEqual(["## 10:00:00\nb\n\n", "## 09:00:00\na\n\n"]);
    await readRecentTranscripts(3);
    expect(b.callsOf("read_recent_transcripts").map((c) => c.args)).toEqual([
      { days: 60 },
      { days: 3 },
    ]);
  });

  it("failures give an empty list or nothing, each with its warning", async () => {
    new FakeBridge().refuseUnknown().install();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await readRecentTranscripts()).toEqual([]);
    await expect(openTranscriptsFolder()).resolves.toBeUndefined();
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      "read_recent_transcripts failed:",
      "open_transcripts_folder failed:",
    ]);
  });
});
