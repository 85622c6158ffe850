import type { PushScreen } from "@/app/main-panel";
import { SectionLabel } from "@/components/ui/section-label";
import { SettingsRow } from "@/components/ui/settings-row";
import { useDictionary } from "@/screens/dictionary/queries";
import { DictationList } from "@/screens/history/dictation-list";
import { useHistory } from "@/screens/history/use-history";
import { StatTile, StatTileGrid } from "./stat-tile";
import { computeUsageStats, daysInRowLabel, formatCount } from "./usage-stats";
import { useUsageTotals } from "./use-usage-totals";

export const recentDictationCount = 3;

/** The root screen: usage tiles, the newest dictations and the way to history and dictionary. */
export function HomeScreen({ push }: { push: PushScreen }) {
  const history = useHistory("");
  const dictionary = useDictionary();
  const totals = useUsageTotals();
  const rows = history.data ?? [];
  const stats = computeUsageStats(rows);
  const server = totals.data ?? null;
  const words = typeof server?.total_words === "number" ? server.total_words : stats.totalWords;
  const dictations =
    typeof server?.total_dictations === "number" ? server.total_dictations : stats.totalDictations;
  const terms = dictionary.data?.length ?? 0;

  return (
    <div data-slot="home-screen" className="flex flex-col pt-1">
      <StatTileGrid>
        <StatTile
          icon="type"
          label="Слов всего"
          value={formatCount(words)}
          sub={stats.todayWords > 0 ? `+${formatCount(stats.todayWords)} сегодня` : "сегодня пусто"}
        />
        <StatTile
          icon="gauge"
          label="Скорость"
          value={stats.wordsPerMinute === null ? "—" : String(stats.wordsPerMinute)}
          sub="слов/мин"
        />
        <StatTile
          icon="flame"
          label="Серия"
          value={String(stats.streakDays)}
          sub={daysInRowLabel(stats.streakDays)}
        />
        <StatTile icon="sparkles" label="Диктовок" value={formatCount(dictations)} sub="всего" />
      </StatTileGrid>

      <SectionLabel className="pt-5">Последние диктовки</SectionLabel>
      {rows.length === 0 ? (
        <p className="px-1 py-3 text-sm text-fg-muted">Здесь будут твои диктовки.</p>
      ) : (
        <DictationList rows={rows.slice(0, recentDictationCount)} />
      )}

      <SectionLabel className="pt-5">Разделы</SectionLabel>
      <div className="flex flex-col">
        <SettingsRow
          icon="clock"
          title="История"
          value={`${rows.length} записей`}
          onClick={() => push({ kind: "history", title: "История" })}
        />
        <SettingsRow
          icon="book"
          title="Словарь"
          value={`${terms} терминов`}
          onClick={() => push({ kind: "dictionary", title: "Словарь" })}
        />
      </div>
    </div>
  );
}
