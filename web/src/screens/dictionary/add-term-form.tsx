import { useState } from "react";
import { Icon } from "@/components/ui/icon";
import { PanelButton } from "@/components/ui/panel-button";
import type { DictionarySuggestion } from "@/api";
import { cn } from "@/lib/utils";
import { mergeReplaces, preselectConfidence, useMisspellingDetection } from "./detection";
import { useAddDictionaryEntry } from "./queries";
import { TermInputs } from "./term-inputs";

const preselected = (s: readonly DictionarySuggestion[] | undefined) =>
  (s ?? []).filter((x) => x.confidence >= preselectConfidence).map((x) => x.candidate);

/** The form that adds a term, with the detection of its likely misrecognitions. */
export function AddTermForm({ onClose }: { onClose: () => void }) {
  const [term, setTerm] = useState("");
  const [replaces, setReplaces] = useState("");
  const detection = useMisspellingDetection(term);
  const add = useAddDictionaryEntry();
  // Picks in the order they became picked; a new result (or a new term) starts them afresh.
  const [picks, setPicks] = useState<string[]>([]);
  const [pickedFrom, setPickedFrom] = useState(detection.suggestions);
  if (pickedFrom !== detection.suggestions) {
    setPickedFrom(detection.suggestions);
    setPicks(preselected(detection.suggestions));
  }

  const submit = () => {
    const t = term.trim();
    if (t === "") return;
    const merged = mergeReplaces(replaces, picks);
    add.mutate({ term: t, replaces: merged === "" ? undefined : merged }, { onSuccess: onClose });
  };
  const toggle = (candidate: string) =>
    setPicks((p) => (p.includes(candidate) ? p.filter((c) => c !== candidate) : [...p, candidate]));

  const suggestions = detection.suggestions;
  return (
    <div
      data-slot="add-term-form"
      className="flex flex-col gap-2 rounded-card border border-white/8 bg-white/4 p-3"
    >
      <TermInputs
        autoFocus
        term={term}
        replaces={replaces}
        onTermChange={setTerm}
        onReplacesChange={setReplaces}
        onSubmit={submit}
        onCancel={onClose}
        termPlaceholder="Термин — напр. shadcn"
      />
      <div>
        <PanelButton
          ghost
          sm
          icon="sparkles"
          disabled={term.trim() === "" || detection.loading}
          onClick={detection.detect}
        >
          {detection.loading ? "Ищу по истории…" : "Определить ошибки"}
        </PanelButton>
      </div>
      {detection.isError && !detection.loading ? (
        <p className="text-xs text-[#ff6b6b]">Не удалось определить ошибки.</p>
      ) : suggestions && suggestions.length === 0 ? (
        <p className="text-xs text-fg-muted">
          Не нашли вероятных ошибок — можно добавить как есть.
        </p>
      ) : suggestions ? (
        <div className="flex flex-wrap gap-1.5">
          {suggestions.map((s) => {
            const on = picks.includes(s.candidate);
            return (
              <button
                key={s.candidate}
                type="button"
                aria-pressed={on}
                onClick={() => toggle(s.candidate)}
                className={cn(
                  "flex items-center gap-1 rounded-full border px-2.5 py-1 text-xs transition-colors",
                  on
                    ? "border-accent/60 bg-accent/18 text-fg"
                    : "border-white/10 bg-white/5 text-fg-muted hover:bg-white/8",
                )}
              >
                {on ? <Icon name="check" size={12} /> : null}
                <span className="font-mono">{s.candidate}</span>
                <span className="rounded-full bg-white/10 px-1.5 text-[10px] text-fg-muted">
                  {Math.round(s.confidence * 100)}%
                </span>
              </button>
            );
          })}
        </div>
      ) : null}
      <div className="flex justify-end gap-2">
        <PanelButton ghost sm onClick={onClose}>
          Отмена
        </PanelButton>
        <PanelButton accent sm onClick={submit}>
          {picks.length > 0 ? `Добавить (${picks.length})` : "Добавить"}
        </PanelButton>
      </div>
    </div>
  );
}
