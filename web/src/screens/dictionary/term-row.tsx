import { useState } from "react";
import { focusScreen } from "@/app/screen-focus";
import { Icon } from "@/components/ui/icon";
import { IconButton } from "@/components/ui/icon-button";
import { PanelButton } from "@/components/ui/panel-button";
import type { DictionaryEntry } from "@/db";
import { useDeleteDictionaryEntry, useUpdateDictionaryEntry } from "./queries";
import { TermInputs } from "./term-inputs";
import { cn, wrapsWhenNarrow } from "@/lib/utils";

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
  const stopEditing = () => {
    setEditing(false);
    focusScreen();
  };
  const save = () => {
    const r = replaces.trim();
    update.mutate(
      { id: entry.id, fields: { term: term.trim() || entry.term, replaces: r === "" ? null : r } },
      { onSuccess: stopEditing },
    );
  };
  const cancel = () => {
    setTerm(entry.term);
    setReplaces(entry.replaces ?? "");
    stopEditing();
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
          onCancel={cancel}
          autoFocus
        />
        <div className="flex justify-end gap-2">
          <PanelButton ghost sm onClick={cancel}>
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
          <div className={cn("truncate font-mono text-sm text-fg", wrapsWhenNarrow)}>
            {entry.term}
          </div>
          {entry.auto_seeded === 1 ? <div className={badgeClass}>авто</div> : null}
          {entry.used_count > 0 ? <div className={badgeClass}>×{entry.used_count}</div> : null}
        </div>
        {entry.replaces ? (
          <div className={cn("truncate text-xs text-fg-faint", wrapsWhenNarrow)}>
            replaces: {entry.replaces}
          </div>
        ) : null}
      </div>
      <IconButton label="Редактировать" onClick={startEditing} className="size-7 rounded-md">
        <Icon name="pencil" size={15} />
      </IconButton>
      <IconButton
        label="Удалить"
        onClick={() => remove.mutate(entry.id, { onSuccess: focusScreen })}
        className="size-7 rounded-md hover:text-[#ff6b6b]"
      >
        <Icon name="trash" size={15} />
      </IconButton>
    </div>
  );
}
