import { useQuery } from "@tanstack/react-query";
import { historyQuery } from "@/db/queries";

/** The newest history rows (at most 500) matching the search text, newest first. */
export function useHistory(search: string) {
  return useQuery(historyQuery(search));
}
