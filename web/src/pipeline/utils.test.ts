import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAppStore } from "@/store/app-store";
import { FakeBridge, removeBridge } from "@/test/fake-bridge";

const overlay = vi.hoisted(() => ({ emitPasteHint: vi.fn(), emitOverlayToast: vi.fn() }));
vi.mock("@/overlay/events", () => overlay);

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
import { isStaleStop, registerPreempt, runPreempt, startRecording } from "./recording-session";

beforeEach(() => {
  useAppStore.getState().reset();
  overlay.emitPasteHint.mockReset();
  overlay.emitOverlayToast.mockReset();
});
afterEach(() => {
  vi.useRealTimers();
  removeBridge();
});

describe("pasteModeFor", () => {
  it.each([
    ["com.apple.Terminal", "unicode"],
    ["COM.GOOGLECODE.ITERM2", "unicode"],
    ["wt", "unicode"],
    ["org.gnome.Terminal", "unicode"],
    ["XTerm", "unicode"],
    // The Linux terminals as their window class or application id names them.
    ["Lxterminal", "unicode"],
    ["UXTerm", "unicode"],
    ["org.gnome.Console", "unicode"],
    ["kgx", "unicode"],
    ["com.gexperts.Tilix", "unicode"],
    ["Terminator", "unicode"],
    ["org.wezfurlong.wezterm", "unicode"],
    ["URxvt", "unicode"],
    ["st-256color", "unicode"],
    ["Mate-terminal", "unicode"],
    ["qterminal", "unicode"],
    ["foot", "unicode"],
    ["1Password", "unicode"],
    ["com.apple.TextEdit", "clipboard"],
    ["org.gnome.TextEditor", "clipboard"],
    [null, "clipboard"],
  ])("%s → %s", (id, mode) => expect(pasteModeFor(id)).toBe(mode));
});

describe("native calls", () => {
  it("restarts a recorder left running: one stop, one more start", async () => {
    let starts = 0;
    const bridge = new FakeBridge()
      .on("start_recording", () => {
        if (++starts === 1) throw "already recording";
        return null;
      })
      .on("stop_recording", () => {
        throw "not recording";
      })
      .install();
    await startRecording();
    expect(bridge.calls.map((c) => c.cmd)).toEqual([
      "start_recording",
      "stop_recording",
      "start_recording",
    ]);
  });

  it.each([
    ["a second failure after the recovery", ["Already recording", "no input device"], 3],
    ["any other failure at once", ["no input device"], 1],
  ])("passes on %s", async (_n, failures, calls) => {
    const queue = [...failures];
    const bridge = new FakeBridge()
      .on("start_recording", () => {
        throw queue.shift();
      })
      .install();
    await expect(startRecording()).rejects.toBe("no input device");
    expect(bridge.calls).toHaveLength(calls);
  });

  it("asks the frontmost application, or answers the mock one outside the shell", async () => {
    expect(await getFrontmostApp()).toEqual({
      bundle_id: "com.example.mock",
      app_name: "Mock App",
    });
    new FakeBridge().on("frontmost_app", () => null).install();
    expect(await getFrontmostApp()).toBeNull();
  });

  it("pastes through the core with the pressed application", async () => {
    const bridge = new FakeBridge()
      .on("paste_text", () => ({ pasted: true, fallback_reason: null }))
      .install();
    expect(await pasteText("hi ", "clipboard", "com.a")).toEqual({
      pasted: true,
      fallback_reason: null,
    });
    await pasteText("x", "unicode");
    expect(bridge.callsOf("paste_text").map((c) => c.args)).toEqual([
      { text: "hi ", mode: "clipboard", frontmostPressed: "com.a" },
      { text: "x", mode: "unicode", frontmostPressed: null },
    ]);
  });

  it("falls back to the page's clipboard when the command fails", async () => {
    new FakeBridge()
      .on("paste_text", () => {
        throw "paste join: gone";
      })
      .install();
    const writeText = vi
      .fn()
      .mockRejectedValueOnce(new Error("denied"))
      .mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await pasteText("a", "clipboard")).toEqual({
      pasted: false,
      fallback_reason: "paste join: gone",
    });
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      "paste invoke threw, attempting clipboard fallback:",
      "clipboard fallback also failed:",
    ]);
    expect(await pasteText("b", "clipboard")).toMatchObject({ pasted: false });
    expect(writeText).toHaveBeenLastCalledWith("b");
  });
});

describe("hint and toast timers", () => {
  it("a second toast 1 s after the first shows for its full 2000 ms", () => {
    vi.useFakeTimers();
    showOverlayToast("one");
    vi.advanceTimersByTime(1000);
    showOverlayToast("two");
    vi.advanceTimersByTime(1999);
    expect(useAppStore.getState().overlayToast).toBe("two");
    vi.advanceTimersByTime(1);
    expect(useAppStore.getState().overlayToast).toBeNull();
    expect(overlay.emitOverlayToast.mock.calls).toEqual([["one"], ["two"], [null]]);
  });

  it("a paste hint within 2500 ms restarts the time; clearing ends it at once", () => {
    vi.useFakeTimers();
    showPasteHint();
    vi.advanceTimersByTime(2000);
    showPasteHint();
    vi.advanceTimersByTime(2499);
    expect(useAppStore.getState().pasteHintActive).toBe(true);
    vi.advanceTimersByTime(1);
    expect(overlay.emitPasteHint.mock.calls).toEqual([[true], [true], [false]]);

    showPasteHint();
    clearPasteHint();
    clearPasteHint();
    vi.advanceTimersByTime(3000);
    expect(useAppStore.getState().pasteHintActive).toBe(false);
    expect(overlay.emitPasteHint.mock.calls.slice(3)).toEqual([[true], [false]]);
  });
});

describe("buildDictionaryPrompt", () => {
  const rows = (n: number) =>
    Array.from({ length: n }, (_, i) => ({
      term: `t${String(i).padStart(4, "0")}`,
      replaces: null,
    }));

  it("fits the 133 most used of 300 five-letter terms, the most used last", () => {
    const p = buildDictionaryPrompt(rows(300));
    const words = p.prompt.split(" ");
    expect(p.prompt).toHaveLength(797);
    expect(words).toHaveLength(133);
    expect(words[0]).toBe("t0132");
    expect(words.at(-1)).toBe("t0000");
    expect(JSON.parse(p.json)).toHaveLength(300);
    expect(p.terms).toHaveLength(300);
  });

  it("stops at a first term over the budget but lists every row", () => {
    const p = buildDictionaryPrompt([
      { term: "x".repeat(801), replaces: null },
      { term: "short", replaces: "шорт" },
    ]);
    expect(p.prompt).toBe("");
    expect(p.terms).toEqual(["x".repeat(801), "short"]);
    expect(JSON.parse(p.json)).toHaveLength(2);
  });

  it("writes compact JSON with letters as they are and replaces only when set", () => {
    const p = buildDictionaryPrompt([
      { term: 'Тал"во', replaces: "talvo,\\x" },
      { term: "Norik", replaces: null },
    ]);
    expect(p.json).toBe('[{"term":"Тал\\"во","replaces":"talvo,\\\\x"},{"term":"Norik"}]');
    expect(p.prompt).toBe('Norik Тал"во');
    expect(buildDictionaryPrompt([])).toEqual({ prompt: "", json: "", terms: [] });
  });
});

describe("matchedTerms", () => {
  it.each([
    ["Cyrillic between blanks", "скажи привет талво сейчас", ["Талво"], ["Талво"]],
    ["Cyrillic inside a longer word", "талвобот работает", ["талво"], []],
    ["a dot compared literally", "a node.js app", ["node.js", "nodexjs"], ["node.js"]],
    ["a dot does not match any character", "nodexjs", ["node.js"], []],
    ["pattern characters", "use c++ or (a|b) here", ["here|x", "c+", "a|b"], ["a|b"]],
    ["digits and _ are word characters", "v2 foo_bar x", ["v", "foo", "foo_bar"], ["foo_bar"]],
    ["at the text's edges", "Talvo", ["talvo"], ["talvo"]],
    ["list order, not text order", "b a", ["a", "b"], ["a", "b"]],
    ["an empty text", "", ["a"], []],
  ])("%s", (_n, text, terms, expected) => {
    expect(matchedTerms(text, terms)).toEqual(expected);
  });
});

describe("stale stop and pre-empt slot", () => {
  it.each([
    ["Not recording", true],
    [new Error("stop: not recording"), true],
    ["already recording", false],
  ])("isStaleStop(%s) = %s", (e, v) => expect(isStaleStop(e)).toBe(v));

  it("holds one handler; an old remover leaves a newer handler in place", async () => {
    await runPreempt();
    const first = vi.fn();
    const second = vi.fn(async () => {});
    const removeFirst = registerPreempt(first);
    const removeSecond = registerPreempt(second);
    removeFirst();
    await runPreempt();
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    removeSecond();
    await runPreempt();
    expect(second).toHaveBeenCalledTimes(1);
  });
});
