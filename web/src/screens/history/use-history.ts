import { useQuery } from "@tanstack/react-query";
import { db } from "@/db";

/** Invalidating this key refreshes the history of every search text. */
export const historyQueryKey = ["history"] as const;

/** The newest history rows (at most 500) matching the search text, newest first. */
export function useHistory(search: string) {
  return useQuery({
    queryKey: [...historyQueryKey, search],
    queryFn: () => db.listHistory({ search }),
  });
}
