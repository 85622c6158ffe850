// Pure hot-key text functions shared by the store and the hot-key screens.

// The Unicode White_Space property, the set the native normaliser trims. JavaScript's `trim()`
// differs (it removes U+FEFF and keeps U+0085), so it is not used here.
const whiteSpace =
  "\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000";
const surroundingWhiteSpace = new RegExp(`^[${whiteSpace}]+|[${whiteSpace}]+$`, "g");

/** Removes leading and trailing Unicode White_Space characters. */
export function trimWhiteSpace(text: string): string {
  return text.replace(surroundingWhiteSpace, "");
}

/** Split at "+", trim every part, drop empty parts, join with "+". */
export function normalizeAccelerator(text: string): string {
  return text
    .split("+")
    .map(trimWhiteSpace)
    .filter((p) => p.length > 0)
    .join("+");
}

function navigatorText(pick: (n: Navigator) => string | undefined): string {
  if (typeof navigator === "undefined") return "";
  return pick(navigator) ?? "";
}

/** "fn-hold" on a Mac, else "combo". */
export function defaultHotkeyMode(
  platform: string = navigatorText((n) => n.platform),
  userAgent: string = navigatorText((n) => n.userAgent),
): "fn-hold" | "combo" {
  const text = `${platform} ${userAgent}`.toLowerCase();
  return text.includes("mac") || text.includes("darwin") ? "fn-hold" : "combo";
}

/** Key codes never taken as the main key. */
export const modifierCodes: ReadonlySet<string> = new Set([
  "AltLeft",
  "AltRight",
  "ControlLeft",
  "ControlRight",
  "Fn",
  "Function",
  "MetaLeft",
  "MetaRight",
  "OSLeft",
  "OSRight",
  "ShiftLeft",
  "ShiftRight",
]);

/** Key value or code -> key name. */
export const keyNameMap: Readonly<Record<string, string>> = {
  " ": "Space",
  ArrowDown: "ArrowDown",
  ArrowLeft: "ArrowLeft",
  ArrowRight: "ArrowRight",
  ArrowUp: "ArrowUp",
  Backspace: "Backspace",
  Delete: "Delete",
  Enter: "Enter",
  Escape: "Escape",
  Tab: "Tab",
};

export const numpadCodes: readonly string[] = [
  ...Array.from({ length: 10 }, (_, i) => `Numpad${i}`),
  "NumpadAdd",
  "NumpadDecimal",
  "NumpadDivide",
  "NumpadEnter",
  "NumpadEqual",
  "NumpadMultiply",
  "NumpadSubtract",
];

const letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ".split("");

/** Codes taken unchanged as the main key. */
export const acceptedCodes: ReadonlySet<string> = new Set([
  ...numpadCodes,
  ...letters.map((l) => `Key${l}`),
  ...Array.from({ length: 10 }, (_, i) => `Digit${i}`),
  ...Array.from({ length: 24 }, (_, i) => `F${i + 1}`),
  "Backquote",
  "Backslash",
  "BracketLeft",
  "BracketRight",
  "Comma",
  "End",
  "Equal",
  "Home",
  "Insert",
  "Minus",
  "PageDown",
  "PageUp",
  "Period",
  "Quote",
  "Semicolon",
  "Slash",
  "Space",
]);

export type HoldMode = "right-option-hold" | "right-ctrl-hold";

/** The part of a page key event these functions read. */
export interface KeyEventLike {
  code: string;
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  /**
   * The Linux desktop's Super key is held. WebKitGTK sets no modifier flag for it (`metaKey`
   * stays false), so the capture field follows Super's own key events (`isSuperKey`).
   */
  superKey?: boolean;
}

/** The Super key itself: "Super" with code "OSLeft" in WebKitGTK, "Meta" in other engines. */
export function isSuperKey(event: Pick<KeyEventLike, "code" | "key">): boolean {
  return (
    ["OSLeft", "OSRight", "MetaLeft", "MetaRight"].includes(event.code) ||
    ["Super", "OS", "Meta"].includes(event.key)
  );
}

// The command modifier: Command on a Mac ("Cmd"); on Linux, Super held without the page's flag.
function commandPart(event: Pick<KeyEventLike, "metaKey" | "superKey">): string | null {
  if (event.metaKey) return "Cmd";
  return event.superKey ? "Super" : null;
}

/** Right Option or right Control alone: the modifier-only push-to-talk mode it stands for. */
export function modifierHoldModeForCode(event: Pick<KeyEventLike, "code">): HoldMode | null {
  if (event.code === "AltRight") return "right-option-hold";
  if (event.code === "ControlRight") return "right-ctrl-hold";
  return null;
}

/** The main key's name for a key event's code and key value, or null. */
export function mainKeyFromEvent(code: string, key: string): string | null {
  if (modifierCodes.has(code)) return null;
  if (code !== "" && acceptedCodes.has(code)) return code;
  if (Object.hasOwn(keyNameMap, code)) return keyNameMap[code];
  return Object.hasOwn(keyNameMap, key) ? keyNameMap[key] : null;
}

/** The accelerator a key event stands for ("Cmd+Alt+KeyK"), or null without a main key. */
export function acceleratorFromKeyEvent(event: KeyEventLike): string | null {
  const main = mainKeyFromEvent(event.code, event.key);
  if (main === null) return null;
  const parts: string[] = [];
  const command = commandPart(event);
  if (command) parts.push(command);
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  parts.push(main);
  return parts.join("+");
}

// Main keys that type a character: letters, digits, punctuation, the blank, Enter and Tab, on
// the main block or the numeric pad (key codes, or single characters as the native parser takes
// them). Function, editing and navigation keys type nothing.
const typingKeyNames: ReadonlySet<string> = new Set(
  [
    ...[...acceptedCodes].filter((c) => /^(Key|Digit|Numpad)/.test(c)),
    "Backquote",
    "Backslash",
    "BracketLeft",
    "BracketRight",
    "Comma",
    "Equal",
    "Minus",
    "Period",
    "Quote",
    "Semicolon",
    "Slash",
    "Space",
    "Enter",
    "Tab",
  ].map((n) => n.toLowerCase()),
);

/**
 * True when the combination's main key types a character and nothing but Shift is held with it:
 * registered system-wide it would take that character from every application.
 */
export function typesCharacter(accelerator: string): boolean {
  const parts = normalizeAccelerator(accelerator).split("+").filter(Boolean);
  const main = parts.pop();
  if (main === undefined || parts.some((p) => p.toLowerCase() !== "shift")) return false;
  return [...main].length === 1 || typingKeyNames.has(main.toLowerCase());
}

/**
 * How accelerator parts are spelled: "mac" with the macOS glyphs (⌘ ⌥ ⌃ ⇧), "pc" in the words
 * Linux desktops use (Ctrl, Alt, Shift, Super).
 */
export type KeyStyle = "mac" | "pc";

const partGlyphs: Readonly<Record<string, string>> = {
  Cmd: "⌘",
  CmdOrCtrl: "⌘",
  Meta: "⌘",
  Ctrl: "⌃",
  Control: "⌃",
  Alt: "⌥",
  Option: "⌥",
  Shift: "⇧",
  ArrowUp: "↑",
  ArrowDown: "↓",
  ArrowLeft: "←",
  ArrowRight: "→",
  Enter: "↩",
  Tab: "⇥",
  Backspace: "⌫",
  Escape: "Esc",
};

// On a PC the command modifier of "CmdOrCtrl" is Control; Cmd and Meta are the Super key.
const partWords: Readonly<Record<string, string>> = {
  Cmd: "Super",
  CmdOrCtrl: "Ctrl",
  Meta: "Super",
  Super: "Super",
  Ctrl: "Ctrl",
  Control: "Ctrl",
  Alt: "Alt",
  Option: "Alt",
  Shift: "Shift",
  ArrowUp: "↑",
  ArrowDown: "↓",
  ArrowLeft: "←",
  ArrowRight: "→",
  Escape: "Esc",
};

/** The display token of one accelerator part: a glyph, a shortened key code or the part itself. */
export function acceleratorPartGlyph(part: string, style: KeyStyle = "mac"): string {
  const table = style === "pc" ? partWords : partGlyphs;
  if (Object.hasOwn(table, part)) return table[part];
  const short = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(part);
  if (short) return short[1] ?? short[2];
  return part;
}

/** The glyph of every non-empty part of the normalised accelerator. */
export function acceleratorTokens(accelerator: string, style: KeyStyle = "mac"): string[] {
  const n = normalizeAccelerator(accelerator);
  return n === "" ? [] : n.split("+").map((p) => acceleratorPartGlyph(p, style));
}

export const holdModeLabels: Readonly<Record<string, string>> = {
  "right-option-hold": "Правый Option",
  "right-ctrl-hold": "Правый Ctrl",
  "fn-hold": "Fn",
  "fn-double-tap": "Двойной Fn",
  "right-ctrl-double-tap": "Двойной правый Ctrl",
};

// A PC keyboard's key for right Option is right Alt.
const pcHoldModeLabels: Readonly<Record<string, string>> = {
  ...holdModeLabels,
  "right-option-hold": "Правый Alt",
};

/** Display tokens of the push-to-talk setting: the accelerator in "combo", else the mode's label. */
export function hotkeyTokens(accelerator: string, mode: string, style: KeyStyle = "mac"): string[] {
  if (mode !== "combo") {
    const labels = style === "pc" ? pcHoldModeLabels : holdModeLabels;
    return [Object.hasOwn(labels, mode) ? labels[mode] : mode];
  }
  return acceleratorTokens(accelerator, style);
}

/** `hotkeyTokens` as one text: joined with a blank on a Mac ("⌘ ⌥ Space"), "+" on a PC. */
export function hotkeyLabel(accelerator: string, mode: string, style: KeyStyle = "mac"): string {
  return hotkeyTokens(accelerator, mode, style).join(style === "pc" ? "+" : " ");
}

const commandChordPresets: Readonly<Record<string, readonly string[]>> = {
  "command-fn-ctrl": ["Fn", "⌃"],
  "command-ctrl-win-alt": ["⌃", "Win", "⌥"],
};

const pcCommandChordPresets: Readonly<Record<string, readonly string[]>> = {
  "command-fn-ctrl": ["Fn", "Ctrl"],
  "command-ctrl-win-alt": ["Ctrl", "Super", "Alt"],
};

/** Display tokens of the Command Mode setting: a chord preset's tokens or the accelerator's. */
export function commandHotkeyTokens(
  chord: string,
  mode: string,
  style: KeyStyle = "mac",
): string[] {
  const presets = style === "pc" ? pcCommandChordPresets : commandChordPresets;
  if (Object.hasOwn(presets, mode)) return [...presets[mode]];
  return acceleratorTokens(chord, style);
}

/** Glyphs of the modifiers a key event holds, in the order of the accelerator (⌘ ⌃ ⌥ ⇧). */
export function heldModifierGlyphs(
  event: Pick<KeyEventLike, "metaKey" | "ctrlKey" | "altKey" | "shiftKey" | "superKey">,
  style: KeyStyle = "mac",
): string[] {
  const parts: string[] = [];
  const command = commandPart(event);
  if (command) parts.push(command);
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  return parts.map((p) => acceleratorPartGlyph(p, style));
}

/** The paste chord in the given spelling ("⌘V", "Ctrl+V"). */
export function pasteChord(style: KeyStyle = "mac"): string {
  return style === "pc" ? "Ctrl+V" : "⌘V";
}
