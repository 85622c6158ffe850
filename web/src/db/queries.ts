// The database's queries for the screens and the pipelines: each key is written here once.
import { queryOptions } from "@tanstack/react-query";
import { db } from "@/db";

/** Invalidating this key refreshes the history of every search text. */
export const historyQueryKey = ["history"] as const;

/** The newest history rows (at most 500) matching the search text, newest first. */
export const historyQuery = (search: string) =>
  queryOptions({
    queryKey: [...historyQueryKey, search],
    queryFn: () => db.listHistory({ search }),
  });

export const dictionaryQueryKey = ["dictionary"] as const;

/** Every term, the most used first. */
export const dictionaryQuery = () =>
  queryOptions({ queryKey: dictionaryQueryKey, queryFn: () => db.listDictionary() });
