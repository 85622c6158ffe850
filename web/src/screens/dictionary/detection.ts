import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { api, type DictionarySuggestion } from "@/api";
import { db, type HistoryEntry } from "@/db";

export const trigramSize = 3;
export const minTrigramOverlap = 1;
export const crossScriptBonus = 1000;
export const maxRankedHistory = 50;
export const detectHistoryRows = 200;
export const detectStaleMs = 300_000;
/** Suggestions at or above this confidence start picked. */
export const preselectConfidence = 0.7;

export const dictionaryDetectQueryKey = (term: string) =>
  ["dictionary-detect", term.trim().toLowerCase()] as const;

// prettier-ignore
export const transliterationTable: Record<string, string> = {
  а: "a", б: "b", в: "v", г: "g", д: "d", е: "e", ё: "e", ж: "zh", з: "z", и: "i", й: "y",
  к: "k", л: "l", м: "m", н: "n", о: "o", п: "p", р: "r", с: "s", т: "t", у: "u", ф: "f",
  х: "kh", ц: "ts", ч: "ch", ш: "sh", щ: "shch", ъ: "", ы: "y", ь: "", э: "e", ю: "yu", я: "ya",
};

/** Lower-cases the text and writes its Cyrillic letters in Latin ones. */
export function transliterate(text: string): string {
  return Array.from(text.toLowerCase(), (c) => transliterationTable[c] ?? c).join("");
}

/** Every run of three consecutive characters of the lower-cased text. */
export function trigrams(text: string): Set<string> {
  const chars = Array.from(text.toLowerCase());
  const out = new Set<string>();
  for (let i = 0; i + trigramSize <= chars.length; i++) {
    out.add(chars.slice(i, i + trigramSize).join(""));
  }
  return out;
}

/** How many members of the smaller set the other holds. */
export function trigramOverlap(a: Set<string>, b: Set<string>): number {
  const [small, large] = a.size <= b.size ? [a, b] : [b, a];
  let n = 0;
  for (const t of small) if (large.has(t)) n += 1;
  return n;
}

export type Script = "latin" | "cyrillic" | "other";

export function detectScript(text: string): Script {
  let latin = 0;
  let cyrillic = 0;
  for (const c of text) {
    if (/[A-Za-z]/.test(c)) latin += 1;
    else if (/[\u0410-\u044f\u0401\u0451]/.test(c)) cyrillic += 1;
  }
  if (latin === 0 && cyrillic === 0) return "other";
  return latin >= cyrillic ? "latin" : "cyrillic";
}

/**
 * The history rows most likely to hold misrecognitions of the term: rows in the other script
 * first (compared transliterated), then rows sharing trigrams with it; at most 50.
 */
export function rankHistoryForTerm<T extends Pick<HistoryEntry, "raw">>(
  term: string,
  rows: readonly T[],
): T[] {
  const termGrams = trigrams(term);
  if (termGrams.size === 0) return rows.slice(0, maxRankedHistory);
  const termScript = detectScript(term);
  const termTranslit = trigrams(transliterate(term));
  const scored: { row: T; score: number }[] = [];
  for (const row of rows) {
    const rowScript = detectScript(row.raw);
    if (termScript !== "other" && rowScript !== "other" && termScript !== rowScript) {
      const overlap = trigramOverlap(termTranslit, trigrams(transliterate(row.raw)));
      scored.push({ row, score: crossScriptBonus + overlap });
    } else {
      const overlap = trigramOverlap(termGrams, trigrams(row.raw));
      if (overlap >= minTrigramOverlap) scored.push({ row, score: overlap });
    }
  }
  // Array sort is stable: equal scores keep their order, newest first.
  scored.sort((a, b) => b.score - a.score);
  return scored.slice(0, maxRankedHistory).map((s) => s.row);
}

/** Both lists, one after the other, keeping the first suggestion of each lower-cased candidate. */
export function mergeSuggestions(
  first: readonly DictionarySuggestion[],
  second: readonly DictionarySuggestion[],
): DictionarySuggestion[] {
  const seen = new Set<string>();
  return [...first, ...second].filter((s) => {
    const k = s.candidate.toLowerCase();
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
}

/** The typed misrecognitions and the picked ones, trimmed, without empties or repeats. */
export function mergeReplaces(typed: string, picked: readonly string[]): string {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const part of [...typed.split(","), ...picked]) {
    const t = part.trim();
    if (t === "" || seen.has(t.toLowerCase())) continue;
    seen.add(t.toLowerCase());
    out.push(t);
  }
  return out.join(", ");
}

/**
 * Likely misrecognitions of a new term: the server's suggestions from the history rows that
 * resemble it, then its predictions. Fails only when both requests fail.
 */
export async function detectMisspellings(term: string): Promise<DictionarySuggestion[]> {
  const t = term.trim();
  let fromHistory: DictionarySuggestion[] = [];
  let historyError: unknown = null;
  let historyFailed = false;
  try {
    const ranked = rankHistoryForTerm(t, await db.listHistory({ limit: detectHistoryRows }));
    const answer = await api.suggestDictionary({
      term: t,
      existingReplaces: [],
      history: ranked.map((r) => ({ raw: r.raw, language: r.language })),
    });
    fromHistory = answer.suggestions;
  } catch (e) {
    historyFailed = true;
    historyError = e;
  }
  let predicted: DictionarySuggestion[] = [];
  let predictFailed = false;
  try {
    const answer = await api.predictDictionary({
      term: t,
      existingReplaces: fromHistory.map((s) => s.candidate),
    });
    predicted = answer.suggestions;
  } catch {
    predictFailed = true;
  }
  if (historyFailed && predictFailed) throw historyError;
  return mergeSuggestions(fromHistory, predicted);
}

/**
 * Detection for the term being typed: nothing runs until `detect`; a change of the trimmed
 * term drops the request. Results stay fresh for 5 minutes per lower-cased term.
 */
export function useMisspellingDetection(term: string) {
  const trimmed = term.trim();
  const [requested, setRequested] = useState(false);
  const [requestedFor, setRequestedFor] = useState(trimmed);
  if (requestedFor !== trimmed) {
    setRequestedFor(trimmed);
    setRequested(false);
  }
  const active = requested && requestedFor === trimmed;
  const query = useQuery({
    queryKey: dictionaryDetectQueryKey(trimmed),
    queryFn: () => detectMisspellings(trimmed),
    enabled: active && trimmed !== "",
    staleTime: detectStaleMs,
    gcTime: 30 * 60_000,
  });
  return {
    suggestions: active ? query.data : undefined,
    loading: active && query.isFetching,
    isError: active && query.isError && !query.isFetching,
    error: active ? query.error : null,
    detect: () => setRequested(true),
    reset: () => setRequested(false),
  };
}
