import { act, screen, waitFor, within } from "@testing-library/react";
import userEventLib from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";

const api = vi.hoisted(() => ({ suggestDictionary: vi.fn(), predictDictionary: vi.fn() }));
vi.mock("@/api", () => ({ api }));
const transcripts = vi.hoisted(() => ({
  readRecentTranscripts: vi.fn(async (): Promise<string[]> => []),
  recentTranscriptFiles: 60,
}));
vi.mock("@/transcripts", () => transcripts);

import { db, type DbImpl } from "@/db";
import { defaultAppState, useAppStore } from "@/store/app-store";
import { freshDb, renderWithQueries } from "../test-utils";
import { DictionaryScreen } from "./dictionary-screen";
import { seedQueryKey } from "./seed";

// Keys without a pause between them: the screens do not debounce.
const userEvent = userEventLib.setup({ delay: null });

let store: DbImpl;
const s = (candidate: string, confidence: number) => ({ candidate, occurrences: 1, confidence });

beforeEach(() => {
  store = freshDb();
  useAppStore.setState({ ...defaultAppState });
  api.suggestDictionary.mockReset().mockResolvedValue({ suggestions: [] });
  api.predictDictionary.mockReset().mockResolvedValue({ suggestions: [] });
  transcripts.readRecentTranscripts.mockReset().mockResolvedValue([]);
});

const row = (term: string) =>
  screen
    .getAllByText(term)
    .map((e) => e.closest("[data-slot=term-row]"))
    .find(Boolean) as HTMLElement;
const storedTerms = async () =>
  (await store.listDictionary()).map((d) => [d.term, d.replaces, d.auto_seeded]);

describe("DictionaryScreen", () => {
  it("shows the empty dictionary, also for a failed read", async () => {
    vi.spyOn(db, "listDictionary").mockRejectedValueOnce("no database");
    renderWithQueries(<DictionaryScreen />);
    expect(await screen.findByText("Словарь пуст — добавь первый термин.")).toBeInTheDocument();
  });

  it("adds a term with the detected misrecognitions picked at 0.7 and up", async () => {
    api.suggestDictionary.mockResolvedValue({
      suggestions: [s("кубер", 0.7), s("cube", 0.69)],
    });
    api.predictDictionary.mockResolvedValue({ suggestions: [s("Кубер", 0.9), s("kuber", 0.95)] });
    renderWithQueries(<DictionaryScreen />);
    await userEvent.click(await screen.findByRole("button", { name: "Добавить термин" }));
    const term = screen.getByPlaceholderText("Термин — напр. shadcn");
    expect(term).toHaveFocus();
    expect(screen.getByRole("button", { name: "Определить ошибки" })).toBeDisabled();
    await userEvent.type(term, " Kubernetes ");
    await userEvent.type(screen.getByPlaceholderText("Частые ошибки STT через запятую"), "k8s,");
    await userEvent.click(screen.getByRole("button", { name: "Определить ошибки" }));
    const picked = await screen.findByRole("button", { name: /кубер/ });
    expect(picked).toHaveAttribute("aria-pressed", "true");
    expect(picked).toHaveTextContent("70%");
    expect(screen.getByRole("button", { name: /cube/ })).toHaveAttribute("aria-pressed", "false");
    // The predicted kuber joins the picks; Кубер repeats кубер and is dropped.
    expect(screen.queryByRole("button", { name: /Кубер/ })).toBeNull();
    // Unpicking and picking again moves a pick to the end.
    await userEvent.click(picked);
    await userEvent.click(picked);
    await userEvent.click(screen.getByRole("button", { name: "Добавить (2)" }));
    await waitFor(() => expect(screen.queryByPlaceholderText("Термин — напр. shadcn")).toBeNull());
    expect(await storedTerms()).toEqual([["Kubernetes", "k8s, kuber, кубер", 0]]);
    expect(await screen.findByText("replaces: k8s, kuber, кубер")).toBeInTheDocument();
  });

  it("detection failing twice is reported; without suggestions it says so; a new term clears it", async () => {
    api.suggestDictionary.mockRejectedValue(new Error("suggest: 500"));
    api.predictDictionary.mockRejectedValue(new Error("predict: 500"));
    renderWithQueries(<DictionaryScreen />);
    await userEvent.click(await screen.findByRole("button", { name: "Добавить термин" }));
    const term = screen.getByPlaceholderText("Термин — напр. shadcn");
    await userEvent.type(term, "zod");
    await userEvent.click(screen.getByRole("button", { name: "Определить ошибки" }));
    expect(await screen.findByText("Не удалось определить ошибки.")).toHaveClass("text-[#ff6b6b]");
    await userEvent.type(term, "js");
    expect(screen.queryByText("Не удалось определить ошибки.")).toBeNull();
    api.suggestDictionary.mockResolvedValue({ suggestions: [] });
    api.predictDictionary.mockResolvedValue({ suggestions: [] });
    await userEvent.click(screen.getByRole("button", { name: "Определить ошибки" }));
    expect(
      await screen.findByText("Не нашли вероятных ошибок — можно добавить как есть."),
    ).toBeInTheDocument();
    // Adding a term already stored (up to Latin case) closes the form and keeps the row.
    await store.addDictionaryEntry("ZODJS", { replaces: "зод" });
    await userEvent.type(term, "{Enter}");
    await waitFor(() => expect(screen.queryByPlaceholderText("Термин — напр. shadcn")).toBeNull());
    expect(await storedTerms()).toEqual([["ZODJS", "зод", 0]]);
  });

  it("edits keep a blank term, a clash stays in editing, delete is at once", async () => {
    await store.addDictionaryEntry("shadcn", { replaces: "shad cn" });
    await store.addDictionaryEntry("Vite");
    await store.bumpDictionaryUsage(["Vite", "Vite"]);
    renderWithQueries(<DictionaryScreen />);
    expect(await screen.findByText("×2")).toBeInTheDocument();

    await userEvent.click(within(row("shadcn")).getByRole("button", { name: "Редактировать" }));
    const [termInput, replInput] = within(row("Отмена")).getAllByRole("textbox");
    await userEvent.clear(termInput);
    await userEvent.clear(replInput);
    await userEvent.type(replInput, " shadsen {Enter}");
    await waitFor(() => expect(screen.getByText("replaces: shadsen")).toBeInTheDocument());
    expect(await storedTerms()).toContainEqual(["shadcn", "shadsen", 0]);

    await userEvent.click(within(row("Vite")).getByRole("button", { name: "Редактировать" }));
    const [viteInput] = within(row("Отмена")).getAllByRole("textbox");
    await userEvent.clear(viteInput);
    await userEvent.type(viteInput, "SHADCN");
    await userEvent.click(screen.getByRole("button", { name: "Сохранить" }));
    await waitFor(() => expect(db.updateDictionaryEntry).toHaveBeenCalledTimes(2));
    expect(screen.getByRole("button", { name: "Сохранить" })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Отмена" }));
    await userEvent.click(within(row("Vite")).getByRole("button", { name: "Удалить" }));
    await waitFor(() => expect(screen.queryByText("Vite")).toBeNull());
    expect(await storedTerms()).toEqual([["shadcn", "shadsen", 0]]);
  });

  it("Esc closes the add form and the term editor without saving", async () => {
    await store.addDictionaryEntry("Vite");
    renderWithQueries(<DictionaryScreen />);
    await userEvent.click(await screen.findByRole("button", { name: "Добавить термин" }));
    await userEvent.type(screen.getByRole("textbox", { name: "Термин" }), "Kubernetes{Escape}");
    expect(screen.queryByRole("textbox", { name: "Термин" })).toBeNull();
    await userEvent.click(within(row("Vite")).getByRole("button", { name: "Редактировать" }));
    // The editor takes the focus from the button it replaced: typing goes into it.
    expect(screen.getByRole("textbox", { name: "Термин" })).toHaveFocus();
    await userEvent.keyboard("x{Escape}");
    expect(screen.queryByRole("textbox", { name: "Термин" })).toBeNull();
    expect(await storedTerms()).toEqual([["Vite", null, 0]]);
  });
});

describe("seeding", () => {
  const history = async (...texts: string[]) => {
    for (const t of texts) await store.addHistoryEntry({ raw: t, polished: t });
  };

  it("reads nothing before local recognition was ever used", async () => {
    await history("DataGrid DataGrid");
    renderWithQueries(<DictionaryScreen />);
    await screen.findByText("Словарь пуст — добавь первый термин.");
    expect(transcripts.readRecentTranscripts).not.toHaveBeenCalled();
    expect(screen.queryByText(/Нашли/)).toBeNull();
  });

  it("offers the found terms; «Не сейчас» hides the offer for this visit only", async () => {
    useAppStore.setState({ localModeEverEnabled: true });
    await history("DataGrid и config.yml");
    transcripts.readRecentTranscripts.mockResolvedValue(["## 10:00:00\nDataGrid config.yml\n\n"]);
    const first = renderWithQueries(<DictionaryScreen />);
    expect(await screen.findByText(/^Нашли 2 терминов в ваших диктовках/)).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Не сейчас" }));
    expect(screen.queryByText(/Нашли/)).toBeNull();
    first.unmount();
    renderWithQueries(<DictionaryScreen />);
    expect(await screen.findByText(/^Нашли 2 терминов/)).toBeInTheDocument();
    expect(useAppStore.getState().dictionarySeedApplied).toBe(false);
  });

  it("accepting seeds the terms; later candidates are seeded silently and counted", async () => {
    useAppStore.setState({ localModeEverEnabled: true });
    await history("DataGrid DataGrid SDK SDK");
    await store.seedDictionary(["Dismissed.md"]);
    await store.deleteDictionaryEntry((await store.listDictionary())[0].id);
    await history("Dismissed.md Dismissed.md");
    const { client } = renderWithQueries(<DictionaryScreen />);
    expect(await screen.findByText(/^Нашли 2 терминов/)).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Добавить 2" }));
    await waitFor(() => expect(useAppStore.getState().dictionarySeedApplied).toBe(true));
    expect(screen.queryByText(/Нашли/)).toBeNull();
    expect(await screen.findAllByText("авто")).toHaveLength(2);

    // A deleted seeded term never comes back; new ones are added while the screen is open.
    await userEvent.click(within(row("SDK")).getByRole("button", { name: "Удалить" }));
    await history("NextJs NextJs");
    await act(() => client.invalidateQueries({ queryKey: seedQueryKey }));
    expect(
      await screen.findByText("Добавлено новых терминов из ваших диктовок: 1"),
    ).toBeInTheDocument();
    expect((await storedTerms()).map((t) => t[0]).sort()).toEqual(["DataGrid", "NextJs"]);
  });

  it("a failed acceptance keeps the offer", async () => {
    useAppStore.setState({ localModeEverEnabled: true });
    await history("DataGrid DataGrid");
    vi.spyOn(db, "seedDictionary").mockRejectedValueOnce("database is locked");
    renderWithQueries(<DictionaryScreen />);
    await userEvent.click(await screen.findByRole("button", { name: "Добавить 1" }));
    await waitFor(() => expect(db.seedDictionary).toHaveBeenCalled());
    expect(screen.getByText(/^Нашли 1 терминов/)).toBeInTheDocument();
    expect(useAppStore.getState().dictionarySeedApplied).toBe(false);
  });
});
