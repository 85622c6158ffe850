import { useState } from "react";
import { PanelButton } from "@/components/ui/panel-button";
import { SearchField } from "@/components/ui/search-field";
import { openTranscriptsFolder } from "@/transcripts";
import { DictationList } from "./dictation-list";
import { useHistory } from "./use-history";

/** The stored dictations, newest first, filtered by a search text. */
export function HistoryScreen() {
  const [search, setSearch] = useState("");
  const history = useHistory(search);
  // A read still running or failed shows as an empty list.
  const rows = history.data ?? [];
  return (
    <div data-slot="history-screen" className="flex flex-col gap-3 pt-1">
      <SearchField value={search} onChange={setSearch} placeholder="напр. «Slack», «релиз»…" />
      <div className="flex justify-end">
        <PanelButton ghost sm icon="folder" onClick={() => void openTranscriptsFolder()}>
          Папка транскриптов
        </PanelButton>
      </div>
      {rows.length === 0 ? (
        <p className="px-1 py-6 text-center text-sm text-fg-muted">
          {search !== "" ? "Ничего не найдено." : "История пуста."}
        </p>
      ) : (
        <DictationList rows={rows} />
      )}
    </div>
  );
}
