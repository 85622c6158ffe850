// The API client's queries for the screens and the pipelines: each key is written here once.
import { queryOptions } from "@tanstack/react-query";
import { api, backendKey } from "@/api";

/** The server's usage totals; the dictation pipeline refreshes it after each dictation. */
export const usageTotalsQueryKey = ["usage-totals"] as const;

/** The server's word and dictation totals; null when no product API server is configured. */
export const usageTotalsQuery = () =>
  queryOptions({ queryKey: usageTotalsQueryKey, queryFn: () => api.usageTotals(), retry: false });

/** The health query's key: a change of server or local port starts a new health history. */
export function healthQueryKey(backendPort: number) {
  return ["health", backendKey(backendPort)] as const;
}

/** The server's health check for the server or local port in use. */
export const healthQuery = (backendPort: number) =>
  queryOptions({ queryKey: healthQueryKey(backendPort), queryFn: () => api.health() });
