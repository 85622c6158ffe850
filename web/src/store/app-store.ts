import { create } from "zustand";
import { createJSONStorage, persist, type PersistStorage } from "zustand/middleware";
import { defaultHotkeyMode, normalizeAccelerator } from "@/hotkey/accelerator";
import { setIdentityTelemetryEnabled } from "@/identity/telemetry-handoff";
import { createDedupedLocalStorage } from "./deduped-storage";

export const hotkeyModes = [
  "combo",
  "fn-hold",
  "right-ctrl-hold",
  "right-option-hold",
  "fn-double-tap",
  "right-ctrl-double-tap",
] as const;
export const recordModes = ["hold", "toggle"] as const;
export const sttModes = ["cloud", "local"] as const;
export const commandHotkeyModes = [
  "off",
  "command-combo",
  "command-fn-ctrl",
  "command-ctrl-win-alt",
] as const;
export const uiScales = [0.9, 1, 1.1] as const;
export const maxAudioLevels = 40;
/** The overlay's distance from the bottom of the screen, in pixels. */
export const overlayMarginMin = 5;
export const overlayMarginMax = 200;

export type HotkeyMode = (typeof hotkeyModes)[number];
export type RecordMode = (typeof recordModes)[number];
export type SttMode = (typeof sttModes)[number];
export type CommandHotkeyMode = (typeof commandHotkeyModes)[number];
export type PipelineState = "idle" | "recording" | "transcribing" | "pasting" | "error";

export const STORE_KEY = "talvo-app-store";
export const STORE_VERSION = 25;

const DEFAULT_HOTKEY = "CmdOrCtrl+Alt+Space";

export interface VolatileFields {
  backendPort: number;
  bearerToken: string;
  pipelineState: PipelineState;
  pipelineError: string | null;
  pasteHintActive: boolean;
  latched: boolean;
  overlayToast: string | null;
  hotkeyCaptureActive: boolean;
  lastTranscript: string;
  lastPolished: string;
  audioLevels: number[];
}

export interface PersistedFields {
  language: string;
  hotkey: string;
  copyHotkey: string;
  commandHotkey: string;
  /** Taken as stored: a value outside `hotkeyModes` is kept. */
  hotkeyMode: string;
  recordMode: RecordMode;
  commandHotkeyMode: CommandHotkeyMode;
  uiScale: number;
  onboarded: boolean;
  soundsEnabled: boolean;
  soundVolume: number;
  telemetryEnabled: boolean;
  polishEnabled: boolean;
  sttMode: SttMode;
  localModeEverEnabled: boolean;
  dictionarySeedApplied: boolean;
  hideIdleOverlay: boolean;
  overlayBottomMargin: number;
  overlayPosition: { x: number; y: number } | null;
  sidebarCollapsed: boolean;
  microphoneName: string | null;
  usageBackfilled: boolean;
}

export interface AppActions {
  setBackend(port: number, token: string): void;
  setLanguage(v: string): void;
  setHotkey(v: string): void;
  setCopyHotkey(v: string): void;
  setCommandHotkey(v: string): void;
  setHotkeyMode(v: string): void;
  setRecordMode(v: RecordMode): void;
  setCommandHotkeyMode(v: CommandHotkeyMode): void;
  setUiScale(v: number): void;
  setOnboarded(v: boolean): void;
  setSoundsEnabled(v: boolean): void;
  setSoundVolume(v: number): void;
  setTelemetryEnabled(v: boolean): void;
  setPolishEnabled(v: boolean): void;
  setSttMode(v: SttMode): void;
  markDictionarySeedApplied(): void;
  setHideIdleOverlay(v: boolean): void;
  setOverlayBottomMargin(v: number): void;
  setOverlayPosition(p: { x: number; y: number } | null): void;
  setSidebarCollapsed(v: boolean): void;
  toggleSidebarCollapsed(): void;
  setMicrophoneName(v: string | null): void;
  setUsageBackfilled(v: boolean): void;
  pushAudioLevel(v: number): void;
  resetAudioLevels(): void;
  setPipelineState(s: PipelineState): void;
  setPipelineError(v: string | null): void;
  setPasteHintActive(v: boolean): void;
  setLatched(v: boolean): void;
  setOverlayToast(v: string | null): void;
  setHotkeyCaptureActive(v: boolean): void;
  setLastTranscript(v: string): void;
  setLastPolished(v: string): void;
  reset(): void;
}

export type AppFields = VolatileFields & PersistedFields;
export type AppState = AppFields & AppActions;

export const defaultAppState: AppFields = {
  backendPort: 0,
  bearerToken: "",
  pipelineState: "idle",
  pipelineError: null,
  pasteHintActive: false,
  latched: false,
  overlayToast: null,
  hotkeyCaptureActive: false,
  lastTranscript: "",
  lastPolished: "",
  audioLevels: [],

  language: "ru",
  hotkey: DEFAULT_HOTKEY,
  copyHotkey: "CmdOrCtrl+Alt+C",
  commandHotkey: "CmdOrCtrl+Alt+K",
  hotkeyMode: "combo",
  recordMode: "hold",
  commandHotkeyMode: "off",
  uiScale: 1,
  onboarded: false,
  soundsEnabled: true,
  soundVolume: 0.5,
  telemetryEnabled: false,
  polishEnabled: false,
  sttMode: "cloud",
  localModeEverEnabled: false,
  dictionarySeedApplied: false,
  hideIdleOverlay: false,
  overlayBottomMargin: 150,
  overlayPosition: null,
  sidebarCollapsed: false,
  microphoneName: null,
  usageBackfilled: false,
};

/** The persisted fields, in the order of the stored object's keys. */
export const persistedKeys = [
  "language",
  "hotkey",
  "copyHotkey",
  "commandHotkey",
  "hotkeyMode",
  "recordMode",
  "commandHotkeyMode",
  "uiScale",
  "onboarded",
  "soundsEnabled",
  "soundVolume",
  "telemetryEnabled",
  "polishEnabled",
  "sttMode",
  "localModeEverEnabled",
  "dictionarySeedApplied",
  "hideIdleOverlay",
  "overlayBottomMargin",
  "overlayPosition",
  "sidebarCollapsed",
  "microphoneName",
  "usageBackfilled",
] as const satisfies readonly (keyof PersistedFields)[];

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

function includes<T extends string>(list: readonly T[], v: unknown): v is T {
  return typeof v === "string" && (list as readonly string[]).includes(v);
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function pickPersisted(s: AppFields | Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const k of persistedKeys) out[k] = (s as Record<string, unknown>)[k];
  return out;
}

/** Brings a stored state of an older version up to the current shape. */
export function migrateStoredState(stored: unknown, version: number): Record<string, unknown> {
  const s: Record<string, unknown> = isRecord(stored) ? { ...stored } : {};
  if (version < 16) {
    for (const k of [
      "sttProvider",
      "llmProvider",
      "apiKeys",
      "hasOpenRouterKey",
      "legacyCredentials",
      "openrouterApiKey",
    ]) {
      delete s[k];
    }
  }
  if (version < 11) {
    const normalized = typeof s.hotkey === "string" ? normalizeAccelerator(s.hotkey) : "";
    s.hotkey = normalized === "" ? DEFAULT_HOTKEY : normalized;
    const m = defaultHotkeyMode();
    if (
      !includes(hotkeyModes, s.hotkeyMode) ||
      (m === "fn-hold" && s.hotkeyMode === "combo" && s.hotkey === DEFAULT_HOTKEY)
    ) {
      s.hotkeyMode = m;
    }
  }
  if (version < 19) {
    delete s.theme;
    delete s.darkMode;
  }
  if (version < 15 && s.language === "auto") s.language = "ru";
  return s;
}

/** Stored members over the current state; three list fields fall back when out of their list. */
export function mergeStoredState(stored: unknown, current: AppState): AppState {
  const merged = { ...current, ...(isRecord(stored) ? stored : {}) } as AppState;
  if (!includes(commandHotkeyModes, merged.commandHotkeyMode)) {
    merged.commandHotkeyMode = current.commandHotkeyMode;
  }
  if (!includes(recordModes, merged.recordMode)) merged.recordMode = current.recordMode;
  if (!includes(sttModes, merged.sttMode)) merged.sttMode = current.sttMode;
  return merged;
}

type Stored = { state: Record<string, unknown>; version: number };

const sameValue = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/**
 * The two windows share one storage item without a lock, and each loads it only once. So a
 * window writes only the persisted fields it changed since its previous write, on top of the
 * item as currently stored; it never puts back an older value that the other window changed.
 */
function createSharedItemStorage(): PersistStorage<Record<string, unknown>> & {
  settle(own: Record<string, unknown>): void;
} {
  const json = createJSONStorage<Record<string, unknown>>(() => createDedupedLocalStorage())!;
  // This window's persisted values as of its load or its previous write; null before any.
  let lastOwn: Record<string, unknown> | null = null;
  // The item exists as this window last read or wrote it.
  let known = false;

  const readStored = (name: string): Record<string, unknown> | null => {
    try {
      const item = json.getItem(name) as Stored | null;
      return item && isRecord(item.state) ? item.state : null;
    } catch {
      return null;
    }
  };

  return {
    getItem(name) {
      known = false;
      const item = json.getItem(name);
      known = item !== null;
      return item;
    },
    removeItem(name) {
      known = false;
      return json.removeItem(name);
    },
    setItem(name, value) {
      const own = value.state;
      const changed = new Set(
        persistedKeys.filter((k) => lastOwn === null || !sameValue(own[k], lastOwn[k])),
      );
      // A change of volatile fields alone has nothing to write once the item exists.
      if (changed.size === 0 && known) return;
      const stored = lastOwn === null ? null : readStored(name);
      const state: Record<string, unknown> = {};
      for (const k of persistedKeys) {
        state[k] = changed.has(k) || !stored || !(k in stored) ? own[k] : stored[k];
      }
      lastOwn = own;
      json.setItem(name, { state, version: value.version });
      known = true;
    },
    settle(own) {
      lastOwn = own;
    },
  };
}

/** Creates one window's store and loads the persisted fields synchronously. */
export function createAppStore() {
  const storage = createSharedItemStorage();
  return create<AppState>()(
    persist(
      (set, get) => ({
        ...defaultAppState,
        setBackend: (port, token) => set({ backendPort: port, bearerToken: token }),
        setLanguage: (v) => set({ language: v }),
        setHotkey: (v) => set({ hotkey: normalizeAccelerator(v) }),
        setCopyHotkey: (v) => set({ copyHotkey: normalizeAccelerator(v) }),
        setCommandHotkey: (v) => set({ commandHotkey: normalizeAccelerator(v) }),
        setHotkeyMode: (v) => set({ hotkeyMode: v }),
        setRecordMode: (v) => set({ recordMode: v }),
        setCommandHotkeyMode: (v) => set({ commandHotkeyMode: v }),
        setUiScale: (v) => set({ uiScale: v }),
        setOnboarded: (v) => set({ onboarded: v }),
        setSoundsEnabled: (v) => set({ soundsEnabled: v }),
        setSoundVolume: (v) => set({ soundVolume: clamp(v, 0, 1) }),
        setTelemetryEnabled: (v) => {
          setIdentityTelemetryEnabled(v);
          set({ telemetryEnabled: v });
        },
        setPolishEnabled: (v) => set({ polishEnabled: v }),
        setSttMode: (v) =>
          set(v === "local" ? { sttMode: v, localModeEverEnabled: true } : { sttMode: v }),
        markDictionarySeedApplied: () => set({ dictionarySeedApplied: true }),
        setHideIdleOverlay: (v) => set({ hideIdleOverlay: v }),
        setOverlayBottomMargin: (v) =>
          set({ overlayBottomMargin: clamp(Math.round(v), overlayMarginMin, overlayMarginMax) }),
        setOverlayPosition: (p) => set({ overlayPosition: p }),
        setSidebarCollapsed: (v) => set({ sidebarCollapsed: v }),
        toggleSidebarCollapsed: () => set({ sidebarCollapsed: !get().sidebarCollapsed }),
        setMicrophoneName: (v) => set({ microphoneName: v }),
        setUsageBackfilled: (v) => set({ usageBackfilled: v }),
        pushAudioLevel: (v) => {
          const held = get().audioLevels;
          const kept = held.length >= maxAudioLevels ? held.slice(-(maxAudioLevels - 1)) : held;
          set({ audioLevels: [...kept, clamp(v, 0, 1)] });
        },
        resetAudioLevels: () => set({ audioLevels: [] }),
        setPipelineState: (s) =>
          set(
            s !== "recording" && get().audioLevels.length > 0
              ? { pipelineState: s, audioLevels: [] }
              : { pipelineState: s },
          ),
        setPipelineError: (v) => set({ pipelineError: v }),
        setPasteHintActive: (v) => set({ pasteHintActive: v }),
        setLatched: (v) => set({ latched: v }),
        setOverlayToast: (v) => set({ overlayToast: v }),
        setHotkeyCaptureActive: (v) => set({ hotkeyCaptureActive: v }),
        setLastTranscript: (v) => set({ lastTranscript: v }),
        setLastPolished: (v) => set({ lastPolished: v }),
        reset: () => set({ ...defaultAppState }),
      }),
      {
        name: STORE_KEY,
        version: STORE_VERSION,
        storage: storage as unknown as PersistStorage<AppState>,
        partialize: (s) => pickPersisted(s) as unknown as AppState,
        migrate: (stored, version) => migrateStoredState(stored, version) as unknown as AppState,
        merge: (stored, current) => mergeStoredState(stored, current),
        onRehydrateStorage: () => (state, error) => {
          if (state && !error) storage.settle(pickPersisted(state));
          setIdentityTelemetryEnabled(!error && state?.telemetryEnabled === true);
        },
      },
    ),
  );
}

export const useAppStore = createAppStore();
