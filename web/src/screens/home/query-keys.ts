/** The server's usage totals; the dictation pipeline refreshes it after each dictation. */
export const usageTotalsQueryKey = ["usage-totals"] as const;
