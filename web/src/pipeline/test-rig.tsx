// A simulated recorder and desktop behind the fake bridge, shared by the pipeline tests.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { renderHook } from "@testing-library/react";
import type { ReactNode } from "react";
import { vi } from "vitest";
import { useAppStore, type AppFields, type PipelineState } from "@/store/app-store";
import { deferred, FakeBridge } from "@/test/fake-bridge";

export const textEdit = { bundle_id: "com.apple.TextEdit", app_name: "TextEdit" };

export function recording(durationMs: number) {
  return {
    pcm_base64: "AAABAA==",
    sample_rate: 16000,
    channels: 1,
    frames: Math.round(durationMs * 16),
    duration_ms: durationMs,
    source_rate: 48000,
    source_channels: 1,
  };
}

export interface RigOptions {
  settings?: Partial<AppFields>;
  durationMs?: number;
  /** `start_recording` answers only when the test lets it (`releaseStart`). */
  holdStart?: boolean;
  /** The first `stop_recording` that finds a recording answers only when the test lets it. */
  holdStop?: boolean;
  frontmost?: typeof textEdit | null;
  selection?: string | null;
}

/**
 * Installs the bridge with a recorder that behaves like the core's (one recording at a time,
 * "already recording" / "not recording"), renders `hook` inside a query client and records
 * every pipeline state the store takes.
 */
export async function startRig(hook: () => void, o: RigOptions = {}) {
  const bridge = new FakeBridge().refuseUnknown().install();
  let recordingNow = false;
  let startGate = o.holdStart ? deferred<null>() : null;
  bridge.on("start_recording", async () => {
    if (recordingNow) throw "already recording";
    recordingNow = true;
    if (startGate) await startGate.promise;
    return null;
  });
  let stopGate = o.holdStop ? deferred<null>() : null;
  bridge.on("stop_recording", async () => {
    if (!recordingNow) throw "not recording";
    recordingNow = false;
    if (stopGate) await stopGate.promise;
    // As the shell answers with a real recording: its text held, read only on demand.
    return bridge.hold(recording(o.durationMs ?? 1500), "pcm_base64");
  });
  bridge.on("frontmost_app", () => (o.frontmost === undefined ? textEdit : o.frontmost));
  bridge.on("capture_selection", () => (o.selection === undefined ? "old text" : o.selection));
  bridge.on("paste_text", () => ({ pasted: true, fallback_reason: null }));
  bridge.on("append_transcript", () => null);
  bridge.on("save_recording_wav", () => "/data/recordings/1765721234567.wav");

  useAppStore.getState().reset();
  useAppStore.setState({ language: "ru", hotkeyMode: "combo", recordMode: "hold", ...o.settings });
  const states: PipelineState[] = [];
  const unsubscribe = useAppStore.subscribe((s, prev) => {
    if (s.pipelineState !== prev.pipelineState) states.push(s.pipelineState);
  });

  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const invalidated: unknown[] = [];
  vi.spyOn(queryClient, "invalidateQueries").mockImplementation(async (filters) => {
    invalidated.push(filters?.queryKey);
  });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={queryClient}>{children}</QueryClientProvider>
  );
  const rendered = renderHook(hook, { wrapper });
  await settle();

  return {
    bridge,
    states,
    invalidated,
    queryClient,
    rendered,
    releaseStart() {
      startGate?.resolve(null);
      startGate = null;
    },
    releaseStop() {
      stopGate?.resolve(null);
      stopGate = null;
    },
    hotkey(state: "pressed" | "released", trigger = "combo") {
      bridge.emit("talvo://hotkey", { state, trigger });
    },
    esc() {
      bridge.emit("talvo://cancel", {});
    },
    /** Events the main window sent to the overlay, by name. */
    overlay(event: string) {
      return bridge
        .callsOf("plugin:event|emit_to")
        .filter((c) => c.args.event === event)
        .map((c) => c.args.payload);
    },
    dispose() {
      unsubscribe();
      rendered.unmount();
    },
  };
}

/** Lets pending promises and the given amount of fake time run. */
export async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
}
