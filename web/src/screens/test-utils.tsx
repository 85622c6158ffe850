import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { configure, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { vi } from "vitest";
import { createMemoryDb, db, type DbImpl } from "@/db";

// Reads resolve through the query cache; on a loaded machine they may take over a second.
configure({ asyncUtilTimeout: 5000 });

/** Points every `db` operation at a fresh in-memory database for this test. */
export function freshDb(): DbImpl {
  const fresh = createMemoryDb();
  for (const key of Object.keys(fresh) as (keyof DbImpl)[]) {
    vi.spyOn(db, key).mockImplementation(fresh[key] as never);
  }
  return fresh;
}

/** Renders inside a query cache of its own; failed reads are not retried. */
export function renderWithQueries(ui: ReactNode) {
  const client = new QueryClient({
    defaultOptions: { queries: { retry: false, staleTime: 30_000 }, mutations: { retry: false } },
  });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>{children}</QueryClientProvider>
  );
  return { client, ...render(ui, { wrapper }) };
}
