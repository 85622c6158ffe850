import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { api, isCloudConfigured } from "@/api";
import { usageTotalsQuery, usageTotalsQueryKey } from "@/api/queries";
import { db } from "@/db";
import { useAppStore } from "@/store/app-store";
import { summarizeUsage } from "./usage-stats";

/** The server's word and dictation totals; null when no product API server is configured. */
export function useUsageTotals() {
  return useQuery(usageTotalsQuery());
}

/** True while a backfill runs in this page, so that a second mount starts none. */
let usageBackfillRunning = false;

/**
 * Uploads the local history's totals once, so the server's totals include the dictations made
 * before it counted them. A failure is retried at the next mount.
 */
export function useUsageBackfill() {
  const usageBackfilled = useAppStore((s) => s.usageBackfilled);
  const setUsageBackfilled = useAppStore((s) => s.setUsageBackfilled);
  const queryClient = useQueryClient();

  useEffect(() => {
    if (!isCloudConfigured || usageBackfilled || usageBackfillRunning) return;
    usageBackfillRunning = true;
    void (async () => {
      try {
        const usage = summarizeUsage(await db.listHistory({ search: "" }));
        if (usage.dictations > 0) {
          await api.backfillUsage(usage);
          await queryClient.invalidateQueries({ queryKey: usageTotalsQueryKey });
        }
        setUsageBackfilled(true);
      } catch (e) {
        console.warn("usage backfill failed (retry next launch):", e);
      } finally {
        usageBackfillRunning = false;
      }
    })();
  }, [usageBackfilled, setUsageBackfilled, queryClient]);
}
