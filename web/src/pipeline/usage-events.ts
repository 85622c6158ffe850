// Usage events and error counts of the pipelines, handed to the identity client's opt-in
// telemetry; telemetry never fails a dictation.
import { classifyError } from "@/api/errors";
import { norikClient } from "@/identity/client";
import { failureText } from "@/shell";
import { useAppStore } from "@/store/app-store";

export const errorCountFlushMs = 300000;

const errorCounts = new Map<string, number>();
let flushTimer: ReturnType<typeof setInterval> | null = null;

/** Reports one usage event; callers do not wait for it. */
export async function trackEvent(name: string, properties: Record<string, unknown>): Promise<void> {
  try {
    const queued = await norikClient.track(name, properties);
    if (!queued) console.debug(`telemetry: "${name}" dropped (opt-in off or not allowlisted)`);
  } catch (e) {
    console.warn("telemetry track failed:", e);
  }
}

/** Counts one error by its kind while telemetry is on; the counts go out every 5 minutes. */
export function countError(message: unknown): void {
  if (useAppStore.getState().telemetryEnabled !== true) return;
  const { kind } = classifyError(failureText(message));
  errorCounts.set(kind, (errorCounts.get(kind) ?? 0) + 1);
  flushTimer ??= setInterval(() => void flushErrorCounts(), errorCountFlushMs);
}

/** Sends and clears the counts; a failure puts them back for the next flush. */
export async function flushErrorCounts(): Promise<void> {
  if (errorCounts.size === 0) return;
  const taken = [...errorCounts];
  errorCounts.clear();
  try {
    for (const [kind, count] of taken) {
      const queued = await norikClient.track("error.count", { kind, count });
      if (!queued) console.debug(`telemetry: "error.count" dropped (opt-in off)`);
    }
    await norikClient.flushTelemetry();
  } catch (e) {
    for (const [kind, count] of taken) errorCounts.set(kind, (errorCounts.get(kind) ?? 0) + count);
    console.warn("telemetry flush failed:", e);
  }
}
