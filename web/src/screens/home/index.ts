export { useUsageTotals, useUsageBackfill } from "./use-usage-totals";
export {
  computeUsageStats,
  countStreakDays,
  countWords,
  daysInRowLabel,
  formatCount,
  localDayKey,
  summarizeUsage,
  type UsageStats,
} from "./usage-stats";
export { StatTile, StatTileGrid } from "./stat-tile";
export { HomeScreen, recentDictationCount } from "./home-screen";
