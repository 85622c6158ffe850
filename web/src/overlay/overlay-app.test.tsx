import { act, render, waitFor, within } from "@testing-library/react";
import { MotionGlobalConfig } from "motion/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { Monitor } from "@/shell";
import { defaultAppState, useAppStore } from "@/store/app-store";
import { FakeBridge, removeBridge } from "@/test/fake-bridge";
import { OverlayApp, PasteHint } from "./overlay-app";

const flush = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));

const monitor = (x: number, width: number, scaleFactor = 1): Monitor => ({
  name: null,
  position: { x: x * scaleFactor, y: 0 },
  size: { width: width * scaleFactor, height: 1080 * scaleFactor },
  scaleFactor,
});

/** A shell with one window whose position and size follow the page's commands. */
function overlayShell(monitors: Monitor[], at = { x: 900, y: 944 }, scale = 1) {
  const win = { ...at, width: 44, height: 56 };
  const b = new FakeBridge("overlay").install();
  b.on("plugin:window|available_monitors", () => monitors)
    .on("plugin:window|primary_monitor", () => monitors[0] ?? null)
    .on("plugin:window|current_monitor", () => monitors[0] ?? null)
    .on("plugin:window|outer_size", () => ({
      width: win.width * scale,
      height: win.height * scale,
    }))
    .on("plugin:window|outer_position", () => ({ x: win.x * scale, y: win.y * scale }))
    .on("plugin:window|set_size", (a) => {
      win.width = a.width as number;
      win.height = a.height as number;
      return null;
    })
    .on("plugin:window|set_position", (a) => {
      win.x = a.x as number;
      win.y = a.y as number;
      return null;
    });
  return { b, win };
}

const sizes = (b: FakeBridge) => b.callsOf("plugin:window|set_size").map((c) => c.args.width);
const moves = (b: FakeBridge) =>
  b.callsOf("plugin:window|set_position").map((c) => [c.args.x, c.args.y]);
const slot = (c: HTMLElement, name: string) => c.querySelector(`[data-slot="${name}"]`);

// Badges come and go at once, so the states can be read without waiting for their animations.
beforeAll(() => {
  MotionGlobalConfig.skipAnimations = true;
});
afterAll(() => {
  MotionGlobalConfig.skipAnimations = false;
});

beforeEach(() => {
  useAppStore.setState({ ...defaultAppState, language: "en" });
});
afterEach(() => {
  removeBridge();
  vi.useRealTimers();
});

describe("OverlayApp", () => {
  it("follows a scripted dictation through every state, with its badges and window size", async () => {
    const { b } = overlayShell([monitor(0, 1920)]);
    const { container } = render(<OverlayApp />);
    await flush();
    const send = async (event: string, payload: unknown) => {
      act(() => b.emit(event, payload));
      await flush();
    };
    const pill = () => slot(container, "pill") as HTMLElement;

    expect(slot(container, "idle-mark")).toBeInTheDocument();
    expect(document.body.style.background).toBe("transparent");
    // Each state has its words for assistive technology, said as the state comes; the pill
    // draws none.
    const named = (name: string, said = name) => {
      expect(slot(container, "pill-label")).toHaveAccessibleName(name);
      expect(slot(container, "pill-status")).toHaveTextContent(said);
    };
    named("Ожидание");

    await send("talvo://pipeline-state", "recording");
    await send("talvo://latched", true);
    expect(slot(container, "language-label")).toHaveTextContent("EN");
    named("Запись, EN", "Запись, EN. Запись зафиксирована (toggle)");
    expect(
      container.querySelector('[aria-label="Запись зафиксирована (toggle)"]'),
    ).toBeInTheDocument();
    expect(container.querySelectorAll('[data-slot="wave-bar"]')).toHaveLength(10);

    await send("talvo://pipeline-state", "transcribing");
    await waitFor(() => expect(slot(container, "wave-badge")).toBeNull());
    expect(slot(container, "busy-spinner")).toBeInTheDocument();
    named("Распознавание");
    await send("talvo://pipeline-state", "pasting");
    await send("talvo://paste-hint", true);
    expect(container).toHaveTextContent("Copied · ⌘V");
    await send("talvo://pipeline-state", "error");
    await waitFor(() => expect(slot(container, "error-mark")).toBeInTheDocument());
    named("Ошибка");
    await waitFor(() => expect(pill().style.backgroundColor).toBe("rgb(127, 29, 29)"));
    await send("talvo://paste-hint", false);
    await send("talvo://latched", false);
    await send("talvo://pipeline-state", "idle");
    await send("talvo://overlay-toast", "Скопировано");
    expect(slot(container, "overlay-toast")).toHaveTextContent("Скопировано");
    expect(
      within(container)
        .getAllByRole("status")
        .map((e) => e.textContent),
    ).toEqual(["Ожидание", "Скопировано"]);

    expect(sizes(b)).toEqual([44, 116, 150, 44, 44, 150, 150, 44, 44, 44, 155]);
  });

  it("has the shell breathe the idle mark once it has come in, until the pill leaves idle", async () => {
    const { b } = overlayShell([monitor(0, 1920)]);
    const { container } = render(<OverlayApp />);
    const mark = () => slot(container, "idle-mark")?.firstElementChild as HTMLElement | null;
    // The page's copy stands at the breath's rest; the shell is asked once the mark stands.
    expect(mark()?.style.opacity).toBe("0.78");
    expect(mark()?.dataset.nativeBreath).toBeUndefined();
    await waitFor(() => expect(mark()?.dataset.nativeBreath).toBeDefined());
    expect(JSON.parse(mark()?.dataset.nativeBreath ?? "null")).toEqual({
      periodMs: 2600,
      opacity: [0.78, 1],
      scale: [1, 1.08],
      ease: [0.42, 0, 0.58, 1],
    });
    act(() => b.emit("talvo://pipeline-state", "recording"));
    await flush();
    // Nothing asks for it any more, the mark going out included.
    expect(container.querySelector("[data-native-breath]")).toBeNull();
    act(() => b.emit("talvo://pipeline-state", "idle"));
    await waitFor(() => expect(container.querySelector("[data-native-breath]")).not.toBeNull());
  });

  it.each([
    ["macos", "Copied · ⌘V"],
    ["linux", "Copied · Ctrl+V"],
  ])("the paste hint on %s reads %s", async (os, text) => {
    new FakeBridge("overlay").on("target_os", () => os).install();
    const { container } = render(<PasteHint />);
    await flush();
    expect(container).toHaveTextContent(text);
  });

  it("the waveform follows the native audio level", async () => {
    const { b } = overlayShell([monitor(0, 1920)]);
    const { container } = render(<OverlayApp />);
    await flush();
    act(() => b.emit("talvo://pipeline-state", "recording"));
    const heights = () =>
      [...container.querySelectorAll<HTMLElement>('[data-slot="wave-bar"]')].map((e) =>
        parseInt(e.style.height, 10),
      );
    expect(heights()).toEqual(Array(10).fill(3));
    act(() => {
      for (const v of [0.05, 0.2, 0.4, 0.6, 0.3]) b.emit("talvo://audio-level", v);
    });
    await waitFor(() => expect(heights()[8]).toBeGreaterThan(10));
    expect(heights()[9]).toBeLessThan(heights()[8]);
    expect(heights().slice(0, 5)).toEqual([3, 3, 3, 3, 3]);
  });

  describe("placement", () => {
    it("without a saved position asks for the first automatic place and stores drags, scaled", async () => {
      const { b } = overlayShell([monitor(0, 1440, 2)], { x: 700, y: 900 }, 2);
      render(<OverlayApp />);
      await flush();
      expect(b.callsOf("reposition_overlay")[0].args).toEqual({ bottomMargin: 80 });
      act(() => b.emit("window://moved", { x: 1400, y: 1800 })); // the program's own move
      expect(useAppStore.getState().overlayPosition).toBeNull();
      act(() => b.emit("window://moved", { x: 1001, y: 1600 }));
      expect(useAppStore.getState().overlayPosition).toEqual({ x: 501, y: 800 });
    });

    it("places the window only once it has its content's size", async () => {
      const { b } = overlayShell([monitor(0, 1920)]);
      let sized = () => {};
      b.on("plugin:window|set_size", () => new Promise<null>((r) => (sized = () => r(null))));
      render(<OverlayApp />);
      await flush();
      expect(b.callsOf("reposition_overlay")).toHaveLength(0);
      sized();
      await flush();
      expect(b.calls.map((c) => c.cmd).filter((c) => /set_size|reposition/.test(c))).toEqual([
        "plugin:window|set_size",
        "reposition_overlay",
      ]);
    });

    it.each([
      [
        "on a disconnected monitor goes to the primary one",
        { x: 3000, y: 500 },
        { x: 1920 - 44 - 8, y: 500 },
      ],
      ["partly off its monitor moves 8 px inside", { x: 5, y: 1060 }, { x: 8, y: 1080 - 56 - 8 }],
    ])("a saved position %s and is stored so", async (_name, saved, expected) => {
      useAppStore.setState({ overlayPosition: saved });
      const { b } = overlayShell([monitor(0, 1920)]);
      render(<OverlayApp />);
      await flush();
      expect(moves(b)[0]).toEqual([expected.x, expected.y]);
      expect(useAppStore.getState().overlayPosition).toEqual(expected);
      expect(b.callsOf("reposition_overlay")).toHaveLength(0);
    });

    it("a long toast near the right edge shifts the window left without storing the shift", async () => {
      useAppStore.setState({ overlayPosition: { x: 1800, y: 900 } });
      const { b, win } = overlayShell([monitor(0, 1920)]);
      render(<OverlayApp />);
      await flush();
      act(() => b.emit("window://moved", { x: 1800, y: 900 })); // answer to the restore
      act(() => b.emit("talvo://overlay-toast", "Не удалось скопировать"));
      await flush();
      expect(win.width).toBe(Math.ceil(36 + 6 + 22 + 7.5 * 22 + 8));
      expect(win.x + win.width).toBe(1920 - 8);
      act(() => b.emit("window://moved", { x: win.x, y: win.y }));
      expect(useAppStore.getState().overlayPosition).toEqual({ x: 1800, y: 900 });
    });

    it("on a monitor narrower than the window its left edge sits 8 px inside", async () => {
      useAppStore.setState({ overlayPosition: { x: 40, y: 900 } });
      const { b, win } = overlayShell([monitor(0, 100)]);
      render(<OverlayApp />);
      await flush();
      act(() => b.emit("talvo://pipeline-state", "recording"));
      await flush();
      expect(win.width).toBe(116);
      expect(win.x).toBe(8);
    });

    it("in hide-idle mode neither moves nor growth are handled", async () => {
      useAppStore.setState({ hideIdleOverlay: true, overlayPosition: { x: 1800, y: 900 } });
      const { b } = overlayShell([monitor(0, 1920)]);
      render(<OverlayApp />);
      await flush();
      const restored = moves(b).length;
      act(() => b.emit("talvo://overlay-toast", "Не удалось скопировать"));
      await flush();
      act(() => b.emit("window://moved", { x: 100, y: 100 }));
      act(() => b.emit("window://moved", { x: 200, y: 100 }));
      expect(moves(b)).toHaveLength(restored);
      expect(useAppStore.getState().overlayPosition).toEqual({ x: 1800, y: 900 });
    });

    it("a failing window operation only warns", async () => {
      const { b } = overlayShell([monitor(0, 1920)]);
      b.on("reposition_overlay", () => Promise.reject("overlay window not found"));
      b.on("plugin:window|set_size", () => Promise.reject("no window"));
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      render(<OverlayApp />);
      await flush();
      expect(warn).toHaveBeenCalledWith("overlay positioning failed:", "overlay window not found");
      expect(warn).toHaveBeenCalledWith("overlay resize failed:", "no window");
    });
  });

  it("outside the shell previews the state from the URL with a synthetic level", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    window.history.pushState({}, "", "/overlay?overlayState=recording&overlayLanguage=pt_BR");
    vi.useFakeTimers();
    const { container } = render(<OverlayApp />);
    expect(slot(container, "language-label")).toHaveTextContent("PT");
    act(() => vi.advanceTimersByTime(33 * 5));
    expect(useAppStore.getState().audioLevels).toHaveLength(5);
    window.history.pushState({}, "", "/");
  });
});
