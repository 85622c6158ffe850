import type { HistoryEntry } from "@/db";

type Row = Pick<HistoryEntry, "raw" | "polished" | "created_at" | "duration_ms">;

/** The number of white-space separated parts of the trimmed text; 0 for an empty one. */
export function countWords(text: string): number {
  const t = text.trim();
  return t === "" ? 0 : t.split(/\s+/u).length;
}

const rowWords = (r: Pick<HistoryEntry, "raw" | "polished">) =>
  countWords(r.polished !== "" ? r.polished : r.raw);

/** The local calendar day of a moment in Unix seconds, as "year-month-day" without padding. */
export function localDayKey(unixSeconds: number): string {
  const d = new Date(unixSeconds * 1000);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
}

const dayKeyOf = (d: Date) => `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;

/** Days in a row with dictations, counted back from today; 0 when today has none. */
export function countStreakDays(rows: readonly Row[], now: Date = new Date()): number {
  const days = new Set(rows.map((r) => localDayKey(r.created_at)));
  const day = new Date(now);
  let streak = 0;
  while (days.has(dayKeyOf(day))) {
    streak += 1;
    day.setDate(day.getDate() - 1);
  }
  return streak;
}

export interface UsageStats {
  totalWords: number;
  todayWords: number;
  totalDictations: number;
  /** Average words per minute, or null when no dictation can be rated. */
  wordsPerMinute: number | null;
  streakDays: number;
}

/** Local statistics over the kept history rows. */
export function computeUsageStats(rows: readonly Row[], now: Date = new Date()): UsageStats {
  const today = dayKeyOf(now);
  let totalWords = 0;
  let todayWords = 0;
  const rates: number[] = [];
  for (const r of rows) {
    const words = rowWords(r);
    totalWords += words;
    if (localDayKey(r.created_at) === today) todayWords += words;
    if (r.duration_ms !== null && r.duration_ms > 500 && words > 0) {
      rates.push(words / (r.duration_ms / 60000));
    }
  }
  const wordsPerMinute =
    rates.length === 0 ? null : Math.round(rates.reduce((a, b) => a + b, 0) / rates.length);
  return {
    totalWords,
    todayWords,
    totalDictations: rows.length,
    wordsPerMinute,
    streakDays: countStreakDays(rows, now),
  };
}

/** What the one-time upload sends: the words and the number of dictations of the history. */
export function summarizeUsage(rows: readonly Pick<HistoryEntry, "raw" | "polished">[]) {
  return { words: rows.reduce((sum, r) => sum + rowWords(r), 0), dictations: rows.length };
}

/** A count as the tiles show it: "999", "1 000" (no-break space), "12.3k", "101k". */
export function formatCount(n: number): string {
  if (n < 1000) return String(n);
  if (n < 10000) return `${Math.floor(n / 1000)}\u00a0${String(n % 1000).padStart(3, "0")}`;
  if (n < 100000) return `${(Math.floor((n + 50) / 100) / 10).toFixed(1)}k`;
  return `${Math.floor((n + 500) / 1000)}k`;
}

/** The Russian phrase for a number of days in a row. */
export function daysInRowLabel(days: number): string {
  const last = days % 10;
  const lastTwo = days % 100;
  if (last === 1 && lastTwo !== 11) return "день подряд";
  if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14)) return "дня подряд";
  return "дней подряд";
}
