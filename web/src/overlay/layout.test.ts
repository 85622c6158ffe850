import { describe, expect, it } from "vitest";
import type { Monitor } from "@/shell";
import {
  clampRange,
  clampToMonitor,
  languageBadge,
  monitorContaining,
  monitorLogicalRect,
  overlaySize,
} from "./layout";
import { barHeight, lastLevels, nextBars, peakLevel, shapeLevel, waveBarCount } from "./wave";

describe("overlaySize", () => {
  const none = { latched: false, pasteHint: false, toast: null };
  it.each([
    ["idle", none, 44],
    ["recording", none, 116],
    ["recording", { ...none, latched: true }, 150],
    ["transcribing", { ...none, latched: true }, 44],
    ["idle", { ...none, toast: "Скопировано" }, 155],
    ["pasting", { ...none, pasteHint: true }, 150],
    ["pasting", { ...none, pasteHint: true, pasteChord: "⌘V" }, 150],
    // "Copied · Ctrl+V": four characters more than with "⌘V".
    ["pasting", { ...none, pasteHint: true, pasteChord: "Ctrl+V" }, 180],
    ["idle", { ...none, toast: "" }, 72],
    ["idle", { ...none, toast: "abc" }, 95], // 94.5 rounded up
  ] as const)("%s with %o is %i wide", (state, parts, width) => {
    expect(overlaySize(state, parts)).toEqual({ width, height: 56 });
  });
});

describe("languageBadge", () => {
  it.each([
    ["auto", "AUTO"],
    ["", "AUTO"],
    [undefined, "AUTO"],
    ["en", "EN"],
    ["pt_BR", "PT"],
    ["zh-Hans", "ZH"],
    ["rus", "RU"],
    ["-en", "RU"],
  ])("%j -> %s", (language, badge) => {
    expect(languageBadge(language)).toBe(badge);
  });
});

const monitor = (
  x: number,
  y: number,
  width: number,
  height: number,
  scaleFactor = 1,
): Monitor => ({
  name: null,
  position: { x, y },
  size: { width, height },
  scaleFactor,
});

describe("placement arithmetic", () => {
  const retina = monitor(0, 0, 2880, 1800, 2);
  const side = monitor(1440, 0, 1920, 1080, 1);

  it("takes each monitor's own scale and excludes the right edge", () => {
    expect(monitorLogicalRect(retina)).toEqual({ x: 0, y: 0, width: 1440, height: 900 });
    expect(monitorLogicalRect(monitor(100, 0, 200, 100, 0))).toEqual({
      x: 100,
      y: 0,
      width: 200,
      height: 100,
    });
    expect(monitorContaining({ x: 1439, y: 10 }, [retina, side])).toBe(retina);
    expect(monitorContaining({ x: 1440, y: 10 }, [retina, side])).toBe(side);
    expect(monitorContaining({ x: 5000, y: 10 }, [retina, side])).toBeNull();
  });

  it.each([
    [
      { x: 5, y: 500 },
      { x: 8, y: 500 },
    ],
    [
      { x: 2000, y: -40 },
      { x: 1440 - 116 - 8, y: 8 },
    ],
    [
      { x: 600.4, y: 836.6 },
      { x: 600, y: 836 },
    ],
  ])("clamps %o inside the monitor to %o", (point, expected) => {
    expect(
      clampToMonitor(point, monitorLogicalRect(retina), { width: 116, height: 56 }, 8),
    ).toEqual(expected);
  });

  it("a range that is empty gives its low bound", () => {
    expect(clampRange(50, 8, 100 - 150 - 8)).toBe(8);
    expect(
      clampToMonitor(
        { x: 40, y: 40 },
        { x: 0, y: 0, width: 100, height: 100 },
        { width: 150, height: 56 },
        8,
      ),
    ).toEqual({ x: 8, y: 36 });
  });
});

describe("waveform", () => {
  it("places the last levels right-aligned and takes the mean of the largest three as the peak", () => {
    expect(lastLevels([0.1, 0.2], 4)).toEqual([0, 0, 0.1, 0.2]);
    expect(lastLevels([1, 2, 3, 4, 5], 3)).toEqual([3, 4, 5]);
    expect(peakLevel([])).toBe(0);
    expect(peakLevel([0.2, 0.4])).toBeCloseTo(0.3);
    expect(peakLevel([0.1, 0.5, 0.3, 0.4, 0.05])).toBeCloseTo(0.4);
  });

  it.each([
    [0, 0.5, 0],
    [0.3, 0.004, 0],
    [0.5, 0.5, 1],
    [0.06, 0.5, 0],
    [0.28, 0.5, 0.5 ** 0.72],
  ])("shapeLevel(%f, %f) = %f", (level, peak, expected) => {
    expect(shapeLevel(level, peak)).toBeCloseTo(expected, 6);
  });

  it.each([
    [-1, 3],
    [0, 3],
    [0.5, 9],
    [1, 14],
    [2, 14],
  ])("barHeight(%f) = %i px", (v, h) => {
    expect(barHeight(v)).toBe(h);
  });

  it("bars rise fast towards a loud level, fall slowly, and settle at 0 in silence", () => {
    const zero = Array<number>(waveBarCount).fill(0);
    const levels = [0.02, 0.3, 0.6];
    const first = nextBars(zero, levels);
    expect(first.slice(0, 7)).toEqual([0, 0, 0, 0, 0, 0, 0]);
    expect(first[9]).toBeCloseTo(0.34 * shapeLevel(0.6, peakLevel(levels)), 6);
    expect(first[8]).toBeGreaterThan(0);
    expect(first[7]).toBe(0); // 0.02 is below the floor of 12 % of the peak

    let bars = first;
    for (let i = 0; i < 20; i++) bars = nextBars(bars, levels);
    expect(bars[9]).toBeCloseTo(1, 2);

    const fallen = nextBars(bars, []);
    expect(fallen[9]).toBeCloseTo(bars[9] * 0.88, 6);
    let silent = fallen;
    for (let i = 0; i < 80; i++) silent = nextBars(silent, []);
    expect(silent).toEqual(zero);
  });
});
