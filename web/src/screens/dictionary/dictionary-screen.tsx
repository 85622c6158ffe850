import { useState } from "react";
import { focusScreen } from "@/app/screen-focus";
import { Icon } from "@/components/ui/icon";
import { AddTermForm } from "./add-term-form";
import { useDictionary } from "./queries";
import { DictionarySeeding } from "./seed-offer";
import { TermRow } from "./term-row";

/** The personal dictionary: seeding, the add form and one row per term. */
export function DictionaryScreen() {
  const dictionary = useDictionary();
  const [adding, setAdding] = useState(false);
  // A failed read shows the empty dictionary.
  const rows = dictionary.data ?? [];
  return (
    <div data-slot="dictionary-screen" className="flex flex-col gap-2 pt-1">
      <DictionarySeeding />
      {adding ? (
        <AddTermForm
          onClose={() => {
            setAdding(false);
            focusScreen();
          }}
        />
      ) : (
        <button
          type="button"
          onClick={() => setAdding(true)}
          className="flex items-center gap-2 rounded-card px-3 py-2.5 text-sm font-medium text-accent transition-colors hover:bg-white/5"
        >
          <Icon name="plus" size={16} />
          Добавить термин
        </button>
      )}
      {rows.length === 0 ? (
        <p className="px-1 py-6 text-center text-sm text-fg-muted">
          Словарь пуст — добавь первый термин.
        </p>
      ) : (
        <div className="flex flex-col">
          {rows.map((entry) => (
            <TermRow key={entry.id} entry={entry} />
          ))}
        </div>
      )}
    </div>
  );
}
