import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultAppState, useAppStore } from "@/store/app-store";
import { FakeBridge, removeBridge } from "@/test/fake-bridge";
import { HotkeyCapture, savedMarkMs, type HotkeyCaptureProps } from "./hotkey-capture";

const flush = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));

function setup(props: Partial<HotkeyCaptureProps> = {}) {
  const onComboChange = vi.fn();
  const utils = render(
    <HotkeyCapture
      tokens={["⌘", "⌥", "Space"]}
      registerCommand="register_ptt_hotkey"
      defaultCombo="CmdOrCtrl+Alt+Space"
      onComboChange={onComboChange}
      {...props}
    />,
  );
  const field = () => utils.container.querySelector(".hotkey-field")!;
  const caps = () => [...utils.container.querySelectorAll("kbd")].map((k) => k.textContent);
  return { ...utils, onComboChange, field, caps };
}

const key = (code: string, k: string, mods: Record<string, boolean> = {}) =>
  fireEvent.keyDown(window, { code, key: k, ...mods });

beforeEach(() => useAppStore.setState({ ...defaultAppState }));
afterEach(() => {
  removeBridge();
  vi.useRealTimers();
});

describe("HotkeyCapture", () => {
  it("held modifiers show and stay armed; adding K commits Cmd+Alt+KeyK through the register command", async () => {
    const b = new FakeBridge().install().on("register_ptt_hotkey", (a) => a.shortcut);
    const { field, caps, onComboChange } = setup();
    expect(caps()).toEqual(["⌘", "⌥", "Space"]);
    fireEvent.click(field());
    expect(field()).toHaveAttribute("data-state", "armed");
    expect(useAppStore.getState().hotkeyCaptureActive).toBe(true);
    expect(screen.getByText("Нажмите комбинацию…")).toBeInTheDocument();

    expect(key("MetaLeft", "Meta", { metaKey: true })).toBe(false); // default action cancelled
    key("AltLeft", "Alt", { metaKey: true, altKey: true });
    expect(caps()).toEqual(["⌘", "⌥"]);
    expect(field()).toHaveAttribute("data-state", "armed");

    key("KeyK", "˚", { metaKey: true, altKey: true });
    await flush();
    expect(b.callsOf("register_ptt_hotkey")[0].args).toEqual({ shortcut: "Cmd+Alt+KeyK" });
    expect(onComboChange).toHaveBeenCalledWith("Cmd+Alt+KeyK");
    expect(field()).toHaveAttribute("data-state", "saved");
    expect(useAppStore.getState().hotkeyCaptureActive).toBe(false);
    expect(screen.getByRole("button", { name: "Изменить" })).toBeInTheDocument();
  });

  it("Esc alone cancels; Shift+Esc is recorded", async () => {
    const { field, onComboChange } = setup();
    fireEvent.click(field());
    key("Escape", "Escape");
    expect(field()).toHaveAttribute("data-state", "idle");
    expect(onComboChange).not.toHaveBeenCalled();
    fireEvent.click(field());
    key("Escape", "Escape", { shiftKey: true });
    await flush();
    expect(onComboChange).toHaveBeenCalledWith("Shift+Escape"); // outside the shell: as captured
  });

  it.each([
    ["with onModifier", true, "right-option-hold"],
    ["without onModifier", false, null],
  ])("right Option alone %s", (_name, withModifier, mode) => {
    const onModifier = vi.fn();
    const { field, caps } = setup(withModifier ? { onModifier } : {});
    fireEvent.click(field());
    key("AltLeft", "Alt", { altKey: true });
    expect(caps()).toEqual(["⌥"]);
    key("AltRight", "Alt", { altKey: true });
    if (mode) {
      expect(onModifier).toHaveBeenCalledWith(mode);
      expect(field()).toHaveAttribute("data-state", "saved");
    } else {
      expect(caps()).toEqual(["⌥"]);
      expect(field()).toHaveAttribute("data-state", "armed");
    }
  });

  // Tab and Shift+Tab alone leave the armed field to the next or previous tab stop outside it;
  // with Ctrl, Alt or Cmd they are recorded like any other key.
  it.each([
    ["Tab", {}, "По умолчанию", null],
    ["Shift+Tab", { shiftKey: true }, "Раньше", null],
    ["Ctrl+Tab", { ctrlKey: true }, null, "Ctrl+Tab"],
    ["Alt+Shift+Tab", { altKey: true, shiftKey: true }, null, "Alt+Shift+Tab"],
  ])("%s while armed", async (_name, mods, focused, recorded) => {
    const onComboChange = vi.fn();
    const { container } = render(
      <>
        <button type="button">Раньше</button>
        <HotkeyCapture
          tokens={["⌘", "⌥", "Space"]}
          registerCommand="register_ptt_hotkey"
          defaultCombo="CmdOrCtrl+Alt+Space"
          onComboChange={onComboChange}
        />
      </>,
    );
    const field = container.querySelector<HTMLElement>(".hotkey-field")!;
    field.focus();
    fireEvent.click(field);
    const notCancelled = key("Tab", "Tab", mods);
    await flush();
    if (recorded) {
      expect(onComboChange).toHaveBeenCalledWith(recorded);
      expect(notCancelled).toBe(false);
    } else {
      expect(onComboChange).not.toHaveBeenCalled();
      expect(field).toHaveAttribute("data-state", "idle");
      expect(useAppStore.getState().hotkeyCaptureActive).toBe(false);
      expect(document.activeElement).toHaveTextContent(focused!);
    }
  });

  it.each([
    ["Enter", "Enter", "Enter"],
    ["Space", " ", "Space"],
  ])(
    "%s on the field's tab stop arms it; its repeat is not recorded, a new press is",
    async (_n, k, code) => {
      const { field, onComboChange } = setup();
      expect(fireEvent.keyDown(field(), { code, key: k })).toBe(false);
      expect(field()).toHaveAttribute("data-state", "armed");
      key(code, k, { repeat: true });
      await flush();
      expect(field()).toHaveAttribute("data-state", "armed");
      key(code, k, { ctrlKey: true });
      await flush();
      expect(onComboChange).toHaveBeenCalledWith(`Ctrl+${code}`);
    },
  );

  it("a refused combination shows the native text in red and changes nothing", async () => {
    new FakeBridge()
      .install()
      .on("register_copy_hotkey", () => Promise.reject("hotkey already taken"));
    const { field, onComboChange } = setup({ registerCommand: "register_copy_hotkey" });
    fireEvent.click(field());
    key("KeyC", "c", { metaKey: true });
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("hotkey already taken");
    expect(onComboChange).not.toHaveBeenCalled();
    fireEvent.click(field());
    expect(screen.queryByRole("alert")).toBeNull();
  });

  // WebKitGTK on X11: Super comes as its own key ("Super", code "OSLeft") and the keys pressed
  // with it carry no modifier flag.
  it("Super held through its own key events shows its cap and joins the combination", async () => {
    const b = new FakeBridge().install().on("register_ptt_hotkey", (a) => a.shortcut);
    b.on("target_os", () => "linux");
    const { field, caps, onComboChange } = setup();
    await flush();
    fireEvent.click(field());
    key("OSLeft", "Super");
    expect(caps()).toEqual(["Super"]);
    key("ShiftLeft", "Shift", { shiftKey: true });
    expect(caps()).toEqual(["Super", "Shift"]);
    key("KeyD", "D", { shiftKey: true });
    await flush();
    expect(onComboChange).toHaveBeenCalledWith("Super+Shift+KeyD");
    // Once Super is let go, a key alone is a key alone again.
    fireEvent.click(screen.getByRole("button", { name: "Изменить" }));
    key("OSLeft", "Super");
    fireEvent.keyUp(window, { code: "OSLeft", key: "Super" });
    key("KeyJ", "j");
    expect(screen.getByRole("alert")).toHaveTextContent("«J» печатает символ");
    expect(onComboChange).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a letter", "KeyJ", "j", {}, "«J»"],
    ["Shift and a letter", "KeyD", "D", { shiftKey: true }, "«⇧ D»"],
    ["a digit", "Digit5", "5", {}, "«5»"],
    ["punctuation", "Comma", ",", {}, "«Comma»"],
    ["Space", "Space", " ", {}, "«Space»"],
    ["Enter", "Enter", "Enter", {}, "«↩»"],
    ["a numeric pad digit", "Numpad7", "7", {}, "«Numpad7»"],
  ])(
    "%s alone is refused under the field and the field stays armed",
    async (_n, code, k, mods, shown) => {
      const b = new FakeBridge().install().on("register_copy_hotkey", (a) => a.shortcut);
      const { field, onComboChange } = setup({ registerCommand: "register_copy_hotkey" });
      fireEvent.click(field());
      key(code, k, mods);
      await flush();
      expect(screen.getByRole("alert")).toHaveTextContent(`${shown} печатает символ`);
      expect(b.callsOf("register_copy_hotkey")).toEqual([]);
      expect(onComboChange).not.toHaveBeenCalled();
      expect(field()).toHaveAttribute("data-state", "armed");
      key(code, k, { ...mods, altKey: true });
      await flush();
      expect(onComboChange).toHaveBeenCalledTimes(1);
      expect(screen.queryByRole("alert")).toBeNull();
    },
  );

  it.each([["F5"], ["Insert"], ["F24"]])(
    "%s, which types nothing, may stand alone",
    async (code) => {
      const { field, onComboChange } = setup();
      fireEvent.click(field());
      key(code, code);
      await flush();
      expect(onComboChange).toHaveBeenCalledWith(code);
    },
  );

  it("the reset button commits the default in both states and leaves an armed field armed", async () => {
    const { field, onComboChange } = setup();
    fireEvent.click(screen.getByRole("button", { name: "По умолчанию" }));
    await flush();
    expect(onComboChange).toHaveBeenLastCalledWith("CmdOrCtrl+Alt+Space");
    expect(field()).toHaveAttribute("data-state", "saved");
    fireEvent.click(screen.getByRole("button", { name: "Изменить" }));
    fireEvent.click(screen.getByRole("button", { name: "По умолчанию" }));
    await flush();
    expect(onComboChange).toHaveBeenCalledTimes(2);
    expect(field()).toHaveAttribute("data-state", "armed");
    fireEvent.click(screen.getByRole("button", { name: "Отмена" }));
    expect(field()).toHaveAttribute("data-state", "saved");
  });

  it("the saved mark lasts 2200 ms from its latest showing", async () => {
    vi.useFakeTimers();
    const { field } = setup();
    const reset = screen.getByRole("button", { name: "По умолчанию" });
    await act(async () => fireEvent.click(reset));
    act(() => vi.advanceTimersByTime(1000));
    await act(async () => fireEvent.click(reset));
    act(() => vi.advanceTimersByTime(savedMarkMs - 1));
    expect(field()).toHaveAttribute("data-state", "saved");
    act(() => vi.advanceTimersByTime(1));
    expect(field()).toHaveAttribute("data-state", "idle");
    expect(screen.getByRole("button", { name: "Записать" })).toBeInTheDocument();
  });

  it("removing an armed field clears the capture flag", () => {
    const { field, unmount } = setup();
    fireEvent.click(field());
    expect(useAppStore.getState().hotkeyCaptureActive).toBe(true);
    unmount();
    expect(useAppStore.getState().hotkeyCaptureActive).toBe(false);
  });
});
