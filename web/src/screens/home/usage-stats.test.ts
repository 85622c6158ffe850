import { describe, expect, it } from "vitest";
import {
  computeUsageStats,
  countWords,
  daysInRowLabel,
  formatCount,
  summarizeUsage,
} from "./usage-stats";

const now = new Date(2026, 4, 14, 12, 0, 0);
const daysAgo = (d: number, hour = 10) =>
  Math.floor(new Date(2026, 4, 14 - d, hour, 0, 0).getTime() / 1000);
const row = (text: string, created_at: number, duration_ms: number | null = null, raw = "") => ({
  raw,
  polished: text,
  created_at,
  duration_ms,
});
const words = (n: number) => Array.from({ length: n }, (_, i) => `w${i}`).join(" ");

describe("formatCount", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1\u00a0000"],
    [9999, "9\u00a0999"],
    [10000, "10.0k"],
    [12345, "12.3k"],
    [99950, "100.0k"],
    [100000, "100k"],
    [100500, "101k"],
    [1234567, "1235k"],
  ])("%d → %s", (n, text) => expect(formatCount(n)).toBe(text));
});

describe("daysInRowLabel", () => {
  it.each([
    ["день подряд", [1, 21, 101]],
    ["дня подряд", [2, 3, 4, 22, 104]],
    ["дней подряд", [0, 5, 11, 12, 14, 111, 112]],
  ])("%s", (label, days) => {
    for (const d of days) expect(daysInRowLabel(d), String(d)).toBe(label);
  });
});

describe("countWords", () => {
  it.each([
    ["", 0],
    [" \n\t ", 0],
    ["one", 1],
    ["  two\n words ", 2],
    ["joined,by.punctuation", 1],
  ])("%j → %d", (text, n) => expect(countWords(text)).toBe(n));
});

describe("computeUsageStats", () => {
  it("streaks count back from today and stop at a gap", () => {
    expect(
      computeUsageStats([row("a", daysAgo(0)), row("b", daysAgo(1)), row("c", daysAgo(3))], now)
        .streakDays,
    ).toBe(2);
    expect(computeUsageStats([row("b", daysAgo(1)), row("c", daysAgo(2))], now).streakDays).toBe(0);
    // Late last night and early this morning are two calendar days.
    expect(
      computeUsageStats([row("x", daysAgo(0, 0)), row("y", daysAgo(1, 23))], now).streakDays,
    ).toBe(2);
  });

  it("rates only dictations over 500 ms with words, and counts today's words", () => {
    const stats = computeUsageStats(
      [
        row(words(30), daysAgo(0), 15000), // 120 words per minute
        row(words(10), daysAgo(0), 400),
        row(words(10), daysAgo(1), null),
        row("", daysAgo(1), 9000),
        row(words(5), daysAgo(2), 5000), // 60
        row("", daysAgo(2), null, "raw text here"),
      ],
      now,
    );
    expect(stats).toEqual({
      totalWords: 30 + 10 + 10 + 5 + 3,
      todayWords: 40,
      totalDictations: 6,
      wordsPerMinute: 90,
      streakDays: 3,
    });
    expect(computeUsageStats([row("a", daysAgo(0), 400)], now).wordsPerMinute).toBeNull();
    expect(computeUsageStats([], now)).toEqual({
      totalWords: 0,
      todayWords: 0,
      totalDictations: 0,
      wordsPerMinute: null,
      streakDays: 0,
    });
  });

  it("summarizeUsage takes the polished text, else the raw one", () => {
    expect(summarizeUsage([row("a b", 0), row("", 0, null, "c d e")])).toEqual({
      words: 5,
      dictations: 2,
    });
  });
});
