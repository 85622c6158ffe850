import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const norik = vi.hoisted(() => ({ track: vi.fn(), flushTelemetry: vi.fn() }));
vi.mock("@/identity/client", () => ({ norikClient: norik }));

async function load() {
  localStorage.clear();
  vi.resetModules();
  const events = await import("./usage-events");
  const { useAppStore } = await import("@/store/app-store");
  return { ...events, useAppStore };
}

beforeEach(() => {
  vi.useFakeTimers();
  norik.track.mockReset().mockResolvedValue(true);
  norik.flushTelemetry.mockReset().mockResolvedValue(undefined);
});
afterEach(() => vi.useRealTimers());

describe("error counts", () => {
  it("counts nothing and starts no timer while telemetry is off", async () => {
    const m = await load();
    m.countError("Load failed");
    await vi.advanceTimersByTimeAsync(m.errorCountFlushMs);
    expect(norik.track).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("sends one event per kind at the next tick, in first-counted order", async () => {
    const m = await load();
    m.useAppStore.setState({ telemetryEnabled: true });
    m.countError("Load failed");
    m.countError(new Error("odd"));
    m.countError("timeout");
    m.countError("Failed to fetch");
    await vi.advanceTimersByTimeAsync(m.errorCountFlushMs - 1);
    expect(norik.track).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(norik.track.mock.calls).toEqual([
      ["error.count", { kind: "no_network", count: 3 }],
      ["error.count", { kind: "unknown", count: 1 }],
    ]);
    expect(norik.flushTelemetry).toHaveBeenCalledTimes(1);
    // Emptied: the next tick sends nothing.
    await vi.advanceTimersByTimeAsync(m.errorCountFlushMs);
    expect(norik.track).toHaveBeenCalledTimes(2);
  });

  it("puts the counts back after a failing flush and adds them to newer ones", async () => {
    const m = await load();
    m.useAppStore.setState({ telemetryEnabled: true });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    norik.flushTelemetry.mockRejectedValueOnce(new Error("503"));
    m.countError("Load failed");
    m.countError("Load failed");
    await vi.advanceTimersByTimeAsync(m.errorCountFlushMs);
    expect(warn).toHaveBeenCalledWith("telemetry flush failed:", expect.any(Error));
    m.countError("Load failed");
    norik.track.mockClear();
    await vi.advanceTimersByTimeAsync(m.errorCountFlushMs);
    expect(norik.track.mock.calls).toEqual([["error.count", { kind: "no_network", count: 3 }]]);
  });

  it("still flushes counts gathered before telemetry was switched off", async () => {
    const m = await load();
    m.useAppStore.setState({ telemetryEnabled: true });
    m.countError("Load failed");
    m.useAppStore.setState({ telemetryEnabled: false });
    norik.track.mockResolvedValue(false);
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    await m.flushErrorCounts();
    expect(norik.track).toHaveBeenCalledTimes(1);
    expect(debug).toHaveBeenCalledWith('telemetry: "error.count" dropped (opt-in off)');
  });
});

describe("trackEvent", () => {
  it("hands the event over and only logs a declined or failed one", async () => {
    const m = await load();
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await m.trackEvent("dictation.completed", { stt_ms: 1 });
    expect(norik.track).toHaveBeenCalledWith("dictation.completed", { stt_ms: 1 });
    norik.track.mockResolvedValueOnce(false).mockRejectedValueOnce(new Error("down"));
    await m.trackEvent("x", {});
    await m.trackEvent("x", {});
    expect(debug).toHaveBeenCalledWith('telemetry: "x" dropped (opt-in off or not allowlisted)');
    expect(warn).toHaveBeenCalledWith("telemetry track failed:", expect.any(Error));
  });
});
