import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, FakeBridge, removeBridge } from "@/test/fake-bridge";
import { defaultAppState, useAppStore } from "@/store/app-store";
import { demoPhrase, Onboarding } from "./onboarding";
import { detectPlatform, getTargetOs, probeMicrophone } from "./platform";

function stubUserAgent(ua: string) {
  vi.spyOn(navigator, "userAgent", "get").mockReturnValue(ua);
}

function stubMedia(getUserMedia: (() => Promise<MediaStream>) | undefined) {
  vi.stubGlobal("navigator", {
    userAgent: navigator.userAgent,
    mediaDevices: getUserMedia ? { getUserMedia } : undefined,
  });
}

const streamWith = (stop: () => void) =>
  ({ getTracks: () => [{ stop }, { stop }] }) as unknown as MediaStream;

const domError = (name: string) => Object.assign(new Error(name), { name });

/** Flushes resolved promises (and their renders). */
const settle = () => act(async () => {});

const click = (name: string | RegExp) =>
  act(async () => {
    fireEvent.click(screen.getByRole("button", { name }));
  });

const steps = () =>
  [...document.querySelectorAll("li[data-step]")].map((li) => li.getAttribute("data-step"));

const counter = () => document.querySelector("[data-slot=step-counter]")?.textContent;

beforeEach(() => {
  useAppStore.setState({ ...defaultAppState });
});

afterEach(() => {
  removeBridge();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("platform", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "macos"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "linux"],
  ])("reads %s as %s outside the shell", async (ua, os) => {
    stubUserAgent(ua);
    expect(detectPlatform()).toBe(os);
    expect(await getTargetOs()).toBe(os);
  });

  it("asks the native side inside the shell", async () => {
    stubUserAgent("Mozilla/5.0 (X11; Linux x86_64)");
    new FakeBridge("main").on("target_os", () => "macos").install();
    expect(await getTargetOs()).toBe("macos");
  });

  it("stops every track of a granted stream", async () => {
    const stop = vi.fn();
    stubMedia(async () => streamWith(stop));
    expect(await probeMicrophone()).toBe("granted");
    expect(stop).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["NotAllowedError", "denied"],
    ["SecurityError", "denied"],
    ["NotFoundError", "unavailable"],
  ])("reads a refusal %s as %s", async (name, answer) => {
    stubMedia(() => Promise.reject(domError(name)));
    expect(await probeMicrophone()).toBe(answer);
  });

  it("has no microphone without media devices", async () => {
    stubMedia(undefined);
    expect(await probeMicrophone()).toBe("unavailable");
  });
});

describe("Onboarding", () => {
  it("walks the four macOS steps; an opener that fails still advances", async () => {
    stubUserAgent("Mozilla/5.0 (X11; Linux x86_64)");
    const opened = deferred<null>();
    const bridge = new FakeBridge("main")
      .on("target_os", () => "macos")
      .on("open_input_monitoring_settings", () => opened.promise)
      .on("open_accessibility_settings", () => {
        throw "open: failed";
      })
      .install();
    render(<Onboarding />);
    // The first guess from the user agent, then the native answer.
    expect(steps()).toEqual(["mic", "test"]);
    await settle();
    expect(steps()).toEqual(["input", "a11y", "mic", "test"]);
    expect(counter()).toBe("Шаг 1 из 4");
    expect(screen.getByText("Accessibility")).toBeInTheDocument();

    await click("Открыть настройки");
    // The button stays disabled until the opener has answered.
    expect(screen.getByRole("button", { name: "Открыть настройки" })).toBeDisabled();
    expect(counter()).toBe("Шаг 1 из 4");
    await act(async () => opened.resolve(null));
    expect(counter()).toBe("Шаг 2 из 4");
    expect(document.querySelector("li[data-step=input]")).toHaveAttribute("data-status", "done");
    // A finished step shows no badge; the coming ones do.
    expect(screen.queryByText("Input Monitoring")).toBeNull();
    expect(screen.getByText("Доступ к записи")).toBeInTheDocument();

    await click("Открыть настройки");
    expect(counter()).toBe("Шаг 3 из 4");
    expect(bridge.callsOf("open_accessibility_settings")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Разрешить" })).toBeInTheDocument();
  });

  it("shows only the microphone and the first dictation outside macOS", async () => {
    stubUserAgent("Mozilla/5.0 (X11; Linux x86_64)");
    new FakeBridge("main").on("target_os", () => "linux").install();
    render(<Onboarding />);
    await settle();
    expect(steps()).toEqual(["mic", "test"]);
    expect(counter()).toBe("Шаг 1 из 2");
    expect(
      screen.getByText("Чтобы слышать твою речь. Звук обрабатывается и нигде не сохраняется."),
    ).toBeInTheDocument();
  });

  it("on Linux the first dictation's hint names the registered push-to-talk chord", async () => {
    stubMedia(undefined);
    new FakeBridge("main").on("target_os", () => "linux").install();
    useAppStore.setState({ hotkey: "Ctrl+Alt+KeyD", hotkeyMode: "combo" });
    render(<Onboarding />);
    await settle();
    await click("Разрешить");
    await click("Продолжить");
    expect(
      screen.getByText("Удерживай Ctrl+Alt+D и продиктуй что-нибудь — проверим, что всё работает."),
    ).toBeInTheDocument();
  });

  it("advances 650 ms after a granted probe, and not once the screen has gone", async () => {
    stubMedia(async () => streamWith(() => {}));
    vi.useFakeTimers();
    const first = render(<Onboarding />);
    await click("Разрешить");
    expect(screen.getByText("Доступ выдан")).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(649));
    expect(counter()).toBe("Шаг 1 из 2");
    act(() => vi.advanceTimersByTime(1));
    expect(counter()).toBe("Шаг 2 из 2");
    first.unmount();

    const second = render(<Onboarding />);
    await click("Разрешить");
    // Past the page's own zero-delay work (the focus that followed the earlier step change).
    act(() => vi.advanceTimersByTime(1));
    expect(vi.getTimerCount()).toBe(1);
    second.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("offers the settings pane and a retry when denied, and going on when there is no microphone", async () => {
    const answers = [domError("NotAllowedError"), domError("NotFoundError")];
    stubMedia(() => Promise.reject(answers.shift()));
    render(<Onboarding />);
    await click("Разрешить");
    expect(screen.getByText("Доступ заблокирован")).toBeInTheDocument();
    // The answer replaced the button that had the focus: the focus is on the step's first
    // button now, and the answer is a status.
    await waitFor(() => expect(document.activeElement).toHaveTextContent(/Privacy → Microphone/));
    expect(screen.getByRole("status")).toHaveTextContent("Доступ заблокирован");
    expect(screen.getByRole("button", { name: /Privacy → Microphone/ })).toBeInTheDocument();
    await click(/Повторить/);
    expect(screen.getByText("Микрофон не найден")).toBeInTheDocument();
    await click("Продолжить");
    expect(counter()).toBe("Шаг 2 из 2");
  });

  it("keeps the focus in the step while the probe runs, then puts it on the way on", async () => {
    const answer = deferred<MediaStream>();
    stubMedia(() => answer.promise);
    render(<Onboarding />);
    const allow = screen.getByRole("button", { name: "Разрешить" });
    allow.focus();
    await click("Разрешить");
    // The probing button is disabled: the step holds the focus meanwhile.
    const step = screen.getByRole("region", { name: "Микрофон" });
    await waitFor(() => expect(step).toHaveFocus());
    answer.reject(domError("NotFoundError"));
    await settle();
    expect(screen.getByRole("status")).toHaveTextContent("Микрофон не найден");
    await waitFor(() => expect(screen.getByRole("button", { name: "Продолжить" })).toHaveFocus());
  });

  it("types the phrase in 20 ticks after the listening pause, then finishes", async () => {
    stubMedia(undefined);
    vi.useFakeTimers();
    render(<Onboarding />);
    await click("Разрешить");
    await click("Продолжить");
    expect(screen.getByText("Здесь появится твоя речь…")).toBeInTheDocument();

    await click("Диктовать");
    expect(screen.getByRole("button", { name: "Слушаю…" })).toBeInTheDocument();
    // A click while listening is ignored.
    await click("Слушаю…");
    act(() => vi.advanceTimersByTime(1200));
    expect(screen.getByRole("button", { name: "Распознаю…" })).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(26));
    expect(screen.getByText(demoPhrase.slice(0, 2))).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(26 * 18));
    expect(screen.queryByText(demoPhrase)).toBeNull();
    act(() => vi.advanceTimersByTime(26));
    expect(screen.getByText(demoPhrase)).toBeInTheDocument();
    expect(useAppStore.getState().onboarded).toBe(false);
    await click("Всё работает — войти в Talvo");
    expect(useAppStore.getState().onboarded).toBe(true);
  });

  it("skips the dictation at once while it types", async () => {
    stubMedia(undefined);
    vi.useFakeTimers();
    render(<Onboarding />);
    await click("Разрешить");
    await click("Продолжить");
    await click("Диктовать");
    act(() => vi.advanceTimersByTime(1200 + 26 * 5));
    await click("Пропустить");
    expect(useAppStore.getState().onboarded).toBe(true);
  });
});
