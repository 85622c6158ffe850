// The signed-in main window's hooks that keep the native hot-key registrations in line with the
// settings store, and the copy-last handler.
import { useEffect } from "react";
import { listenSafe } from "@/lib/listen-safe";
import { showOverlayToast } from "@/pipeline/utils";
import { failureText, invoke, isInShell } from "@/shell";
import { useAppStore } from "@/store/app-store";
import { hotkeyLabel, normalizeAccelerator, trimWhiteSpace, typesCharacter } from "./accelerator";
import { currentKeyStyle } from "./key-style";
import type { RegisterCommand } from "./hotkey-capture";

// What the native side last confirmed for each role in this page; empty at start and lost with
// the page. A failed registration leaves the value unchanged, so the same value is not retried
// until the setting changes.
let registeredPttHotkey = "";
let registeredCommandChord = "";
let registeredCopyHotkey = "";
let modifierListenerRequested = false;

// One generation per role: an answer that arrives after a newer change is not recorded.
const generations = { ptt: 0, command: 0, copy: 0 };

/** The Command Mode screen registered the chord itself: remember it so the hook does not repeat it. */
export function setRegisteredCommandChord(text: string): void {
  registeredCommandChord = normalizeAccelerator(text);
}

/** The values confirmed by the native side, for tests and diagnostics. */
export function registeredHotkeys() {
  return {
    ptt: registeredPttHotkey,
    command: registeredCommandChord,
    copy: registeredCopyHotkey,
    modifierListenerRequested,
  };
}

/** Forgets every confirmed value, as a page reload does (tests use it between cases). */
export function resetHotkeyRegistrationsForTests(): void {
  registeredPttHotkey = "";
  registeredCommandChord = "";
  registeredCopyHotkey = "";
  modifierListenerRequested = false;
  generations.ptt = generations.command = generations.copy = 0;
}

type Role = keyof typeof generations;

interface RoleSpec {
  role: Role;
  command: RegisterCommand;
  failurePrefix: string;
  /** The role's default, which replaces a stored combination that types a character. */
  fallback: string;
  /** What the role is called in the notice of such a replacement ("для горячей клавиши"). */
  forRole: string;
  current(): string;
  confirm(value: string): void;
  store(value: string): void;
}

/** The default chords of the roles, as the settings store starts them. */
export const defaultPttHotkey = "CmdOrCtrl+Alt+Space";
export const defaultCommandChord = "CmdOrCtrl+Alt+K";
export const defaultCopyHotkey = "CmdOrCtrl+Alt+C";

/**
 * A stored combination that types a character (kept by an older version, which took a bare key
 * or lost Super) is never registered: the role's default replaces it in the settings, and the
 * banner says so. True when it did.
 */
function replaceTypingCombination(spec: RoleSpec, value: string): boolean {
  if (!typesCharacter(value)) return false;
  const keys = currentKeyStyle();
  spec.store(spec.fallback);
  useAppStore
    .getState()
    .setPipelineError(
      `«${hotkeyLabel(value, "combo", keys)}» печатает символ и не годится ${spec.forRole}: ` +
        `теперь ${hotkeyLabel(spec.fallback, "combo", keys)}. Другое сочетание можно записать в настройках.`,
    );
  return true;
}

function register(spec: RoleSpec, shortcut: string): void {
  const n = normalizeAccelerator(shortcut);
  if (n === "" || n === spec.current()) return;
  const generation = generations[spec.role];
  invoke(spec.command, { shortcut: n }).then(
    (accepted) => {
      if (generation === generations[spec.role]) spec.confirm(accepted);
    },
    (e: unknown) => {
      console.warn(`${spec.command} failed:`, e);
      useAppStore
        .getState()
        .setPipelineError(
          `${spec.failurePrefix}${hotkeyLabel(n, "combo", currentKeyStyle())}: ${failureText(e)}`,
        );
    },
  );
}

const pttRole: RoleSpec = {
  role: "ptt",
  command: "register_ptt_hotkey",
  failurePrefix: "Не удалось зарегистрировать горячую клавишу ",
  fallback: defaultPttHotkey,
  forRole: "для горячей клавиши",
  current: () => registeredPttHotkey,
  confirm: (v) => (registeredPttHotkey = v),
  store: (v) => useAppStore.getState().setHotkey(v),
};

const commandRole: RoleSpec = {
  role: "command",
  command: "register_command_hotkey",
  failurePrefix: "Не удалось зарегистрировать аккорд Command Mode ",
  fallback: defaultCommandChord,
  forRole: "для аккорда Command Mode",
  current: () => registeredCommandChord,
  confirm: (v) => (registeredCommandChord = v),
  store: (v) => useAppStore.getState().setCommandHotkey(v),
};

const copyRole: RoleSpec = {
  role: "copy",
  command: "register_copy_hotkey",
  failurePrefix: "Не удалось зарегистрировать хоткей копирования ",
  fallback: defaultCopyHotkey,
  forRole: "для копирования диктовки",
  current: () => registeredCopyHotkey,
  confirm: (v) => (registeredCopyHotkey = v),
  store: (v) => useAppStore.getState().setCopyHotkey(v),
};

function unregister(command: "unregister_ptt_hotkey" | "unregister_command_hotkey"): void {
  invoke(command).catch((e: unknown) => console.warn(`${command} failed:`, e));
}

/** Push-to-talk: registered in "combo" mode, released in every modifier-only mode. */
export function usePushToTalkRegistration(): void {
  const hotkey = useAppStore((s) => s.hotkey);
  const mode = useAppStore((s) => s.hotkeyMode);
  useEffect(() => {
    if (!isInShell()) return;
    generations.ptt += 1;
    if (mode !== "combo") {
      registeredPttHotkey = "";
      unregister("unregister_ptt_hotkey");
      return;
    }
    if (replaceTypingCombination(pttRole, hotkey)) return;
    register(pttRole, hotkey);
  }, [hotkey, mode]);
}

/** Command Mode: the chord is registered in "command-combo" and released only if this page held it. */
export function useCommandHotkeyRegistration(): void {
  const chord = useAppStore((s) => s.commandHotkey);
  const mode = useAppStore((s) => s.commandHotkeyMode);
  useEffect(() => {
    if (!isInShell()) return;
    generations.command += 1;
    if (mode !== "command-combo") {
      if (registeredCommandChord !== "") {
        registeredCommandChord = "";
        unregister("unregister_command_hotkey");
      }
      return;
    }
    if (replaceTypingCombination(commandRole, chord)) return;
    register(commandRole, chord);
  }, [chord, mode]);
}

/** Copies the last result (polished, else raw) to the clipboard and says so in the overlay. */
export async function copyLastDictation(): Promise<void> {
  const { lastPolished, lastTranscript } = useAppStore.getState();
  const text = trimWhiteSpace(lastPolished) || trimWhiteSpace(lastTranscript);
  if (text === "") {
    showOverlayToast("Нет последней диктовки");
    return;
  }
  try {
    await invoke("copy_last_to_clipboard", { text });
    showOverlayToast("Скопировано");
  } catch (e) {
    console.warn("copy_last_to_clipboard failed:", e);
    showOverlayToast("Не удалось скопировать");
  }
}

/** Copy-last: always registered; its native event runs `copyLastDictation`. */
export function useCopyHotkey(): void {
  const hotkey = useAppStore((s) => s.copyHotkey);
  useEffect(() => {
    if (!isInShell()) return;
    generations.copy += 1;
    if (replaceTypingCombination(copyRole, hotkey)) return;
    register(copyRole, hotkey);
  }, [hotkey]);

  useEffect(() => {
    if (!isInShell()) return;
    return listenSafe<null>(
      "talvo://copy-last",
      () => void copyLastDictation(),
      "copy-last hotkey",
    );
  }, []);
}

/**
 * Starts the modifier-only listener once, when push-to-talk is not "combo" or Command Mode is on.
 * It is never stopped from here; a failure lets the next change of either mode try again.
 */
export function useModifierListener(): void {
  const mode = useAppStore((s) => s.hotkeyMode);
  const commandMode = useAppStore((s) => s.commandHotkeyMode);
  useEffect(() => {
    if (!isInShell()) return;
    if (modifierListenerRequested || (mode === "combo" && commandMode === "off")) return;
    modifierListenerRequested = true;
    invoke("enable_modifier_listener").catch((e: unknown) => {
      console.warn("enable_modifier_listener failed:", e);
      modifierListenerRequested = false;
      useAppStore.getState().setPipelineError(failureText(e));
    });
  }, [mode, commandMode]);
}
