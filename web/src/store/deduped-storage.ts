import type { StateStorage } from "zustand/middleware";

/**
 * A local-storage adapter that remembers the last key and value it read or wrote and skips a
 * write of exactly that key and value again; removing the item forgets it.
 */
export function createDedupedLocalStorage(storage: () => Storage = () => window.localStorage) {
  let last: { key: string; value: string } | null = null;
  const adapter: StateStorage = {
    getItem(key) {
      const value = storage().getItem(key);
      last = value === null ? null : { key, value };
      return value;
    },
    setItem(key, value) {
      if (last && last.key === key && last.value === value) return;
      storage().setItem(key, value);
      last = { key, value };
    },
    removeItem(key) {
      storage().removeItem(key);
      if (last && last.key === key) last = null;
    },
  };
  return adapter;
}
