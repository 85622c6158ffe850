import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import userEventLib from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";

const transcripts = vi.hoisted(() => ({ openTranscriptsFolder: vi.fn(async () => {}) }));
vi.mock("@/transcripts", () => transcripts);

import { db, type DbImpl } from "@/db";
import { freshDb, renderWithQueries } from "../test-utils";
import { historyQueryKey } from "@/db/queries";
import { HistoryScreen } from "./history-screen";

// Keys without a pause between them: the screens do not debounce.
const userEvent = userEventLib.setup({ delay: null });

let store: DbImpl;
const writeText = vi.fn(async (_text: string) => {});

beforeEach(() => {
  store = freshDb();
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
  writeText.mockClear();
});

describe("HistoryScreen", () => {
  it("shows the empty history, and nothing found for a search", async () => {
    renderWithQueries(<HistoryScreen />);
    expect(await screen.findByText("История пуста.")).toBeInTheDocument();
    await userEvent.type(screen.getByPlaceholderText("напр. «Slack», «релиз»…"), "   ");
    expect(await screen.findByText("Ничего не найдено.")).toBeInTheDocument();
  });

  it("a failed read shows the empty state without a message", async () => {
    vi.spyOn(db, "listHistory").mockRejectedValue("error returned from database: locked");
    renderWithQueries(<HistoryScreen />);
    await waitFor(() => expect(db.listHistory).toHaveBeenCalled());
    expect(await screen.findByText("История пуста.")).toBeInTheDocument();
  });

  it("lists newest first, searches raw, polished and application, and refreshes on invalidation", async () => {
    await store.addHistoryEntry({ raw: "релиз", polished: "Релиз в пятницу", app_name: null });
    await store.addHistoryEntry({ raw: "hi", polished: "", app_name: "Slack" });
    const { client } = renderWithQueries(<HistoryScreen />);
    expect(await screen.findByText("Релиз в пятницу")).toBeInTheDocument();
    expect(screen.getByText("· Slack")).toBeInTheDocument();
    // Both rows were made this second; the newer id comes first.
    const texts = () =>
      screen.getAllByRole("button", { name: /./ }).map((b) => b.querySelector("p")?.textContent);
    expect(texts().filter(Boolean)).toEqual(["hi", "Релиз в пятницу"]);

    const search = screen.getByPlaceholderText("напр. «Slack», «релиз»…");
    await userEvent.type(search, "slack");
    await waitFor(() => expect(screen.queryByText("Релиз в пятницу")).toBeNull());
    await userEvent.clear(search);
    await userEvent.type(search, "релиз");
    expect(await screen.findByText("Релиз в пятницу")).toBeInTheDocument();
    expect(screen.queryByText("hi")).toBeNull();

    await store.addHistoryEntry({ raw: "релиз два", polished: "" });
    await act(() => client.invalidateQueries({ queryKey: historyQueryKey }));
    expect(await screen.findByText("релиз два")).toBeInTheDocument();
  });

  it("expands on the first click, copies on the second, never copies the dash", async () => {
    await store.addHistoryEntry({ raw: "", polished: "" });
    await store.addHistoryEntry({ raw: "скопируй меня", polished: "" });
    renderWithQueries(<HistoryScreen />);
    const card = () => screen.getByText("скопируй меня").closest("[data-slot=dictation-card]")!;
    fireEvent.click(await screen.findByText("скопируй меня"));
    expect(card()).toHaveAttribute("aria-expanded", "true");
    expect(writeText).not.toHaveBeenCalled();
    fireEvent.click(card());
    expect(writeText).toHaveBeenCalledWith("скопируй меня");
    expect(screen.getByText("Скопировано в буфер")).toBeInTheDocument();

    const dash = screen.getByText("—").closest("[data-slot=dictation-card]")!;
    fireEvent.click(dash);
    expect(card()).toHaveAttribute("aria-expanded", "false");
    fireEvent.click(screen.getByText("—").closest("[data-slot=dictation-card]")!);
    expect(writeText).toHaveBeenCalledTimes(1);
  });

  it("the folder button opens the transcripts folder", async () => {
    renderWithQueries(<HistoryScreen />);
    await userEvent.click(screen.getByRole("button", { name: "Папка транскриптов" }));
    expect(transcripts.openTranscriptsFolder).toHaveBeenCalledTimes(1);
  });
});
