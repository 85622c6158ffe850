import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultAppState, useAppStore } from "@/store/app-store";
import { deferred, FakeBridge, removeBridge } from "@/test/fake-bridge";
import {
  copyLastDictation,
  registeredHotkeys,
  resetHotkeyRegistrationsForTests,
  setRegisteredCommandChord,
  useCommandHotkeyRegistration,
  useCopyHotkey,
  useModifierListener,
  usePushToTalkRegistration,
} from "./registration";

const showOverlayToast = vi.hoisted(() => vi.fn());
vi.mock("@/pipeline/utils", () => ({ showOverlayToast }));

const flush = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));
const set = async (fields: Partial<typeof defaultAppState>) => {
  act(() => useAppStore.setState(fields));
  await flush();
};

function Hooks() {
  useModifierListener();
  usePushToTalkRegistration();
  useCommandHotkeyRegistration();
  useCopyHotkey();
  return null;
}

let b: FakeBridge;
const echo = (a: Record<string, unknown>) => a.shortcut;
const native = () =>
  b.calls
    .filter((c) => !c.cmd.startsWith("plugin:"))
    .map((c) => (c.args.shortcut ? `${c.cmd} ${String(c.args.shortcut)}` : c.cmd));

beforeEach(() => {
  useAppStore.setState({ ...defaultAppState });
  resetHotkeyRegistrationsForTests();
  showOverlayToast.mockReset();
  b = new FakeBridge()
    .install()
    .on("register_ptt_hotkey", echo)
    .on("register_copy_hotkey", echo)
    .on("register_command_hotkey", echo);
});
afterEach(removeBridge);

describe("registration hooks", () => {
  it("register the defaults at mount, then only what changed", async () => {
    const { rerender } = render(<Hooks />);
    await flush();
    expect(native()).toEqual([
      "register_ptt_hotkey CmdOrCtrl+Alt+Space",
      "register_copy_hotkey CmdOrCtrl+Alt+C",
    ]);
    rerender(<Hooks />);
    await set({ hotkey: "Cmd+KeyJ" });
    expect(native().slice(2)).toEqual(["register_ptt_hotkey Cmd+KeyJ"]);
    expect(registeredHotkeys()).toMatchObject({ ptt: "Cmd+KeyJ", copy: "CmdOrCtrl+Alt+C" });
  });

  // Stored by an older version, which took a bare key or lost Super: never registered as is.
  it.each([
    [
      { hotkey: "KeyJ" },
      "hotkey",
      "register_ptt_hotkey CmdOrCtrl+Alt+Space",
      "«J» печатает символ и не годится для горячей клавиши: теперь ⌘ ⌥ Space.",
    ],
    [
      { commandHotkeyMode: "command-combo", commandHotkey: "Shift+KeyD" },
      "commandHotkey",
      "register_command_hotkey CmdOrCtrl+Alt+K",
      "«⇧ D» печатает символ и не годится для аккорда Command Mode: теперь ⌘ ⌥ K.",
    ],
    [
      { copyHotkey: "V" },
      "copyHotkey",
      "register_copy_hotkey CmdOrCtrl+Alt+C",
      "«V» печатает символ и не годится для копирования диктовки: теперь ⌘ ⌥ C.",
    ],
  ] as const)(
    "a stored %o that types a character gives way to the default",
    async (fields, field, registered, notice) => {
      act(() => useAppStore.setState(fields));
      render(<Hooks />);
      await flush();
      await flush();
      const calls = native();
      expect(calls).toContain(registered);
      expect(calls.filter((c) => /KeyJ|KeyD|\bV$/.test(c))).toEqual([]);
      expect(useAppStore.getState()[field]).toBe(registered.split(" ")[1]);
      expect(useAppStore.getState().pipelineError).toContain(notice);
    },
  );

  it("a modifier-only mode unregisters push-to-talk and starts the listener; combo registers again", async () => {
    render(<Hooks />);
    await flush();
    await set({ hotkeyMode: "right-ctrl-hold" });
    await set({ hotkeyMode: "fn-hold" });
    await set({ hotkeyMode: "combo" });
    expect(native().slice(2)).toEqual([
      "enable_modifier_listener",
      "unregister_ptt_hotkey",
      "unregister_ptt_hotkey",
      "register_ptt_hotkey CmdOrCtrl+Alt+Space",
    ]);
  });

  it.each([
    [
      { hotkey: "Cmd+KeyJ" },
      "register_ptt_hotkey",
      "Не удалось зарегистрировать горячую клавишу ⌘ J: hotkey already taken",
    ],
    [
      { commandHotkeyMode: "command-combo", commandHotkey: "Cmd+KeyL" },
      "register_command_hotkey",
      "Не удалось зарегистрировать аккорд Command Mode ⌘ L: hotkey already taken",
    ],
    [
      { copyHotkey: "Alt + KeyV" },
      "register_copy_hotkey",
      "Не удалось зарегистрировать хоткей копирования ⌥ V: hotkey already taken",
    ],
  ] as const)("a failed %o shows the banner text and is not retried", async (fields, cmd, text) => {
    render(<Hooks />);
    await flush();
    b.on(cmd, () => Promise.reject("hotkey already taken"));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await set(fields);
    expect(useAppStore.getState().pipelineError).toBe(text);
    expect(warn).toHaveBeenCalledWith(`${cmd} failed:`, "hotkey already taken");
    const tries = b.callsOf(cmd).length;
    await set({ pipelineError: null });
    expect(b.callsOf(cmd)).toHaveLength(tries);
  });

  it("an answer overtaken by a newer change is not recorded", async () => {
    render(<Hooks />);
    await flush();
    const late = deferred<string>();
    b.on("register_ptt_hotkey", () => late.promise);
    await set({ hotkey: "Cmd+KeyJ" });
    b.on("register_ptt_hotkey", echo);
    await set({ hotkey: "Cmd+KeyL" });
    late.resolve("Cmd+KeyJ");
    await flush();
    expect(registeredHotkeys().ptt).toBe("Cmd+KeyL");
  });

  it("Command Mode is unregistered only when this page registered a chord", async () => {
    render(<Hooks />);
    await flush();
    await set({ commandHotkeyMode: "command-fn-ctrl" });
    await set({ commandHotkeyMode: "command-combo" });
    await set({ commandHotkeyMode: "off" });
    await set({ commandHotkeyMode: "command-ctrl-win-alt" });
    expect(native().slice(2)).toEqual([
      "enable_modifier_listener",
      "register_command_hotkey CmdOrCtrl+Alt+K",
      "unregister_command_hotkey",
    ]);
  });

  it("a chord the Command Mode screen registered itself is not registered again", async () => {
    render(<Hooks />);
    await flush();
    setRegisteredCommandChord(" Cmd + KeyP ");
    await set({ commandHotkeyMode: "command-combo", commandHotkey: "Cmd+KeyP" });
    expect(b.callsOf("register_command_hotkey")).toHaveLength(0);
  });

  it("the modifier listener is started once; a failure shows the native text and allows a retry", async () => {
    b.on("enable_modifier_listener", () => Promise.reject("Input Monitoring permission missing"));
    vi.spyOn(console, "warn").mockImplementation(() => {});
    render(<Hooks />);
    await flush();
    expect(b.callsOf("enable_modifier_listener")).toHaveLength(0);
    await set({ commandHotkeyMode: "command-combo" });
    expect(useAppStore.getState().pipelineError).toBe("Input Monitoring permission missing");
    b.on("enable_modifier_listener", () => null);
    await set({ hotkeyMode: "fn-hold" });
    await set({ hotkeyMode: "right-ctrl-hold" });
    expect(b.callsOf("enable_modifier_listener")).toHaveLength(2);
  });

  it("outside the shell nothing is invoked", async () => {
    removeBridge();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    render(<Hooks />);
    await set({ hotkeyMode: "fn-hold", commandHotkeyMode: "command-combo" });
    expect(warn).not.toHaveBeenCalled();
  });
});

describe("copy-last", () => {
  it.each([
    ["  Привет мир ", "raw", "Привет мир"],
    ["\u3000 ", " сырой текст\n", "сырой текст"],
  ])("polished %j, transcript %j copies %j", async (polished, raw, copied) => {
    useAppStore.setState({ lastPolished: polished, lastTranscript: raw });
    await copyLastDictation();
    expect(b.callsOf("copy_last_to_clipboard")[0].args).toEqual({ text: copied });
    expect(showOverlayToast).toHaveBeenCalledWith("Скопировано");
  });

  it("with no last result only says so", async () => {
    useAppStore.setState({ lastPolished: " ", lastTranscript: "" });
    await copyLastDictation();
    expect(b.callsOf("copy_last_to_clipboard")).toHaveLength(0);
    expect(showOverlayToast).toHaveBeenCalledWith("Нет последней диктовки");
  });

  it("a failed copy says so and warns", async () => {
    useAppStore.setState({ lastTranscript: "текст" });
    b.on("copy_last_to_clipboard", () => Promise.reject("clipboard busy"));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await copyLastDictation();
    expect(warn).toHaveBeenCalledWith("copy_last_to_clipboard failed:", "clipboard busy");
    expect(showOverlayToast).toHaveBeenCalledWith("Не удалось скопировать");
  });

  it("the native copy-last event runs the handler while the hooks are mounted", async () => {
    useAppStore.setState({ lastTranscript: "текст" });
    const { unmount } = render(<Hooks />);
    await flush();
    act(() => b.emit("talvo://copy-last", null));
    await flush();
    expect(b.callsOf("copy_last_to_clipboard")).toHaveLength(1);
    unmount();
    act(() => b.emit("talvo://copy-last", null));
    await flush();
    expect(b.callsOf("copy_last_to_clipboard")).toHaveLength(1);
  });
});
