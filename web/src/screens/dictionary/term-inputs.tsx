import type { KeyboardEvent } from "react";
import { cn } from "@/lib/utils";

export const inputClass =
  "h-9 w-full rounded-control border border-white/8 bg-white/5 px-3 text-sm text-fg outline-none placeholder:text-fg-faint focus:border-accent/60";

/** The term (monospace) and its misrecognitions; Enter in either submits. */
export function TermInputs({
  term,
  replaces,
  onTermChange,
  onReplacesChange,
  onSubmit,
  onCancel,
  termPlaceholder,
  autoFocus,
}: {
  term: string;
  replaces: string;
  onTermChange: (v: string) => void;
  onReplacesChange: (v: string) => void;
  onSubmit: () => void;
  /** Esc in either input. */
  onCancel: () => void;
  termPlaceholder?: string;
  autoFocus?: boolean;
}) {
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      onSubmit();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onCancel();
    }
  };
  return (
    <>
      <input
        aria-label="Термин"
        autoFocus={autoFocus}
        value={term}
        spellCheck={false}
        onChange={(e) => onTermChange(e.target.value)}
        onKeyDown={onKeyDown}
        placeholder={termPlaceholder}
        className={cn(inputClass, "font-mono")}
      />
      <input
        aria-label="Частые ошибки"
        value={replaces}
        spellCheck={false}
        onChange={(e) => onReplacesChange(e.target.value)}
        onKeyDown={onKeyDown}
        placeholder="Частые ошибки STT через запятую"
        className={inputClass}
      />
    </>
  );
}
