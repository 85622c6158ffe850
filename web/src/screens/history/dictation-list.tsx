import { useState } from "react";
import { DictationCard } from "@/components/ui/dictation-card";
import type { HistoryEntry } from "@/db";
import { formatWhen } from "./format-when";

/** The text a card shows: the polished text, else the raw text, else an em dash. */
export function entryText(row: Pick<HistoryEntry, "raw" | "polished">): string {
  return row.polished || row.raw || "—";
}

function copyText(text: string) {
  if (text === "—") return;
  // A refused clipboard write is not reported; the card shows its notice all the same.
  navigator.clipboard?.writeText(text).catch(() => {});
}

/**
 * Dictation cards for history rows, at most one expanded at a time. The expanded card is held
 * by its position, so a new row at the top moves the expansion to the next older dictation.
 */
export function DictationList({ rows }: { rows: readonly HistoryEntry[] }) {
  const [expanded, setExpanded] = useState<number | null>(null);
  return (
    <div className="flex flex-col gap-2">
      {rows.map((row, i) => {
        const text = entryText(row);
        return (
          <DictationCard
            key={row.id}
            time={formatWhen(new Date(row.created_at * 1000))}
            app={row.app_name}
            text={text}
            expanded={expanded === i}
            onToggle={() => setExpanded((e) => (e === i ? null : i))}
            onCopy={() => copyText(text)}
          />
        );
      })}
    </div>
  );
}
