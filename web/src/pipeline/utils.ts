// Functions and single slots shared by the dictation and Command Mode pipelines and the
// copy-last handler of the main window.
import { emitOverlayToast, emitPasteHint } from "@/overlay/events";
import {
  failureText,
  invoke,
  isInShell,
  typedTextApps,
  type FrontmostApp,
  type PasteOutcome,
} from "@/shell";
import { useAppStore } from "@/store/app-store";

/**
 * Identifiers (lower case) of the applications whose text is typed as Unicode key events, not
 * pasted: terminals and password managers. The native side owns the list (platform/known_apps.h).
 */
export const unicodePasteApps: readonly string[] = typedTextApps;

export const pasteHintMs = 2500;
export const overlayToastMs = 2000;
/** The longest dictionary prompt, in characters. */
export const promptBudgetChars = 800;

export type PasteMode = "unicode" | "clipboard";

export interface DictionaryRow {
  term: string;
  replaces: string | null;
}

export interface DictionaryPrompt {
  /** The most used terms that fit the budget, the most used last, joined by blanks. */
  prompt: string;
  /** Compact JSON array of every row. */
  json: string;
  /** Every term, in row order. */
  terms: string[];
}

export async function getFrontmostApp(): Promise<FrontmostApp | null> {
  if (!isInShell()) return { bundle_id: "com.example.mock", app_name: "Mock App" };
  return (await invoke("frontmost_app")) ?? null;
}

export function pasteModeFor(bundleId: string | null): PasteMode {
  return bundleId !== null && unicodePasteApps.includes(bundleId.toLowerCase())
    ? "unicode"
    : "clipboard";
}

/**
 * Inserts the text through the core. Never fails: when the command fails, the text goes to the
 * clipboard through the page and the outcome says it was not pasted.
 */
export async function pasteText(
  text: string,
  mode: PasteMode,
  bundleId?: string | null,
): Promise<PasteOutcome> {
  try {
    return await invoke("paste_text", {
      text,
      mode,
      frontmostPressed: bundleId ?? null,
    });
  } catch (e) {
    console.warn("paste invoke threw, attempting clipboard fallback:", e);
    try {
      await navigator.clipboard.writeText(text);
    } catch (err) {
      console.warn("clipboard fallback also failed:", err);
    }
    return { pasted: false, fallback_reason: failureText(e) };
  }
}

/**
 * A notice with a single timer: showing it sets the value and restarts the time; when the
 * time ends the value returns to its resting one.
 */
function timedNotice<T>(ms: number, set: (v: T) => void, rest: T) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    show(value: T) {
      set(value);
      cancel();
      timer = setTimeout(() => {
        timer = null;
        set(rest);
      }, ms);
    },
    cancel,
  };
}

const setPasteHint = (v: boolean) => {
  useAppStore.getState().setPasteHintActive(v);
  void emitPasteHint(v);
};
const pasteHint = timedNotice<boolean>(pasteHintMs, setPasteHint, false);

const overlayToast = timedNotice<string | null>(
  overlayToastMs,
  (v) => {
    useAppStore.getState().setOverlayToast(v);
    void emitOverlayToast(v);
  },
  null,
);

/** Shows the "copied" hint for `pasteHintMs`; a newer hint restarts the time. */
export function showPasteHint(): void {
  pasteHint.show(true);
}

export function clearPasteHint(): void {
  pasteHint.cancel();
  if (useAppStore.getState().pasteHintActive) setPasteHint(false);
}

/** Shows a short notice on the overlay for `overlayToastMs`; a newer one restarts the time. */
export function showOverlayToast(text: string): void {
  overlayToast.show(text);
}

// "replaces" is left out when null; JSON.stringify escapes only quotes, backslashes and
// control characters and writes every other character as it is.
const compactRow = (r: DictionaryRow) =>
  r.replaces === null ? { term: r.term } : { term: r.term, replaces: r.replaces };

/** Rows as `db.listDictionary` gives them: most used first. */
export function buildDictionaryPrompt(rows: readonly DictionaryRow[]): DictionaryPrompt {
  if (rows.length === 0) return { prompt: "", json: "", terms: [] };
  const taken: string[] = [];
  let length = 0;
  for (const { term } of rows) {
    const next = taken.length === 0 ? term.length : length + 1 + term.length;
    if (next > promptBudgetChars) break;
    taken.push(term);
    length = next;
  }
  return {
    prompt: taken.reverse().join(" "),
    json: JSON.stringify(rows.map(compactRow)),
    terms: rows.map((r) => r.term),
  };
}

const escapePattern = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
// Word characters: letters of every script, digits and "_".
const wordChar = "[\\p{L}\\p{Nd}_]";
const startsWithWordChar = new RegExp(`^${wordChar}`, "u");
const endsWithWordChar = new RegExp(`${wordChar}$`, "u");

/** The terms, in list order, that occur in the text as whole words, ignoring case. */
export function matchedTerms(text: string, terms: readonly string[]): string[] {
  if (text === "" || terms.length === 0) return [];
  return terms.filter((term) => {
    if (term === "") return false;
    const t = escapePattern(term);
    // A boundary at each end: a word character on exactly one side (the text's edge counts
    // as a non-word character).
    const start = startsWithWordChar.test(term) ? `(?<!${wordChar})` : `(?<=${wordChar})`;
    const end = endsWithWordChar.test(term) ? `(?!${wordChar})` : `(?=${wordChar})`;
    return new RegExp(`${start}${t}${end}`, "iu").test(text);
  });
}
