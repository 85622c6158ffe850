// The day's transcript files, kept by the native core. These bridge functions never fail: a
// transcript problem is logged and must not fail a dictation or a screen.
import { invoke, isInShell } from "@/shell";

/** How many of the newest transcript files the seeding reads back by default. */
export const recentTranscriptFiles = 60;

const pad2 = (n: number) => String(n).padStart(2, "0");

/** The local date of a moment as "YYYY-MM-DD", the name of that day's file. */
export function transcriptDate(d: Date): string {
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

/** The local time of day of a moment as "HH:MM:SS" (24-hour clock). */
export function transcriptTime(d: Date): string {
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

/**
 * Appends one entry to the transcript of the moment's local day. `unixSeconds` may carry
 * fractions; a text that is empty after trimming writes nothing.
 */
export async function appendTranscript(
  unixSeconds: number,
  appName: string | null,
  text: string | null,
): Promise<void> {
  if (!isInShell()) return;
  const trimmed = (text ?? "").trim();
  if (trimmed === "") return;
  const at = new Date(unixSeconds * 1000);
  try {
    await invoke("append_transcript", {
      dateStr: transcriptDate(at),
      timeStr: transcriptTime(at),
      appName: appName ?? "",
      text: trimmed,
    });
  } catch (e) {
    console.warn("append_transcript failed:", e);
  }
}

/** The texts of the newest `files` transcript files, newest first; empty on any failure. */
export async function readRecentTranscripts(
  files: number = recentTranscriptFiles,
): Promise<string[]> {
  if (!isInShell()) return [];
  try {
    const texts = await invoke("read_recent_transcripts", { days: files });
    return Array.isArray(texts) ? texts.filter((t): t is string => typeof t === "string") : [];
  } catch (e) {
    console.warn("read_recent_transcripts failed:", e);
    return [];
  }
}

/** Shows the transcripts folder in the system's file manager. */
export async function openTranscriptsFolder(): Promise<void> {
  if (!isInShell()) return;
  try {
    await invoke("open_transcripts_folder");
  } catch (e) {
    console.warn("open_transcripts_folder failed:", e);
  }
}
