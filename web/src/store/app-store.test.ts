import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("@/identity/telemetry-handoff", () => ({ setIdentityTelemetryEnabled: vi.fn() }));

import { setIdentityTelemetryEnabled } from "@/identity/telemetry-handoff";
import {
  createAppStore,
  defaultAppState,
  migrateStoredState,
  persistedKeys,
  STORE_KEY,
} from "./app-store";
import { createDedupedLocalStorage } from "./deduped-storage";

const handoff = vi.mocked(setIdentityTelemetryEnabled);

function stored(): { state: Record<string, unknown>; version: number } | null {
  const text = localStorage.getItem(STORE_KEY);
  return text === null ? null : JSON.parse(text);
}

function store(state: Record<string, unknown>, version: unknown = 25) {
  localStorage.setItem(STORE_KEY, JSON.stringify({ state, version }));
}

function onMac() {
  vi.spyOn(navigator, "platform", "get").mockReturnValue("MacIntel");
}

beforeEach(() => {
  localStorage.clear();
  handoff.mockClear();
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("loading", () => {
  it("first start keeps every default and writes all 22 fields on the first change", () => {
    const s = createAppStore();
    expect(s.getState()).toMatchObject(defaultAppState);
    expect(localStorage.getItem(STORE_KEY)).toBeNull();
    expect(handoff).toHaveBeenCalledExactlyOnceWith(false);

    s.getState().setBackend(4321, "tok"); // a volatile field: still the first write
    const item = stored()!;
    expect(item.version).toBe(25);
    expect(Object.keys(item.state)).toEqual([...persistedKeys]);
    expect(Object.keys(item.state)).toHaveLength(22);
    expect(item.state).not.toHaveProperty("backendPort");
    expect(item.state.hotkey).toBe("CmdOrCtrl+Alt+Space");
  });

  it("migrates the version-10 example on a Mac and writes it back as version 25", () => {
    onMac();
    store(
      { hotkey: " CmdOrCtrl + Alt + Space ", hotkeyMode: "combo", language: "auto", apiKeys: {} },
      10,
    );
    const s = createAppStore().getState();
    expect(s.hotkey).toBe("CmdOrCtrl+Alt+Space");
    expect(s.hotkeyMode).toBe("fn-hold");
    expect(s.language).toBe("ru");
    const item = stored()!;
    expect(item.version).toBe(25);
    expect(item.state).toMatchObject({ hotkeyMode: "fn-hold", language: "ru" });
    expect(item.state).not.toHaveProperty("apiKeys");
  });

  it.each([
    ["v10 default hot key in combo off a Mac stays combo", 10, false, {}, { hotkeyMode: "combo" }],
    [
      "v10 own hot key on a Mac keeps combo",
      10,
      true,
      { hotkey: "Ctrl+Q" },
      { hotkeyMode: "combo" },
    ],
    [
      "v10 unknown mode gets the platform default",
      10,
      false,
      { hotkeyMode: "x" },
      { hotkeyMode: "combo" },
    ],
    [
      "v10 empty hot key gets the default",
      10,
      false,
      { hotkey: " + " },
      { hotkey: "CmdOrCtrl+Alt+Space" },
    ],
    [
      "v10 non-text hot key gets the default",
      10,
      false,
      { hotkey: 7 },
      { hotkey: "CmdOrCtrl+Alt+Space" },
    ],
    ["v11 leaves an unknown mode", 11, false, { hotkeyMode: "x" }, { hotkeyMode: "x" }],
    ["v14 auto language becomes ru", 14, false, { language: "auto" }, { language: "ru" }],
    ["v15 keeps the auto language", 15, false, { language: "auto" }, { language: "auto" }],
  ])("%s", (_name, version, mac, state, expected) => {
    if (mac) onMac();
    expect(
      migrateStoredState({ hotkey: "CmdOrCtrl+Alt+Space", hotkeyMode: "combo", ...state }, version),
    ).toMatchObject(expected);
  });

  it.each([
    [15, ["sttProvider", "theme"], []],
    [16, ["theme", "darkMode"], ["sttProvider"]],
    [19, [], ["theme", "openrouterApiKey"]],
  ])("from version %i deletes %j and keeps %j", (version, gone, kept) => {
    const all = [
      "sttProvider",
      "llmProvider",
      "apiKeys",
      "hasOpenRouterKey",
      "legacyCredentials",
      "openrouterApiKey",
      "theme",
      "darkMode",
    ];
    const out = migrateStoredState(Object.fromEntries(all.map((k) => [k, 1])), version);
    for (const k of gone) expect(out).not.toHaveProperty(k);
    for (const k of kept) expect(out).toHaveProperty(k);
  });

  it("merge replaces out-of-list record, stt and command modes but keeps hotkeyMode and unknown members", () => {
    store(
      {
        recordMode: "push",
        sttMode: "moon",
        commandHotkeyMode: "x",
        hotkeyMode: "fn-triple",
        extra: 1,
        soundVolume: 0.2,
      },
      24,
    );
    const s = createAppStore().getState() as unknown as Record<string, unknown>;
    expect(s).toMatchObject({
      recordMode: "hold",
      sttMode: "cloud",
      commandHotkeyMode: "off",
      hotkeyMode: "fn-triple",
      extra: 1,
      soundVolume: 0.2,
    });
    expect(stored()!.state).not.toHaveProperty("extra");
    expect(stored()!.state.hotkeyMode).toBe("fn-triple");
  });

  it.each([
    ["a newer version is written back as 25", 26, true],
    ["a missing version counts as current", undefined, false],
    ["a text version counts as current", "9", false],
    ["the current version", 25, false],
  ])("%s", (_name, version, written) => {
    store({ onboarded: true }, version);
    const before = localStorage.getItem(STORE_KEY);
    const s = createAppStore().getState();
    expect(s.onboarded).toBe(true);
    if (written) expect(stored()!.version).toBe(25);
    else expect(localStorage.getItem(STORE_KEY)).toBe(before);
  });

  it("unparsable text keeps the defaults, turns telemetry off and writes nothing until a change", () => {
    localStorage.setItem(STORE_KEY, "{not json");
    const s = createAppStore();
    expect(s.getState().onboarded).toBe(false);
    expect(handoff).toHaveBeenCalledExactlyOnceWith(false);
    expect(localStorage.getItem(STORE_KEY)).toBe("{not json");
    s.getState().setLanguage("en");
    expect(stored()!.state).toMatchObject({ language: "en", hotkey: "CmdOrCtrl+Alt+Space" });
  });

  it("hands a stored telemetry opt-in to the identity client", () => {
    store({ telemetryEnabled: true });
    createAppStore();
    expect(handoff).toHaveBeenCalledExactlyOnceWith(true);
  });
});

describe("actions", () => {
  it.each([
    [
      "margin above the range",
      (s: Store) => s.setOverlayBottomMargin(250),
      "overlayBottomMargin",
      200,
    ],
    [
      "margin below the range",
      (s: Store) => s.setOverlayBottomMargin(4.4),
      "overlayBottomMargin",
      5,
    ],
    ["margin rounds", (s: Store) => s.setOverlayBottomMargin(12.6), "overlayBottomMargin", 13],
    ["volume below 0", (s: Store) => s.setSoundVolume(-0.2), "soundVolume", 0],
    ["volume above 1", (s: Store) => s.setSoundVolume(1.4), "soundVolume", 1],
    [
      "hot key normalised",
      (s: Store) => s.setHotkey(" Ctrl + Shift+ +K "),
      "hotkey",
      "Ctrl+Shift+K",
    ],
    ["copy hot key normalised", (s: Store) => s.setCopyHotkey("Alt +C"), "copyHotkey", "Alt+C"],
    [
      "command chord normalised",
      (s: Store) => s.setCommandHotkey("Alt+ K"),
      "commandHotkey",
      "Alt+K",
    ],
    ["unchecked hot-key mode", (s: Store) => s.setHotkeyMode("anything"), "hotkeyMode", "anything"],
    ["sidebar flip", (s: Store) => s.toggleSidebarCollapsed(), "sidebarCollapsed", true],
  ])("%s", (_name, act, field, expected) => {
    const s = createAppStore();
    act(s.getState());
    expect(s.getState()[field as keyof Store]).toBe(expected);
    expect(stored()!.state[field]).toBe(expected);
  });

  it("keeps the newest 40 audio levels, each limited to 0..1", () => {
    const s = createAppStore();
    for (let i = 0; i < 41; i++) s.getState().pushAudioLevel(i / 100);
    const levels = s.getState().audioLevels;
    expect(levels).toHaveLength(40);
    expect(levels[0]).toBe(0.01);
    expect(levels[39]).toBe(0.4);
    s.getState().pushAudioLevel(1.7);
    s.getState().pushAudioLevel(-3);
    expect(s.getState().audioLevels.slice(-2)).toEqual([1, 0]);
    expect(s.getState().audioLevels).toHaveLength(40);
  });

  it("empties the levels when the pipeline leaves recording", () => {
    const s = createAppStore();
    s.getState().pushAudioLevel(0.5);
    s.getState().setPipelineState("recording");
    expect(s.getState().audioLevels).toEqual([0.5]);
    s.getState().setPipelineState("transcribing");
    expect(s.getState()).toMatchObject({ pipelineState: "transcribing", audioLevels: [] });
  });

  it("remembers that local mode was used once", () => {
    const s = createAppStore();
    s.getState().setSttMode("local");
    s.getState().setSttMode("cloud");
    expect(s.getState()).toMatchObject({ sttMode: "cloud", localModeEverEnabled: true });
  });

  it("hands the telemetry flag to the identity client before storing it", () => {
    const s = createAppStore();
    handoff.mockClear();
    handoff.mockImplementation(() => expect(s.getState().telemetryEnabled).toBe(false));
    s.getState().setTelemetryEnabled(true);
    expect(handoff).toHaveBeenCalledExactlyOnceWith(true);
    expect(s.getState().telemetryEnabled).toBe(true);
  });

  it("reset puts every field back", () => {
    const s = createAppStore();
    s.getState().setOnboarded(true);
    s.getState().setBackend(1, "t");
    s.getState().reset();
    expect(s.getState()).toMatchObject(defaultAppState);
    expect(stored()!.state.onboarded).toBe(false);
  });
});

type Store = ReturnType<ReturnType<typeof createAppStore>["getState"]>;

describe("writing", () => {
  it("writes nothing for volatile changes once the item has been read or written", () => {
    const full = Object.fromEntries(persistedKeys.map((k) => [k, defaultAppState[k]]));
    store({ ...full, onboarded: true });
    const s = createAppStore();
    const write = vi.spyOn(Storage.prototype, "setItem");
    for (let i = 0; i < 30; i++) s.getState().pushAudioLevel(0.3);
    s.getState().setPipelineState("recording");
    expect(write).not.toHaveBeenCalled();
    s.getState().setLanguage("en");
    expect(write).toHaveBeenCalledTimes(1);
    s.getState().setLatched(true);
    expect(write).toHaveBeenCalledTimes(1);
  });

  it("two windows changing different fields keep both", () => {
    const main = createAppStore();
    const overlay = createAppStore();
    main.getState().setOnboarded(true);
    main.getState().setHotkey("Ctrl+Alt+D");
    overlay.getState().setOverlayPosition({ x: 10, y: 20 });
    overlay.getState().pushAudioLevel(0.4); // volatile change in the overlay
    overlay.getState().setHideIdleOverlay(true);
    main.getState().setSoundsEnabled(false);
    expect(stored()!.state).toMatchObject({
      onboarded: true,
      hotkey: "Ctrl+Alt+D",
      overlayPosition: { x: 10, y: 20 },
      hideIdleOverlay: true,
      soundsEnabled: false,
    });
    // Each window still holds what it loaded for the fields the other one changed.
    expect(overlay.getState().onboarded).toBe(false);
    expect(createAppStore().getState()).toMatchObject({ onboarded: true, hideIdleOverlay: true });
  });

  it("a field set back to its loaded value is written too", () => {
    const s = createAppStore();
    s.getState().setOnboarded(true);
    s.getState().setOnboarded(false);
    expect(stored()!.state.onboarded).toBe(false);
  });
});

describe("createDedupedLocalStorage", () => {
  it("skips a write of the value last read or written and forgets it on removal", () => {
    const write = vi.spyOn(Storage.prototype, "setItem");
    const a = createDedupedLocalStorage();
    localStorage.setItem("k", "v1");
    write.mockClear();
    a.getItem("k");
    a.setItem("k", "v1");
    expect(write).not.toHaveBeenCalled();
    a.setItem("k", "v2");
    a.setItem("k", "v2");
    a.setItem("other", "v2");
    expect(write).toHaveBeenCalledTimes(2);
    a.removeItem("other");
    a.setItem("other", "v2");
    expect(write).toHaveBeenCalledTimes(3);
  });
});
