import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ModelStatus } from "@/api/client";
import { renderWithQueries } from "@/screens/test-utils";
import { useAppStore } from "@/store/app-store";
import { deferred, FakeBridge, removeBridge } from "@/test/fake-bridge";
import { resetLocalModeFallbackForTests, useLocalModeFallback } from "./local-mode-fallback";
import { formatMegabytes, modelCaption, modelLabel, modelStatusQueryKey } from "./model";
import { ModelInstaller } from "./model-installer";
import { RecognitionScreen } from "./recognition-screen";
import { type LocalModel, useLocalModel } from "./use-local-model";

const m = vi.hoisted(() => ({
  api: {
    modelStatus: vi.fn(),
    modelInstall: vi.fn(),
    modelPause: vi.fn(),
    modelCancel: vi.fn(),
    modelDelete: vi.fn(),
  },
  settled: { promise: Promise.resolve() as Promise<void> },
}));
vi.mock("@/api/client", () => ({
  api: m.api,
  backendHandoffSettled: () => m.settled.promise,
}));

const large = "large-v3-turbo-q8_0";
const small = "small-q8_0";

beforeEach(() => {
  useAppStore.getState().reset();
  for (const fn of Object.values(m.api)) fn.mockReset();
  m.settled.promise = Promise.resolve();
});
afterEach(() => {
  vi.useRealTimers();
  removeBridge();
});

describe("model helpers", () => {
  it.each([
    [large, "large-v3-turbo"],
    [small, "small"],
    ["medium-q5_0", "medium-q5_0"],
    ["", ""],
    [undefined, ""],
  ])("modelLabel(%j) = %j", (name, label) => expect(modelLabel(name)).toBe(label));

  it.each([
    [undefined, ""],
    [0, ""],
    [-5, ""],
    [NaN, ""],
    [1, "0 MB"],
    [499_999, "0 MB"],
    [500_000, "1 MB"],
    [487_601_967, "488 MB"],
    [1_623_000_000, "1623 MB"],
    ["874000000", "874 MB"],
  ])("formatMegabytes(%j) = %j", (bytes, text) => expect(formatMegabytes(bytes)).toBe(text));

  it.each([
    [small, 487_601_967, "small · 488 MB"],
    [large, undefined, "large-v3-turbo"],
    [undefined, 874_000_000, "874 MB"],
    ["custom", 0, "custom"],
    [undefined, undefined, ""],
  ])("modelCaption(%j, %j) = %j", (name, bytes, text) =>
    expect(modelCaption(name, bytes)).toBe(text),
  );
});

function Probe({ onModel }: { onModel: (model: LocalModel) => void }) {
  const model = useLocalModel();
  onModel(model);
  return <span data-testid="phase">{model.status.phase}</span>;
}

function renderHookModel() {
  const ref: { current: LocalModel | null } = { current: null };
  const r = renderWithQueries(<Probe onModel={(x) => (ref.current = x)} />);
  return { ...r, model: () => ref.current! };
}

// Advances the clock, then lets the query cache's batched notifications re-render.
async function tick(ms: number) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
  for (let i = 0; i < 3; i++) await act(() => vi.advanceTimersByTimeAsync(0));
}

describe("useLocalModel", () => {
  beforeEach(() => vi.useFakeTimers());

  it("polls every 500 ms while downloading or testing and stops in a settled phase", async () => {
    const answers: ModelStatus[] = [
      { phase: "downloading", model: large, pct: 10, paused: false },
      { phase: "downloading", model: large, pct: 60, paused: false },
      { phase: "testing", model: large },
      { phase: "installed", model: large, size: 874_000_000 },
    ];
    m.api.modelStatus.mockImplementation(async () => answers.shift() ?? { phase: "installed" });
    const { model } = renderHookModel();
    await tick(10);
    expect(m.api.modelStatus).toHaveBeenCalledTimes(1);
    expect(model().status.pct).toBe(10);
    await tick(450); // t = 460
    expect(m.api.modelStatus).toHaveBeenCalledTimes(1);
    await tick(100); // t = 560
    expect(m.api.modelStatus).toHaveBeenCalledTimes(2);
    expect(model().status.pct).toBe(60);
    await tick(1000); // t = 1560
    expect(m.api.modelStatus).toHaveBeenCalledTimes(4);
    expect(model().installed).toBe(true);
    await tick(10_000);
    expect(m.api.modelStatus).toHaveBeenCalledTimes(4);
  });

  it("retries once after 300 ms, then asks every 3000 ms; a status once received stays", async () => {
    m.api.modelStatus.mockRejectedValue("backend down: missing backend port");
    const { model } = renderHookModel();
    await tick(10);
    expect(m.api.modelStatus).toHaveBeenCalledTimes(1);
    expect(model().unavailable).toBe(false); // still asking during the retry
    await tick(250); // t = 260
    expect(m.api.modelStatus).toHaveBeenCalledTimes(1);
    await tick(100); // t = 360
    expect(m.api.modelStatus).toHaveBeenCalledTimes(2);
    expect(model().unavailable).toBe(true);
    expect(model().status).toEqual({ phase: "none" });
    await tick(2900); // t = 3260
    expect(m.api.modelStatus).toHaveBeenCalledTimes(2);
    await tick(100); // t = 3360
    expect(m.api.modelStatus).toHaveBeenCalledTimes(3);

    m.api.modelStatus.mockResolvedValueOnce({ phase: "none", candidate: large });
    await tick(400); // the retry of that attempt answers
    expect(model().unavailable).toBe(false);
    expect(model().status.candidate).toBe(large);
    // Settled phase "none": no more polling.
    const calls = m.api.modelStatus.mock.calls.length;
    await tick(6000);
    expect(m.api.modelStatus).toHaveBeenCalledTimes(calls);
  });

  it("keeps a received status on screen while later requests fail", async () => {
    m.api.modelStatus
      .mockResolvedValueOnce({ phase: "downloading", model: large, pct: 5 })
      .mockRejectedValue(new Error("tcp connect error"));
    const { model } = renderHookModel();
    await tick(10);
    await tick(500 + 350); // t = 860: the poll at 500 and its retry at 800 failed
    expect(m.api.modelStatus).toHaveBeenCalledTimes(3);
    expect(model().unavailable).toBe(false);
    expect(model().status).toMatchObject({ phase: "downloading", pct: 5 });
    await tick(2900); // t = 3760
    expect(m.api.modelStatus).toHaveBeenCalledTimes(3);
    await tick(100); // t = 3860
    expect(m.api.modelStatus).toHaveBeenCalledTimes(4);
  });

  it.each([
    ["start", { phase: "none" }, "modelInstall", []],
    ["togglePause", { phase: "downloading", model: large, paused: false }, "modelPause", []],
    ["togglePause", { phase: "downloading", model: large, paused: true }, "modelInstall", [large]],
    ["cancel", { phase: "downgrade", model: large, target: small }, "modelCancel", []],
    ["acceptDowngrade", { phase: "downgrade", target: "tiny-q8_0" }, "modelInstall", ["tiny-q8_0"]],
    ["acceptDowngrade", { phase: "downgrade" }, "modelInstall", [small]],
    ["remove", { phase: "installed", model: small }, "modelDelete", []],
  ] as const)("%s from %j sends %s%j and shows the answer", async (op, from, request, args) => {
    m.api.modelStatus.mockResolvedValue(from);
    const answer = { phase: "downloading", model: "answered", pct: 1 };
    m.api[request].mockResolvedValue(answer);
    const { model, client } = renderHookModel();
    await tick(0);
    await act(() => model()[op]());
    expect(m.api[request]).toHaveBeenCalledExactlyOnceWith(...args);
    expect(client.getQueryData(modelStatusQueryKey)).toEqual(answer);
  });

  it("adds a failed operation's message to the status; the next answer replaces it", async () => {
    m.api.modelStatus.mockResolvedValue({ phase: "none", candidate: large, size: 874_000_000 });
    m.api.modelInstall.mockRejectedValueOnce(new Error("/api/model/install: 500 disk full"));
    const { model } = renderHookModel();
    await tick(0);
    await act(() => model().start());
    await tick(0);
    expect(model().status).toEqual({
      phase: "none",
      candidate: large,
      size: 874_000_000,
      error: "/api/model/install: 500 disk full",
    });
    m.api.modelInstall.mockResolvedValueOnce({ phase: "downloading", model: large, pct: 0 });
    await act(() => model().start());
    await tick(0);
    expect(model().status.error).toBeUndefined();
  });

  it("a failed operation before any answer gives phase none with the error", async () => {
    m.api.modelStatus.mockImplementation(() => new Promise(() => {}));
    m.api.modelPause.mockRejectedValue("backend down: missing backend port");
    const { model } = renderHookModel();
    await act(() => model().togglePause());
    await tick(0);
    expect(model().status).toEqual({ phase: "none", error: "backend down: missing backend port" });
  });
});

function fakeModel(status: ModelStatus, unavailable = false): LocalModel {
  return {
    status,
    unavailable,
    installed: status.phase === "installed",
    known: true,
    start: vi.fn(async () => {}),
    togglePause: vi.fn(async () => {}),
    cancel: vi.fn(async () => {}),
    acceptDowngrade: vi.fn(async () => {}),
    remove: vi.fn(async () => {}),
  };
}

const buttons = () => screen.queryAllByRole("button").map((b) => b.textContent);
const hints = () =>
  [...document.querySelectorAll('[data-slot="model-hint"]')].map((h) => h.textContent);
const bar = () => document.querySelector<HTMLElement>('[data-slot="model-progress"]');

describe("ModelInstaller", () => {
  it.each<[string, ModelStatus, boolean, string[], (string | null)[], string | null]>([
    [
      "downloading",
      { phase: "downloading", model: large, pct: 42.7, size: 1_623_000_000, paused: false },
      false,
      ["Скачивание · 42% из 1623 MB"],
      ["Пауза", "Отмена"],
      "42",
    ],
    [
      "downloading paused, no size",
      { phase: "downloading", model: large, pct: 99.9, paused: true },
      false,
      ["Пауза · 99%"],
      ["Продолжить", "Отмена"],
      "99",
    ],
    [
      "downloading without pct",
      { phase: "downloading", model: large },
      false,
      ["Скачивание · 0%"],
      ["Пауза", "Отмена"],
      "0",
    ],
    [
      "testing",
      { phase: "testing", model: large },
      false,
      ["Проверка на вашем железе…"],
      [],
      "100",
    ],
    [
      "downgrade without target",
      { phase: "downgrade", model: large },
      false,
      [
        "Железо не потянуло large-v3-turbo. Компактная модель будет работать быстро, но распознаёт чуть грубее облака.",
      ],
      ["Поставить small", "Отмена"],
      null,
    ],
    [
      "downgrade with target and size",
      { phase: "downgrade", model: large, target: small, size: 487_601_967 },
      false,
      [expect.stringContaining("Железо не потянуло") as unknown as string],
      ["Поставить small · 488 MB", "Отмена"],
      null,
    ],
    [
      "installed",
      { phase: "installed", model: small, size: 487_601_967 },
      false,
      [],
      ["Удалить модель"],
      null,
    ],
    [
      "none with candidate",
      { phase: "none", candidate: large, size: 874_000_000 },
      false,
      ["large-v3-turbo, работает без сети. Подобрана под ваше железо."],
      ["Скачать модель · 874 MB"],
      null,
    ],
    [
      "none without candidate",
      { phase: "none" },
      false,
      ["локальная модель, работает без сети. Подобрана под ваше железо."],
      ["Скачать модель"],
      null,
    ],
    [
      "an unknown phase, like none",
      { phase: "exploded" as ModelStatus["phase"], candidate: "custom-1" },
      false,
      ["custom-1, работает без сети. Подобрана под ваше железо."],
      ["Скачать модель"],
      null,
    ],
    [
      "unavailable",
      { phase: "none" },
      true,
      ["Статус не получен — не отвечает локальный сервис. Переспрашиваем…"],
      [],
      null,
    ],
    [
      "none with an error",
      { phase: "none", size: 874_000_000, error: "/api/model/install: 500 disk full" },
      false,
      ["Не удалось: /api/model/install: 500 disk full"],
      ["Скачать модель · 874 MB"],
      null,
    ],
    [
      "downloading with an error",
      { phase: "downloading", pct: 3, paused: true, error: "/api/model/install: 409 busy" },
      false,
      ["Пауза · 3%", "Не удалось: /api/model/install: 409 busy"],
      ["Продолжить", "Отмена"],
      "3",
    ],
  ])("%s", (_, status, unavailable, hintTexts, buttonTexts, barValue) => {
    render(<ModelInstaller model={fakeModel(status, unavailable)} />);
    expect(hints()).toEqual(hintTexts);
    expect(buttons()).toEqual(buttonTexts);
    expect(bar()?.getAttribute("aria-valuenow") ?? null).toBe(barValue);
  });

  it("shows the installed model's row and the bar's fill and dimming", () => {
    const { rerender } = render(
      <ModelInstaller model={fakeModel({ phase: "installed", model: small, size: 487_601_967 })} />,
    );
    const row = document.querySelector<HTMLElement>('[data-slot="settings-row"]')!;
    expect(row).toHaveTextContent("Модель установлена");
    expect(row).toHaveTextContent("small · 488 MB");
    expect(row.querySelector('[data-icon="check"]')).not.toBeNull();
    expect(screen.getByRole("button").querySelector('[data-icon="trash"]')).not.toBeNull();

    rerender(<ModelInstaller model={fakeModel({ phase: "downloading", pct: 42.7 })} />);
    expect((bar()!.firstElementChild as HTMLElement).style.width).toBe("42%");
    expect(bar()!.style.opacity).toBe("");
    rerender(<ModelInstaller model={fakeModel({ phase: "testing" })} />);
    expect((bar()!.firstElementChild as HTMLElement).style.width).toBe("100%");
    expect(bar()!.style.opacity).toBe("0.5");
  });

  it.each<[ModelStatus, string, keyof LocalModel]>([
    [{ phase: "none" }, "Скачать модель", "start"],
    [{ phase: "downloading", paused: false }, "Пауза", "togglePause"],
    [{ phase: "downloading", paused: true }, "Продолжить", "togglePause"],
    [{ phase: "downloading" }, "Отмена", "cancel"],
    [{ phase: "downgrade" }, "Поставить small", "acceptDowngrade"],
    [{ phase: "downgrade" }, "Отмена", "cancel"],
    [{ phase: "installed" }, "Удалить модель", "remove"],
  ])("in %j the button %s runs %s", async (status, label, op) => {
    const model = fakeModel(status);
    render(<ModelInstaller model={model} />);
    await userEvent.click(screen.getByRole("button", { name: label }));
    expect(model[op]).toHaveBeenCalledTimes(1);
  });
});

describe("RecognitionScreen", () => {
  const segment = (name: string) =>
    within(document.querySelector<HTMLElement>('[data-slot="segmented-control"]')!).getByRole(
      "button",
      { name },
    );

  it("offers «Локально» only with an installed model and switches both ways", async () => {
    m.api.modelStatus.mockResolvedValue({ phase: "installed", model: small, size: 487_601_967 });
    renderWithQueries(<RecognitionScreen />);
    expect(screen.getByText(/Где распознаётся речь\. Локально — офлайн/)).toBeInTheDocument();
    expect(screen.getByText("Локальная модель")).toBeInTheDocument();
    await waitFor(() => expect(segment("Локально")).toBeEnabled());
    expect(screen.queryByText(/станет доступно/)).toBeNull();
    await userEvent.click(segment("Локально"));
    expect(useAppStore.getState()).toMatchObject({ sttMode: "local", localModeEverEnabled: true });
    expect(segment("Локально")).toHaveAttribute("aria-pressed", "true");
    await userEvent.click(segment("Облако"));
    expect(useAppStore.getState().sttMode).toBe("cloud");
  });

  it("without a model shows cloud, disables «Локально» and hints at the installer", async () => {
    m.api.modelStatus.mockResolvedValue({ phase: "none", candidate: large });
    renderWithQueries(<RecognitionScreen />);
    await screen.findByText("«Локально» станет доступно после установки модели — кнопка ниже.");
    expect(segment("Локально")).toBeDisabled();
    expect(segment("Облако")).toHaveAttribute("aria-pressed", "true");
  });

  it("while the status is unavailable says so and choosing «Локально» changes nothing", async () => {
    m.api.modelStatus.mockRejectedValue("backend down: missing backend port");
    renderWithQueries(<RecognitionScreen />);
    await screen.findByText(
      "Статус локальной модели не получен — переспрашиваем.",
      {},
      { timeout: 2000 },
    );
    await userEvent.click(segment("Локально"));
    expect(useAppStore.getState().sttMode).toBe("cloud");
  });

  it.each<[string, () => void, string]>([
    [
      "a status other than installed",
      () => m.api.modelStatus.mockResolvedValue({ phase: "none" }),
      "cloud",
    ],
    [
      "an unreachable backend",
      () => m.api.modelStatus.mockRejectedValue("backend down: missing backend port"),
      "cloud",
    ],
    [
      "an installed model",
      () => m.api.modelStatus.mockResolvedValue({ phase: "installed", model: small }),
      "local",
    ],
  ])("a stored «local» with %s becomes %s", async (_, arrange, expected) => {
    useAppStore.getState().setSttMode("local");
    arrange();
    renderWithQueries(<RecognitionScreen />);
    // Not before the backend has answered.
    expect(useAppStore.getState().sttMode).toBe("local");
    await waitFor(() => expect(m.api.modelStatus).toHaveBeenCalled());
    await waitFor(() => expect(useAppStore.getState().sttMode).toBe(expected), { timeout: 2000 });
    if (expected === "local") expect(segment("Локально")).toHaveAttribute("aria-pressed", "true");
  });

  it("a model deleted while «local» is chosen puts the mode back to cloud", async () => {
    m.api.modelStatus.mockResolvedValue({ phase: "installed", model: small });
    m.api.modelDelete.mockResolvedValue({ phase: "none", candidate: large });
    useAppStore.getState().setSttMode("local");
    renderWithQueries(<RecognitionScreen />);
    await userEvent.click(await screen.findByRole("button", { name: "Удалить модель" }));
    await waitFor(() => expect(useAppStore.getState().sttMode).toBe("cloud"));
    expect(segment("Локально")).toBeDisabled();
  });
});

function Fallback() {
  useLocalModeFallback();
  return null;
}

describe("useLocalModeFallback", () => {
  beforeEach(() => resetLocalModeFallbackForTests());

  it.each<[string, () => void, string]>([
    ["installed", () => m.api.modelStatus.mockResolvedValue({ phase: "installed" }), "local"],
    ["downloading", () => m.api.modelStatus.mockResolvedValue({ phase: "downloading" }), "cloud"],
    ["downgrade", () => m.api.modelStatus.mockResolvedValue({ phase: "downgrade" }), "cloud"],
    [
      "no port handed off",
      () => m.api.modelStatus.mockRejectedValue("backend down: missing backend port"),
      "cloud",
    ],
  ])("a stored «local» with the backend %s becomes %s", async (_, arrange, expected) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    new FakeBridge().install();
    useAppStore.getState().setSttMode("local");
    arrange();
    render(<Fallback />);
    await waitFor(() => expect(m.api.modelStatus).toHaveBeenCalledTimes(1));
    await waitFor(() => expect(useAppStore.getState().sttMode).toBe(expected));
  });

  it("waits for the hand-off before asking, and runs once per run", async () => {
    new FakeBridge().install();
    const handoff = deferred<void>();
    m.settled.promise = handoff.promise;
    m.api.modelStatus.mockResolvedValue({ phase: "installed" });
    useAppStore.getState().setSttMode("local");
    const first = render(<Fallback />);
    await act(async () => {});
    expect(m.api.modelStatus).not.toHaveBeenCalled();
    handoff.resolve();
    await waitFor(() => expect(m.api.modelStatus).toHaveBeenCalledTimes(1));
    first.unmount();
    render(<Fallback />);
    await act(async () => {});
    expect(m.api.modelStatus).toHaveBeenCalledTimes(1);
    expect(useAppStore.getState().sttMode).toBe("local");
  });

  it.each([
    ["outside the shell", "local", false],
    ["with a stored «cloud»", "cloud", true],
  ] as const)("does nothing %s", async (_, stored, shell) => {
    if (shell) new FakeBridge().install();
    useAppStore.getState().setSttMode(stored);
    render(<Fallback />);
    await act(async () => {});
    expect(m.api.modelStatus).not.toHaveBeenCalled();
    expect(useAppStore.getState().sttMode).toBe(stored);
  });
});
