import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MotionGlobalConfig } from "motion/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAppStore } from "@/store/app-store";
import { deferred, FakeBridge, removeBridge } from "@/test/fake-bridge";
import { ErrorBanner } from "./error-banner";

const modelStatus = vi.hoisted(() => vi.fn());
vi.mock("./client", () => ({ api: { modelStatus } }));

// The banner's fade is not under test here: it leaves the document at once.
MotionGlobalConfig.skipAnimations = true;

const showError = (text: string | null) => act(() => useAppStore.getState().setPipelineError(text));

beforeEach(() => {
  useAppStore.getState().reset();
  modelStatus.mockReset().mockResolvedValue({ phase: "installed" });
});
afterEach(removeBridge);

describe("ErrorBanner", () => {
  it("shows nothing without an error, then the title, hint and raw text", async () => {
    render(<ErrorBanner />);
    expect(screen.queryByRole("alert")).toBeNull();
    await showError("/api/dictate: 401 expired");
    const alert = screen.getByRole("alert");
    expect(alert).toHaveTextContent("Auth не принят");
    expect(alert).toHaveTextContent(
      "Сессия Norik истекла или не принята. Войди заново через Norik.",
    );
    expect(alert).toHaveTextContent("/api/dictate: 401 expired");
    expect(screen.getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Скрыть",
    ]);
    expect(modelStatus).not.toHaveBeenCalled();

    await userEvent.click(screen.getByRole("button", { name: "Скрыть" }));
    expect(useAppStore.getState().pipelineError).toBeNull();
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("runs the System Settings openers of its kind inside the shell", async () => {
    const bridge = new FakeBridge().install();
    render(<ErrorBanner />);
    await showError("CGEventTap: Input Monitoring not granted");
    await userEvent.click(screen.getByRole("button", { name: "Input Monitoring" }));
    await userEvent.click(screen.getByRole("button", { name: "Accessibility" }));
    expect(bridge.calls.map((c) => c.cmd).filter((c) => c !== "target_os")).toEqual([
      "open_input_monitoring_settings",
      "open_accessibility_settings",
    ]);
    await showError("NotAllowedError: microphone");
    await userEvent.click(screen.getByRole("button", { name: "Privacy → Microphone" }));
    expect(bridge.calls.at(-1)!.cmd).toBe("open_microphone_settings");
    // The actions leave the banner as it was.
    expect(useAppStore.getState().pipelineError).toBe("NotAllowedError: microphone");
  });

  it.each([
    ["CGEventTap: Input Monitoring not granted", "Клавиатура недоступна", "нужна сессия X11"],
    ["NotAllowedError: microphone", "Доступ к микрофону не выдан", "настройках звука"],
    ["something odd", "Pipeline ошибка", "~/.local/state/app.talvo.desktop/logs/Talvo.log"],
    [
      "build_input_stream: микрофон не найден: звуковая система (PulseAudio, PipeWire или ALSA) не дала устройства записи (Illegal combination of I/O devices)",
      "Микрофон не найден",
      "запусти звуковой сервер",
    ],
    ["no input device", "Микрофон не найден", "Подключи микрофон"],
  ])("on Linux %j offers no macOS pane and says %s", async (text, title, hint) => {
    const bridge = new FakeBridge().on("target_os", () => "linux").install();
    render(<ErrorBanner />);
    await act(async () => {});
    await showError(text);
    const alert = screen.getByRole("alert");
    expect(alert).toHaveTextContent(title);
    expect(alert).toHaveTextContent(hint);
    expect(alert).not.toHaveTextContent(/Console|Privacy/);
    expect(screen.getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Скрыть",
    ]);
    expect(bridge.calls.filter((c) => c.cmd.startsWith("open_"))).toEqual([]);
  });

  it("offers local recognition after a network failure in cloud mode with a model installed", async () => {
    render(<ErrorBanner />);
    await showError("Load failed");
    const button = await screen.findByRole("button", { name: "Переключиться на локальную" });
    expect(screen.getByRole("alert")).toHaveTextContent(
      "Локальная модель установлена — переключитесь на «Локально», чтобы распознавать без сети.",
    );
    expect(modelStatus).toHaveBeenCalledTimes(1);
    await userEvent.click(button);
    expect(useAppStore.getState()).toMatchObject({ sttMode: "local", pipelineError: null });
  });

  it.each([
    ["local mode", "local", "Load failed", { phase: "installed" }],
    ["no model installed", "cloud", "/api/dictate: 503 busy", { phase: "none" }],
    ["a failing status request", "cloud", "Load failed", new Error("backend down")],
    ["a kind without the offer", "cloud", "/api/dictate: 429 x", { phase: "installed" }],
  ] as const)("no offer with %s", async (_n, mode, text, status) => {
    if (status instanceof Error) modelStatus.mockRejectedValue(status);
    else modelStatus.mockResolvedValue(status);
    useAppStore.setState({ sttMode: mode });
    render(<ErrorBanner />);
    await showError(text);
    await act(async () => {});
    expect(screen.getByRole("alert")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Переключиться на локальную" })).toBeNull();
  });

  it("ignores a status answer that arrives after the error changed", async () => {
    const late = deferred<{ phase: string }>();
    modelStatus.mockReturnValueOnce(late.promise).mockResolvedValueOnce({ phase: "none" });
    render(<ErrorBanner />);
    await showError("Load failed");
    await showError("/api/dictate: 502 x");
    await act(async () => late.resolve({ phase: "installed" }));
    expect(screen.getByRole("alert")).toHaveTextContent("Сервер недоступен");
    expect(screen.queryByRole("button", { name: "Переключиться на локальную" })).toBeNull();
  });
});
