import { describe, expect, it } from "vitest";
import {
  acceleratorFromKeyEvent,
  acceleratorTokens,
  commandHotkeyTokens,
  heldModifierGlyphs,
  hotkeyLabel,
  hotkeyTokens,
  mainKeyFromEvent,
  modifierHoldModeForCode,
  normalizeAccelerator,
  pasteChord,
} from "./accelerator";

describe("normalizeAccelerator", () => {
  // The same cases as the native normaliser's, plus the characters where JavaScript's trim()
  // and the Unicode White_Space property disagree.
  it.each([
    ["CmdOrCtrl + Alt + Space", "CmdOrCtrl+Alt+Space"],
    ["++Cmd++K++", "Cmd+K"],
    ["alt+CMD+k", "alt+CMD+k"],
    ["\u00A0Cmd\u3000+\tKeyK\n", "Cmd+KeyK"],
    [" + + \t+", ""],
    ["\u2003+\u2003", ""],
    ["", ""],
    ["\u0085Cmd+KeyK\u0085", "Cmd+KeyK"], // NEL is White_Space: trimmed
    ["\u2028Cmd\u2029+\u205FKeyK\u202F", "Cmd+KeyK"],
    ["\u1680Alt+\u200AKeyC", "Alt+KeyC"],
    ["\uFEFFCmd+KeyK", "\uFEFFCmd+KeyK"], // BOM is not White_Space: kept
    ["Cmd+\u200BKeyK", "Cmd+\u200BKeyK"], // zero-width space is not White_Space either
  ])("%j -> %j", (input, expected) => {
    expect(normalizeAccelerator(input)).toBe(expected);
  });
});

describe("acceleratorFromKeyEvent", () => {
  const ev = (code: string, key: string, mods: Partial<Record<string, boolean>> = {}) => ({
    code,
    key,
    metaKey: false,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });

  it.each([
    [ev("KeyK", "˚", { metaKey: true, altKey: true }), "Cmd+Alt+KeyK"],
    [
      ev("KeyC", "c", { shiftKey: true, ctrlKey: true, altKey: true, metaKey: true }),
      "Cmd+Ctrl+Alt+Shift+KeyC",
    ],
    [ev("Escape", "Escape", { shiftKey: true }), "Shift+Escape"],
    [ev("Space", " ", { ctrlKey: true }), "Ctrl+Space"],
    [ev("", " "), "Space"],
    [ev("Numpad5", "5"), "Numpad5"],
    [ev("F24", "F24"), "F24"],
    [ev("Digit1", "!", { shiftKey: true }), "Shift+Digit1"],
    [ev("ArrowUp", "ArrowUp", { metaKey: true }), "Cmd+ArrowUp"],
    [ev("AltLeft", "Alt", { altKey: true }), null],
    [ev("MetaRight", "Meta", { metaKey: true }), null],
    [ev("Fn", "Fn"), null],
    [ev("IntlBackslash", "§"), null],
    [ev("", "Unidentified"), null],
  ])("%j -> %s", (event, expected) => {
    expect(acceleratorFromKeyEvent(event)).toBe(expected);
  });

  it("looks a code up in the key-name table before the key value", () => {
    expect(mainKeyFromEvent("Enter", "x")).toBe("Enter");
    expect(mainKeyFromEvent("Unknown", "Tab")).toBe("Tab");
    expect(mainKeyFromEvent("ShiftLeft", " ")).toBeNull();
  });

  it.each([
    ["AltRight", "right-option-hold"],
    ["ControlRight", "right-ctrl-hold"],
    ["AltLeft", null],
    ["ControlLeft", null],
  ])("modifier-only code %s -> %s", (code, mode) => {
    expect(modifierHoldModeForCode({ code })).toBe(mode);
  });
});

describe("display tokens", () => {
  it.each([
    ["CmdOrCtrl+Alt+Space", ["⌘", "⌥", "Space"]],
    ["Meta+Control+Option+Shift+KeyC", ["⌘", "⌃", "⌥", "⇧", "C"]],
    ["Cmd + Digit1", ["⌘", "1"]],
    ["Ctrl+ArrowUp+ArrowDown+ArrowLeft+ArrowRight", ["⌃", "↑", "↓", "←", "→"]],
    ["Alt+Enter+Tab+Backspace+Escape", ["⌥", "↩", "⇥", "⌫", "Esc"]],
    ["Cmd+F5+C+KeyCC+Digit10", ["⌘", "F5", "C", "KeyCC", "Digit10"]],
    ["", []],
  ])("acceleratorTokens(%j)", (acc, tokens) => {
    expect(acceleratorTokens(acc)).toEqual(tokens);
  });

  it.each([
    ["CmdOrCtrl+Alt+Space", "combo", "⌘ ⌥ Space"],
    ["CmdOrCtrl+Alt+Space", "fn-double-tap", "Двойной Fn"],
    ["Cmd+KeyK", "right-option-hold", "Правый Option"],
    ["Cmd+KeyK", "right-ctrl-hold", "Правый Ctrl"],
    ["Cmd+KeyK", "fn-hold", "Fn"],
    ["Cmd+KeyK", "right-ctrl-double-tap", "Двойной правый Ctrl"],
    ["Cmd+KeyK", "pedal", "pedal"],
  ])("hotkeyLabel(%j, %s) = %s", (acc, mode, label) => {
    expect(hotkeyLabel(acc, mode)).toBe(label);
    expect(hotkeyTokens(acc, mode)).toEqual(label.split(mode === "combo" ? " " : "\0"));
  });

  it.each([
    ["command-fn-ctrl", ["Fn", "⌃"]],
    ["command-ctrl-win-alt", ["⌃", "Win", "⌥"]],
    ["command-combo", ["⌘", "⌥", "K"]],
    ["off", ["⌘", "⌥", "K"]],
  ])("commandHotkeyTokens in %s", (mode, tokens) => {
    expect(commandHotkeyTokens("CmdOrCtrl+Alt+KeyK", mode)).toEqual(tokens);
  });
});

describe("PC spelling", () => {
  it.each([
    ["CmdOrCtrl+Alt+Space", ["Ctrl", "Alt", "Space"]],
    ["Ctrl+Alt+KeyD", ["Ctrl", "Alt", "D"]],
    ["Meta+Control+Option+Shift+KeyC", ["Super", "Ctrl", "Alt", "Shift", "C"]],
    ["Cmd+Super+Digit1", ["Super", "Super", "1"]],
    ["Alt+Enter+Tab+Backspace+Escape+ArrowUp", ["Alt", "Enter", "Tab", "Backspace", "Esc", "↑"]],
  ])("acceleratorTokens(%j, pc)", (acc, tokens) => {
    expect(acceleratorTokens(acc, "pc")).toEqual(tokens);
  });

  it.each([
    ["CmdOrCtrl+Alt+Space", "combo", "Ctrl+Alt+Space"],
    ["Cmd+KeyK", "right-option-hold", "Правый Alt"],
    ["Cmd+KeyK", "right-ctrl-hold", "Правый Ctrl"],
    ["Cmd+KeyK", "fn-hold", "Fn"],
  ])("hotkeyLabel(%j, %s, pc) = %s", (acc, mode, label) => {
    expect(hotkeyLabel(acc, mode, "pc")).toBe(label);
  });

  it.each([
    ["command-fn-ctrl", ["Fn", "Ctrl"]],
    ["command-ctrl-win-alt", ["Ctrl", "Super", "Alt"]],
    ["command-combo", ["Ctrl", "Alt", "K"]],
  ])("commandHotkeyTokens in %s", (mode, tokens) => {
    expect(commandHotkeyTokens("CmdOrCtrl+Alt+KeyK", mode, "pc")).toEqual(tokens);
  });

  it("held modifiers and the paste chord", () => {
    const all = { metaKey: true, ctrlKey: true, altKey: true, shiftKey: true };
    expect(heldModifierGlyphs(all, "pc")).toEqual(["Super", "Ctrl", "Alt", "Shift"]);
    expect(heldModifierGlyphs(all)).toEqual(["⌘", "⌃", "⌥", "⇧"]);
    expect(pasteChord("pc")).toBe("Ctrl+V");
    expect(pasteChord()).toBe("⌘V");
  });
});
