import { useState } from "react";
import { Icon } from "@/components/ui/icon";
import { PanelButton } from "@/components/ui/panel-button";
import type { DictionaryEntry } from "@/db";
import { useDeleteDictionaryEntry, useUpdateDictionaryEntry } from "./queries";
import { TermInputs } from "./term-inputs";

const badgeClass = "rounded-full bg-white/8 px-1.5 py-px text-[10px] font-medium text-fg-muted";

/** One term: its badges and misrecognitions, editing in place and deleting at once. */
export function TermRow({ entry }: { entry: DictionaryEntry }) {
  const [editing, setEditing] = useState(false);
  const [term, setTerm] = useState(entry.term);
  const [replaces, setReplaces] = useState(entry.replaces ?? "");
  const update = useUpdateDictionaryEntry();
  const remove = useDeleteDictionaryEntry();

  const startEditing = () => {
    setTerm(entry.term);
    setReplaces(entry.replaces ?? "");
    setEditing(true);
  };
  const save = () => {
    const r = replaces.trim();
    update.mutate(
      { id: entry.id, fields: { term: term.trim() || entry.term, replaces: r === "" ? null : r } },
      { onSuccess: () => setEditing(false) },
    );
  };
  if (editing) {
    return (
      <div data-slot="term-row" className="flex flex-col gap-2 rounded-card bg-white/4 p-3">
        <TermInputs
          term={term}
          replaces={replaces}
          onTermChange={setTerm}
          onReplacesChange={setReplaces}
          onSubmit={save}
        />
        <div className="flex justify-end gap-2">
          <PanelButton
            ghost
            sm
            onClick={() => {
              setTerm(entry.term);
              setReplaces(entry.replaces ?? "");
              setEditing(false);
            }}
          >
            Отмена
          </PanelButton>
          <PanelButton accent sm onClick={save}>
            Сохранить
          </PanelButton>
        </div>
      </div>
    );
  }

  return (
    <div
      data-slot="term-row"
      className="flex items-center gap-2 rounded-card px-3 py-2.5 transition-colors hover:bg-white/4"
    >
      <div className="flex min-w-0 flex-1 flex-col gap-0.5">
        <div className="flex items-center gap-1.5">
          <span className="truncate font-mono text-sm text-fg">{entry.term}</span>
          {entry.auto_seeded === 1 ? <span className={badgeClass}>авто</span> : null}
          {entry.used_count > 0 ? <span className={badgeClass}>×{entry.used_count}</span> : null}
        </div>
        {entry.replaces ? (
          <span className="truncate text-xs text-fg-faint">replaces: {entry.replaces}</span>
        ) : null}
      </div>
      <button
        type="button"
        aria-label="Редактировать"
        onClick={startEditing}
        className="flex size-7 items-center justify-center rounded-md text-fg-muted hover:bg-white/8 hover:text-fg"
      >
        <Icon name="pencil" size={15} />
      </button>
      <button
        type="button"
        aria-label="Удалить"
        onClick={() => remove.mutate(entry.id)}
        className="flex size-7 items-center justify-center rounded-md text-fg-muted hover:bg-white/8 hover:text-[#ff6b6b]"
      >
        <Icon name="trash" size={15} />
      </button>
    </div>
  );
}
