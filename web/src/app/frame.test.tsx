import { useState, type ReactNode } from "react";
import { QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFocusStays } from "@/lib/a11y";
import { defaultAppState, useAppStore } from "@/store/app-store";
import { AppOrOnboarding, TRANSITION_MS } from "./app-or-onboarding";
import { createQueryClient } from "./query-client";
import { MainPanel, type ScreenRenderer } from "./main-panel";
import { AppRoutes } from "./routes";
import { nextUiScale, useUiZoom } from "./use-ui-zoom";

function setReducedMotion(on: boolean) {
  vi.stubGlobal("matchMedia", (query: string) => ({
    matches: on && query === "(prefers-reduced-motion: reduce)",
    media: query,
    addEventListener: () => {},
    removeEventListener: () => {},
  }));
}

beforeEach(() => {
  useAppStore.setState({ ...defaultAppState });
  setReducedMotion(false);
});

afterEach(() => {
  localStorage.removeItem("norik_access");
  vi.restoreAllMocks();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("AppRoutes", () => {
  it.each([
    ["/", true],
    ["/elsewhere", false],
  ])("%s mounts the main window: %s", async (path, main) => {
    useAppStore.setState({ onboarded: true });
    // Signed in (outside the shell the tokens live in the page's storage).
    localStorage.setItem("norik_access", "token");
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => Response.json({ providers: [] })),
    );
    const { container } = render(
      <QueryClientProvider client={createQueryClient()}>
        <MemoryRouter initialEntries={[path]}>
          <AppRoutes />
        </MemoryRouter>
      </QueryClientProvider>,
    );
    if (main) {
      expect(await screen.findByText("Talvo")).toBeInTheDocument();
      expect(screen.getByRole("button", { name: "Настройки" })).toBeInTheDocument();
      expect(document.documentElement.style.getPropertyValue("zoom")).toBe("1");
    } else {
      expect(container).toBeEmptyDOMElement();
    }
  });

  it("the overlay page shows the pill and runs no zoom keys", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { container } = render(
      <MemoryRouter initialEntries={["/overlay"]}>
        <AppRoutes />
      </MemoryRouter>,
    );
    expect(container.querySelector('[data-slot="pill"]')).toBeInTheDocument();
    expect(container.querySelector('[data-slot="main-window"]')).toBeNull();
    expect(fireEvent.keyDown(window, { key: "=", metaKey: true })).toBe(true);
    expect(useAppStore.getState().uiScale).toBe(1);
    expect(document.documentElement.style.getPropertyValue("zoom")).toBe("");
  });
});

describe("zoom", () => {
  it.each([
    [1, "=", 1.1],
    [1, "+", 1.1],
    [1.1, "=", 1.1],
    [1.1, "-", 1],
    [1, "_", 0.9],
    [0.9, "-", 0.9],
    [0.9, "0", 1],
    [1.2, "=", 1.1],
    [1.2, "-", 0.9],
    [1.2, "0", 1],
    [1, "a", null],
  ])("from %f key %s gives %s", (from, key, expected) => {
    expect(nextUiScale(from, key)).toBe(expected);
  });

  function Zoomed() {
    useUiZoom();
    return null;
  }

  it.each([
    ["Cmd", { metaKey: true }],
    ["Ctrl", { ctrlKey: true }],
  ])("%s+= zooms, only changes are written, and the root follows", (_name, mod) => {
    const { unmount } = render(<Zoomed />);
    expect(document.documentElement.style.getPropertyValue("zoom")).toBe("1");
    const writes = vi.fn();
    const unsub = useAppStore.subscribe(writes);
    expect(fireEvent.keyDown(window, { key: "=", ...mod })).toBe(false);
    expect(useAppStore.getState().uiScale).toBe(1.1);
    expect(document.documentElement.style.getPropertyValue("zoom")).toBe("1.1");
    fireEvent.keyDown(window, { key: "=", ...mod });
    expect(writes).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(window, { key: "-", ...mod });
    fireEvent.keyDown(window, { key: "-", ...mod });
    expect(useAppStore.getState().uiScale).toBe(0.9);
    fireEvent.keyDown(window, { key: "0", ...mod });
    expect(useAppStore.getState().uiScale).toBe(1);
    unsub();
    unmount();
    expect(document.documentElement.style.getPropertyValue("zoom")).toBe("");
  });

  it("keys without Cmd or Ctrl keep their default action", () => {
    render(<Zoomed />);
    expect(fireEvent.keyDown(window, { key: "=" })).toBe(true);
    expect(fireEvent.keyDown(window, { key: "k", metaKey: true })).toBe(true);
    expect(useAppStore.getState().uiScale).toBe(1);
  });
});

describe("AppOrOnboarding", () => {
  const phase = (c: HTMLElement) => c.querySelector("[data-phase]")?.getAttribute("data-phase");
  const panelLayer = (c: HTMLElement) => c.querySelector('[data-slot="app-layer"]')!;
  // The panel's home screen reads the history and the dictionary.
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={createQueryClient()}>{children}</QueryClientProvider>
  );

  it("cross-fades from onboarding to the app over 1 s", () => {
    vi.useFakeTimers();
    const { container } = render(<AppOrOnboarding />, { wrapper });
    expect(phase(container)).toBe("onboarding");
    expect(panelLayer(container)).toHaveAttribute("aria-hidden", "true");
    expect(panelLayer(container)).toHaveAttribute("inert");
    expect(panelLayer(container)).toHaveStyle({ opacity: "0", transform: "scale(1.05)" });

    act(() => useAppStore.getState().setOnboarded(true));
    expect(phase(container)).toBe("transition");
    expect(panelLayer(container)).not.toHaveAttribute("aria-hidden");
    expect(panelLayer(container)).toHaveStyle({ opacity: "1", transform: "scale(1)" });
    const onboardingLayer = container.querySelector('[data-slot="onboarding-layer"]')!;
    expect(onboardingLayer).toHaveStyle({ opacity: "0", pointerEvents: "none" });

    act(() => vi.advanceTimersByTime(TRANSITION_MS - 1));
    expect(phase(container)).toBe("transition");
    act(() => vi.advanceTimersByTime(1));
    expect(phase(container)).toBeUndefined();
    expect(container.querySelector('[data-slot="onboarding-layer"]')).toBeNull();
    expect(screen.getByText("Talvo")).toBeInTheDocument();
  });

  it("with reduced motion switches at once and animates nothing", () => {
    setReducedMotion(true);
    const { container } = render(<AppOrOnboarding />, { wrapper });
    expect(panelLayer(container).getAttribute("style")).toContain("transition: none");
    act(() => useAppStore.getState().setOnboarded(true));
    expect(phase(container)).toBeUndefined();
    expect(container.querySelector('[data-slot="onboarding-layer"]')).toBeNull();
  });

  it("an onboarded start shows the panel alone", () => {
    useAppStore.setState({ onboarded: true });
    const { container } = render(<AppOrOnboarding />, { wrapper });
    expect(phase(container)).toBeUndefined();
    expect(container.querySelector('[data-slot="main-panel"]')).toBeInTheDocument();
  });

  it("drops the timer when it goes away during the transition", () => {
    vi.useFakeTimers();
    const set = vi.spyOn(globalThis, "setTimeout");
    const cleared = vi.spyOn(globalThis, "clearTimeout");
    const { unmount } = render(<AppOrOnboarding />, { wrapper });
    act(() => useAppStore.getState().setOnboarded(true));
    const i = set.mock.calls.findIndex((c) => c[1] === TRANSITION_MS);
    expect(i).toBeGreaterThanOrEqual(0);
    unmount();
    expect(cleared).toHaveBeenCalledWith(set.mock.results[i].value);
  });
});

function Phases() {
  const [started, setStarted] = useState(false);
  const box = useFocusStays();
  return (
    <div ref={box}>
      {started ? (
        <button key="next">дальше</button>
      ) : (
        <button key="start" onClick={() => setStarted(true)}>
          начать
        </button>
      )}
    </div>
  );
}

function Vanishing() {
  const [shown, setShown] = useState(true);
  return shown ? <button onClick={() => setShown(false)}>уйти</button> : <p>ушла</p>;
}

describe("MainPanel", () => {
  const screens: Record<string, ScreenRenderer> = {
    settings: (_e, push) => (
      <button onClick={() => push({ kind: "detail", title: "Горячие клавиши", id: "hotkeys" })}>
        open detail
      </button>
    ),
    detail: (e) => <p>detail {e.id}</p>,
  };

  it("settings, a detail screen, back, back returns home with the brand header", () => {
    const { container } = render(<MainPanel screens={screens} />);
    const body = () => container.querySelector('[data-slot="screen"]')!;
    expect(body()).toHaveAttribute("data-kind", "home");
    expect(container.querySelector('[data-slot="alert-slot"]')).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "Настройки" }));
    expect(screen.getByRole("heading", { name: "Настройки" })).toBeInTheDocument();
    expect(screen.queryByText("Talvo")).toBeNull();
    expect(body()).toHaveAttribute("data-direction", "push");

    fireEvent.click(screen.getByText("open detail"));
    expect(screen.getByText("detail hotkeys")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Горячие клавиши" })).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "Назад" }));
    expect(body()).toHaveAttribute("data-kind", "settings");
    expect(body()).toHaveAttribute("data-direction", "pop");
    fireEvent.click(screen.getByRole("button", { name: "Назад" }));
    expect(body()).toHaveAttribute("data-kind", "home");
    expect(screen.getByText("Talvo")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Настройки" })).toBeInTheDocument();
  });

  it("each move puts the focus on the new screen, a region named by its title", () => {
    render(<MainPanel screens={screens} />);
    const focused = () => document.activeElement as HTMLElement;
    // The first screen takes the focus when nothing has it.
    expect(focused()).toBe(screen.getByRole("region", { name: "Talvo" }));
    fireEvent.click(screen.getByRole("button", { name: "Настройки" }));
    expect(focused()).toBe(screen.getByRole("region", { name: "Настройки" }));
    expect(focused()).toHaveAttribute("data-slot", "screen");
    expect(screen.getByRole("button", { name: "Назад" })).toHaveTextContent("");
    fireEvent.click(screen.getByText("open detail"));
    expect(focused()).toBe(screen.getByRole("region", { name: "Горячие клавиши" }));
    fireEvent.click(screen.getByRole("button", { name: "Назад" }));
    expect(focused()).toBe(screen.getByRole("region", { name: "Настройки" }));
  });

  it("a focused control that goes away leaves the focus on the screen", async () => {
    const gone: Record<string, ScreenRenderer> = {
      home: () => <Vanishing />,
    };
    render(<MainPanel screens={gone} />);
    screen.getByRole("button", { name: "уйти" }).focus();
    fireEvent.click(screen.getByRole("button", { name: "уйти" }));
    await waitFor(() =>
      expect(document.activeElement).toBe(screen.getByRole("region", { name: "Talvo" })),
    );
  });

  it("a screen shown while the window is in the background takes the focus anew on return", () => {
    vi.useFakeTimers();
    const away = vi.spyOn(document, "hasFocus").mockReturnValue(false);
    render(<MainPanel screens={screens} />);
    fireEvent.click(screen.getByRole("button", { name: "Настройки" }));
    const region = screen.getByRole("region", { name: "Настройки" });
    expect(region).toHaveFocus();
    const focused = vi.fn();
    region.addEventListener("focus", focused);
    away.mockReturnValue(true);
    act(() => {
      window.dispatchEvent(new FocusEvent("focus"));
      vi.advanceTimersByTime(100);
    });
    expect(focused).toHaveBeenCalledTimes(1);
    expect(region).toHaveFocus();
    // Once only.
    act(() => {
      window.dispatchEvent(new FocusEvent("focus"));
      vi.advanceTimersByTime(100);
    });
    expect(focused).toHaveBeenCalledTimes(1);
  });

  it("a part that keeps the focus itself hands it on before the screen takes it", async () => {
    // The part comes with a later screen, after the panel.
    render(<MainPanel screens={{ settings: () => <Phases /> }} />);
    fireEvent.click(screen.getByRole("button", { name: "Настройки" }));
    screen.getByRole("button", { name: "начать" }).focus();
    fireEvent.click(screen.getByRole("button", { name: "начать" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "дальше" })).toHaveFocus());
  });

  it("Esc closes the error banner first, then goes back; the root stays", () => {
    const { container } = render(<MainPanel screens={screens} />);
    const body = () => container.querySelector('[data-slot="screen"]')!;
    fireEvent.click(screen.getByRole("button", { name: "Настройки" }));
    fireEvent.click(screen.getByText("open detail"));
    act(() => useAppStore.getState().setPipelineError("network timeout"));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(useAppStore.getState().pipelineError).toBeNull();
    expect(body()).toHaveAttribute("data-kind", "detail");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(body()).toHaveAttribute("data-kind", "settings");
    expect(document.activeElement).toBe(screen.getByRole("region", { name: "Настройки" }));
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.keyDown(window, { key: "Escape" });
    expect(body()).toHaveAttribute("data-kind", "home");
  });

  it("rebuilds the screen afresh on every move", () => {
    const { container } = render(<MainPanel screens={screens} />);
    fireEvent.click(screen.getByRole("button", { name: "Настройки" }));
    const first = container.querySelector('[data-slot="screen"]');
    fireEvent.click(screen.getByRole("button", { name: "Назад" }));
    fireEvent.click(screen.getByRole("button", { name: "Настройки" }));
    expect(container.querySelector('[data-slot="screen"]')).not.toBe(first);
  });
});
