import { renderHook, screen, waitFor, within } from "@testing-library/react";
import userEventLib from "@testing-library/user-event";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";

const cloud = vi.hoisted(() => ({ on: true }));
const api = vi.hoisted(() => ({ usageTotals: vi.fn(), backfillUsage: vi.fn() }));
vi.mock("@/api", () => ({
  api,
  get isCloudConfigured() {
    return cloud.on;
  },
}));

import { db, type DbImpl } from "@/db";
import { defaultAppState, useAppStore } from "@/store/app-store";
import { freshDb, renderWithQueries } from "../test-utils";
import { HomeScreen } from "./home-screen";
import { useUsageBackfill } from "./use-usage-totals";

// Keys without a pause between them: the screens do not debounce.
const userEvent = userEventLib.setup({ delay: null });

let store: DbImpl;
beforeEach(() => {
  store = freshDb();
  cloud.on = true;
  api.usageTotals.mockReset().mockResolvedValue(null);
  api.backfillUsage.mockReset().mockResolvedValue(undefined);
  useAppStore.setState({ ...defaultAppState });
});

const tile = (label: string) => screen.getByText(label).closest("[data-slot=stat-tile]")!;

describe("HomeScreen", () => {
  it("an empty start: zeros, an empty day, no speed and the empty recent section", async () => {
    renderWithQueries(<HomeScreen push={() => {}} />);
    expect(await screen.findByText("Здесь будут твои диктовки.")).toBeInTheDocument();
    expect(tile("Слов всего")).toHaveTextContent("Слов всего0сегодня пусто");
    expect(tile("Скорость")).toHaveTextContent("Скорость—слов/мин");
    expect(tile("Серия")).toHaveTextContent("Серия0дней подряд");
    expect(tile("Диктовок")).toHaveTextContent("Диктовок0всего");
    expect(screen.getByText("0 записей")).toBeInTheDocument();
    expect(screen.getByText("0 терминов")).toBeInTheDocument();
  });

  it("local counts, the server's totals when it gives them, three recent cards and the rows", async () => {
    for (let i = 1; i <= 4; i++) {
      await store.addHistoryEntry({ raw: "", polished: `слово ${i}`, duration_ms: 1000 });
    }
    await store.addDictionaryEntry("gRPC");
    api.usageTotals.mockResolvedValue({ total_words: 12345, total_dictations: null });
    const push = vi.fn();
    renderWithQueries(<HomeScreen push={push} />);
    await waitFor(() => expect(tile("Слов всего")).toHaveTextContent("12.3k"));
    expect(tile("Слов всего")).toHaveTextContent("+8 сегодня");
    expect(tile("Скорость")).toHaveTextContent("120");
    expect(tile("Серия")).toHaveTextContent("1день подряд");
    // No dictation total from the server: the local count stands.
    expect(tile("Диктовок")).toHaveTextContent("Диктовок4всего");
    const recent = document.querySelectorAll("[data-slot=dictation-card]");
    expect([...recent].map((c) => within(c as HTMLElement).getByText(/слово/).textContent)).toEqual(
      ["слово 4", "слово 3", "слово 2"],
    );
    await userEvent.click(screen.getByText("4 записей"));
    await userEvent.click(screen.getByText("1 терминов"));
    expect(push.mock.calls).toEqual([
      [{ kind: "history", title: "История" }],
      [{ kind: "dictionary", title: "Словарь" }],
    ]);
  });

  it("a failed totals query falls back to the local counts", async () => {
    await store.addHistoryEntry({ raw: "раз два", polished: "" });
    api.usageTotals.mockRejectedValue(new Error("/api/usage/words: 500"));
    renderWithQueries(<HomeScreen push={() => {}} />);
    await waitFor(() => expect(api.usageTotals).toHaveBeenCalledTimes(1));
    await waitFor(() => expect(tile("Слов всего")).toHaveTextContent("Слов всего2+2 сегодня"));
  });
});

describe("useUsageBackfill", () => {
  const mount = () => {
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const wrapper = ({ children }: { children: ReactNode }) => (
      <QueryClientProvider client={client}>{children}</QueryClientProvider>
    );
    return renderHook(() => useUsageBackfill(), { wrapper });
  };

  it("sends the local totals once and marks them sent", async () => {
    await store.addHistoryEntry({ raw: "", polished: "one two three" });
    await store.addHistoryEntry({ raw: "four", polished: "" });
    mount();
    await waitFor(() => expect(useAppStore.getState().usageBackfilled).toBe(true));
    expect(api.backfillUsage).toHaveBeenCalledWith({ words: 4, dictations: 2 });
    mount();
    expect(api.backfillUsage).toHaveBeenCalledTimes(1);
  });

  it("an empty history is marked sent without a request", async () => {
    mount();
    await waitFor(() => expect(useAppStore.getState().usageBackfilled).toBe(true));
    expect(api.backfillUsage).not.toHaveBeenCalled();
  });

  it("a failure logs, stays unsent and is tried at the next mount; nothing without a server", async () => {
    await store.addHistoryEntry({ raw: "x", polished: "x" });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    api.backfillUsage.mockRejectedValueOnce(new Error("/api/usage/words/backfill: 500 x"));
    const first = mount();
    await waitFor(() =>
      expect(warn).toHaveBeenCalledWith(
        "usage backfill failed (retry next launch):",
        expect.any(Error),
      ),
    );
    expect(useAppStore.getState().usageBackfilled).toBe(false);
    first.unmount();

    cloud.on = false;
    mount().unmount();
    expect(db.listHistory).toHaveBeenCalledTimes(1);

    cloud.on = true;
    mount();
    await waitFor(() => expect(useAppStore.getState().usageBackfilled).toBe(true));
    expect(api.backfillUsage).toHaveBeenCalledTimes(2);
  });
});
