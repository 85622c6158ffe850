import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultAppState, useAppStore, type PipelineState } from "@/store/app-store";
import { FakeBridge, removeBridge } from "@/test/fake-bridge";
import {
  emitHideIdleOverlay,
  emitLatched,
  emitOverlayToast,
  emitPasteHint,
  emitPipelineState,
  overlayShouldReposition,
  overlayShouldShow,
  setOverlayVisible,
  useAudioLevelFeed,
  useOverlayEventSubscriptions,
  useOverlayVisibility,
} from "./events";

const flush = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));

beforeEach(() => useAppStore.setState({ ...defaultAppState }));
afterEach(removeBridge);

describe("sending to the overlay", () => {
  it.each([
    [
      () => emitPipelineState("transcribing"),
      "talvo://pipeline-state",
      "transcribing",
      "pipeline-state emit:",
    ],
    [() => emitPasteHint(true), "talvo://paste-hint", true, "paste-hint emit:"],
    [
      () => emitOverlayToast("Скопировано"),
      "talvo://overlay-toast",
      "Скопировано",
      "overlay-toast emit:",
    ],
    [() => emitOverlayToast(null), "talvo://overlay-toast", null, "overlay-toast emit:"],
    [() => emitLatched(false), "talvo://latched", false, "latched emit:"],
    [() => emitHideIdleOverlay(true), "talvo://hide-idle-overlay", true, "hide-idle-overlay emit:"],
  ])(
    "%#: %s carries %j to the overlay, and a failure only warns",
    async (send, event, payload, label) => {
      const b = new FakeBridge().install();
      await send();
      expect(b.callsOf("plugin:event|emit_to")).toEqual([
        { cmd: "plugin:event|emit_to", args: { target: "overlay", event, payload } },
      ]);

      b.on("plugin:event|emit_to", () => Promise.reject("window not found"));
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      await expect(send()).resolves.toBeUndefined();
      expect(warn).toHaveBeenCalledWith(label, "window not found");
    },
  );

  it("setOverlayVisible passes its defaults and swallows a failure", async () => {
    const b = new FakeBridge().install();
    await setOverlayVisible(true);
    expect(b.callsOf("set_overlay_visible")[0].args).toEqual({
      visible: true,
      reposition: false,
      bottomMargin: 150,
    });
    b.on("set_overlay_visible", () => Promise.reject("overlay window not found"));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(setOverlayVisible(false, true, 80)).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith("set overlay visible:", "overlay window not found");
  });
});

describe("visibility rules", () => {
  it.each([
    [false, "idle", true],
    [false, "recording", true],
    [true, "idle", false],
    [true, "error", true],
    [true, "pasting", true],
  ] as const)("hideIdle %s in %s: shown %s", (hide, state, shown) => {
    expect(overlayShouldShow(hide, state)).toBe(shown);
  });

  it.each([
    [false, true, false, "recording", "idle", false],
    [true, false, true, "idle", "pasting", false],
    [true, true, false, "recording", "idle", true],
    [true, true, true, "transcribing", "recording", false],
    [true, true, true, "recording", "error", true],
    [true, true, true, "recording", "transcribing", false],
  ] as const)("reposition(%s, %s, %s, %s, %s) = %s", (hide, vis, was, state, prev, expected) => {
    expect(overlayShouldReposition(hide, vis, was, state, prev)).toBe(expected);
  });
});

function Visibility() {
  useOverlayVisibility();
  return null;
}

describe("useOverlayVisibility", () => {
  const visibleCalls = (b: FakeBridge) =>
    b.callsOf("set_overlay_visible").map((c) => [c.args.visible, c.args.reposition]);
  const setState = async (s: PipelineState) => {
    act(() => useAppStore.getState().setPipelineState(s));
    await flush();
  };

  it("default mode: shown on every change, never moved", async () => {
    const b = new FakeBridge().install();
    render(<Visibility />);
    await flush();
    for (const s of ["recording", "transcribing", "pasting", "idle"] as const) await setState(s);
    expect(visibleCalls(b)).toEqual(Array(5).fill([true, false]));
    expect(b.callsOf("plugin:event|emit_to").map((c) => c.args.payload)).toEqual([false]);
    expect(b.callsOf("set_overlay_visible")[0].args.bottomMargin).toBe(150);
  });

  it("hide-idle mode: placed when it leaves idle and after an error, hidden at idle", async () => {
    useAppStore.setState({ hideIdleOverlay: true, overlayBottomMargin: 40 });
    const b = new FakeBridge().install();
    render(<Visibility />);
    await flush();
    for (const s of ["recording", "transcribing", "error", "recording", "idle"] as const)
      await setState(s);
    expect(visibleCalls(b)).toEqual([
      [false, false],
      [true, true],
      [true, false],
      [true, false],
      [true, true],
      [false, false],
    ]);
    expect(b.callsOf("set_overlay_visible").every((c) => c.args.bottomMargin === 40)).toBe(true);

    // A new margin while shown applies from the next appearance.
    await setState("recording");
    act(() => useAppStore.getState().setOverlayBottomMargin(90));
    await flush();
    expect(b.callsOf("set_overlay_visible").at(-1)!.args).toEqual({
      visible: true,
      reposition: false,
      bottomMargin: 90,
    });
  });

  it("switching hide-idle on while idle hides; off shows without moving; the mode is sent", async () => {
    const b = new FakeBridge().install();
    render(<Visibility />);
    await flush();
    act(() => useAppStore.getState().setHideIdleOverlay(true));
    await flush();
    act(() => useAppStore.getState().setHideIdleOverlay(false));
    await flush();
    expect(visibleCalls(b)).toEqual([
      [true, false],
      [false, false],
      [true, false],
    ]);
    expect(b.callsOf("plugin:event|emit_to").map((c) => c.args)).toEqual(
      [false, true, false].map((payload) => ({
        target: "overlay",
        event: "talvo://hide-idle-overlay",
        payload,
      })),
    );
  });

  it("outside the shell sends nothing", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    render(<Visibility />);
    act(() => useAppStore.getState().setPipelineState("recording"));
    await flush();
    expect(warn).not.toHaveBeenCalled();
  });
});

function OverlaySide() {
  useOverlayEventSubscriptions();
  useAudioLevelFeed();
  return null;
}

describe("the overlay's subscriptions", () => {
  it("write each event's payload into the overlay's store, and stop at unmount", async () => {
    const b = new FakeBridge("overlay").install();
    const { unmount } = render(<OverlaySide />);
    await flush();
    act(() => {
      b.emit("talvo://pipeline-state", "recording");
      b.emit("talvo://latched", true);
      b.emit("talvo://paste-hint", true);
      b.emit("talvo://overlay-toast", "Скопировано");
      b.emit("talvo://hide-idle-overlay", true);
      for (const v of [0.2, 1.5, -1]) b.emit("talvo://audio-level", v);
    });
    const s = useAppStore.getState();
    expect(s).toMatchObject({
      pipelineState: "recording",
      latched: true,
      pasteHintActive: true,
      overlayToast: "Скопировано",
      hideIdleOverlay: true,
      audioLevels: [0.2, 1, 0],
    });
    unmount();
    act(() => b.emit("talvo://pipeline-state", "idle"));
    expect(useAppStore.getState().pipelineState).toBe("recording");
    expect(b.callsOf("plugin:event|unlisten")).toHaveLength(6);
  });

  it("in a browser the five window events fail to subscribe and are logged; no audio feed", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    render(<OverlaySide />);
    await flush();
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      "listen failed (overlay pipeline state):",
      "listen failed (overlay paste hint):",
      "listen failed (overlay toast):",
      "listen failed (overlay latched):",
      "listen failed (overlay hide-idle mode):",
    ]);
  });
});
