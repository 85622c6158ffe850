import "./hotkey-capture.css";
import {
  Fragment,
  useCallback,
  useEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent,
} from "react";
import { Icon } from "@/components/ui/icon";
import { KeyCap } from "@/components/ui/key-cap";
import { cn } from "@/lib/utils";
import { failureText, invoke, isInShell } from "@/shell";
import { useAppStore } from "@/store/app-store";
import {
  acceleratorFromKeyEvent,
  heldModifierGlyphs,
  hotkeyLabel,
  isSuperKey,
  modifierHoldModeForCode,
  normalizeAccelerator,
  typesCharacter,
  type HoldMode,
  type KeyStyle,
} from "./accelerator";
import { useKeyStyle } from "./key-style";

export type RegisterCommand =
  "register_ptt_hotkey" | "register_copy_hotkey" | "register_command_hotkey";

export interface HotkeyCaptureProps {
  /** Display tokens of the current setting. */
  tokens: string[];
  /** The native command that registers a recorded combination. */
  registerCommand: RegisterCommand;
  /** The accelerator the reset button commits. */
  defaultCombo: string;
  /** Called with the accelerator the native command accepted. */
  onComboChange: (accelerator: string) => void;
  /** When given, right Option or right Control alone is taken as a modifier-only trigger. */
  onModifier?: (mode: HoldMode) => void;
  /** Shown while waiting for keys. */
  hint?: string;
}

export const savedMarkMs = 2200;

/** Why a combination that types a character is not taken, in the keys' spelling. */
export function typingCombinationRefusal(accelerator: string, style: KeyStyle): string {
  const modifiers = style === "pc" ? "Ctrl, Alt или Super" : "⌘, ⌃ или ⌥";
  return `«${hotkeyLabel(accelerator, "combo", style)}» печатает символ — такая клавиша перехватывала бы его во всех программах. Добавь ${modifiers}.`;
}

const tabbable =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/**
 * Moves the focus to the first tab stop after the field (or the last one before it), outside
 * the field; false when there is none.
 */
function focusOutside(field: HTMLElement, backwards: boolean): boolean {
  const stops = [...document.querySelectorAll<HTMLElement>(tabbable)].filter(
    (el) => !field.contains(el) && !el.contains(field) && !el.closest("[inert]"),
  );
  const after = (el: HTMLElement) =>
    (field.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  const target = backwards ? stops.filter((el) => !after(el)).at(-1) : stops.find(after);
  target?.focus();
  return target !== undefined;
}

function Caps({ tokens }: { tokens: string[] }) {
  return (
    <span className="flex flex-wrap items-center gap-1">
      {tokens.map((t, i) => (
        <Fragment key={`${i}:${t}`}>
          {i > 0 ? <span className="text-xs text-fg-faint">+</span> : null}
          <KeyCap>{t}</KeyCap>
        </Fragment>
      ))}
    </span>
  );
}

/** The field in which the user records a key combination for one hot-key role. */
export function HotkeyCapture({
  tokens,
  registerCommand,
  defaultCombo,
  onComboChange,
  onModifier,
  hint = "Нажмите комбинацию…",
}: HotkeyCaptureProps) {
  const [armed, setArmed] = useState(false);
  const keys = useKeyStyle();
  const [held, setHeld] = useState<string[]>([]);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const fieldRef = useRef<HTMLDivElement>(null);
  // Super as its own key events tell it (WebKitGTK gives the keys pressed with it no flag).
  const superHeld = useRef(false);
  const setCaptureActive = useAppStore((s) => s.setHotkeyCaptureActive);

  const showSaved = useCallback(() => {
    if (savedTimer.current) clearTimeout(savedTimer.current);
    setSaved(true);
    savedTimer.current = setTimeout(() => {
      savedTimer.current = null;
      setSaved(false);
    }, savedMarkMs);
  }, []);

  useEffect(
    () => () => {
      if (savedTimer.current) clearTimeout(savedTimer.current);
    },
    [],
  );

  // Both pipelines ignore hot-key events exactly while a field is armed.
  useEffect(() => {
    if (!armed) return;
    setCaptureActive(true);
    return () => setCaptureActive(false);
  }, [armed, setCaptureActive]);

  const commit = useCallback(
    async (combo: string) => {
      const n = normalizeAccelerator(combo);
      if (n === "") return;
      setError(null);
      let accelerator = n;
      if (isInShell()) {
        try {
          accelerator = await invoke(registerCommand, { shortcut: n });
        } catch (e) {
          setError(failureText(e));
          return;
        }
      }
      onComboChange(accelerator);
      showSaved();
    },
    [registerCommand, onComboChange, showSaved],
  );

  const disarm = useCallback(() => {
    setArmed(false);
    setHeld([]);
    superHeld.current = false;
  }, []);

  const arm = useCallback(() => {
    setError(null);
    setHeld([]);
    setArmed(true);
  }, []);

  useEffect(() => {
    if (!armed) return;
    const onKeyDown = (e: KeyboardEvent) => {
      if (isSuperKey(e)) superHeld.current = true;
      // Tab and Shift+Tab leave the field instead of being recorded: the field is no trap.
      if (e.key === "Tab" && !e.ctrlKey && !e.altKey && !e.metaKey && !superHeld.current) {
        disarm();
        const field = fieldRef.current;
        if (field && focusOutside(field, e.shiftKey)) e.preventDefault();
        e.stopPropagation();
        return;
      }
      e.preventDefault();
      e.stopPropagation();
      // A key held since before arming (Enter or Space on the field) repeats: not a new key.
      if (e.repeat) return;
      const event = {
        code: e.code,
        key: e.key,
        metaKey: e.metaKey,
        ctrlKey: e.ctrlKey,
        altKey: e.altKey,
        shiftKey: e.shiftKey,
        superKey: superHeld.current,
      };
      const modifiers = heldModifierGlyphs(event, keys);
      if (e.key === "Escape" && modifiers.length === 0) {
        disarm();
        return;
      }
      const mode = onModifier ? modifierHoldModeForCode(e) : null;
      if (onModifier && mode) {
        disarm();
        onModifier(mode);
        showSaved();
        return;
      }
      const accelerator = acceleratorFromKeyEvent(event);
      if (accelerator === null) {
        setHeld(modifiers);
        return;
      }
      // A key that types a character, alone or with Shift, would be taken from every
      // application: refused, and the field waits for another combination.
      if (typesCharacter(accelerator)) {
        setHeld([]);
        setError(typingCombinationRefusal(accelerator, keys));
        return;
      }
      disarm();
      void commit(accelerator);
    };
    const onKeyUp = (e: KeyboardEvent) => {
      if (isSuperKey(e)) superHeld.current = false;
    };
    const onBlur = () => {
      superHeld.current = false;
    };
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [armed, keys, onModifier, commit, disarm, showSaved]);

  // Button clicks do not also count as clicks on the field.
  const onMainButton = (e: MouseEvent) => {
    e.stopPropagation();
    if (armed) disarm();
    else arm();
  };
  const onReset = (e: MouseEvent) => {
    e.stopPropagation();
    void commit(defaultCombo);
  };
  // The field's own tab stop arms on Enter and Space, as on a click.
  const onFieldKey = (e: ReactKeyboardEvent) => {
    if (armed || e.target !== e.currentTarget || e.repeat) return;
    if (e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    arm();
  };
  const state = armed ? "armed" : saved ? "saved" : "idle";

  return (
    <div data-slot="hotkey-capture" className="flex flex-col gap-2">
      {/* The field is named by its content (the keys shown, after a caption for assistive
          technology); its buttons sit over its right end, beside it rather than inside it. Tab
          leaves the whole of it, buttons included. */}
      <div ref={fieldRef} className="relative">
        <div
          role="button"
          tabIndex={0}
          data-state={state}
          onClick={() => {
            if (!armed) arm();
          }}
          onKeyDown={onFieldKey}
          className={cn(
            "hotkey-field flex min-h-12 cursor-pointer items-center gap-3",
            "rounded-control border bg-white/5 py-2 pl-3 pr-28",
            armed ? "border-[#2f7bff]" : saved ? "border-[#5fd08a]" : "border-white/10",
          )}
        >
          <span className="sr-only">Сочетание клавиш: </span>
          <span className="min-w-0">
            {armed ? (
              held.length > 0 ? (
                <Caps tokens={held} />
              ) : (
                <span className="text-sm text-fg-muted">{hint}</span>
              )
            ) : (
              <Caps tokens={tokens} />
            )}
          </span>
        </div>
        <span className="absolute right-3 top-1/2 flex -translate-y-1/2 items-center gap-1.5">
          {!armed && saved ? (
            <span
              data-slot="saved-mark"
              role="img"
              aria-label="Сохранено"
              className="flex size-5 items-center justify-center rounded-full bg-[#5fd08a] text-black"
            >
              <Icon name="check" size={12} strokeWidth={2.6} />
            </span>
          ) : null}
          <button
            type="button"
            className={cn(
              "h-7 rounded-control px-2.5 text-xs font-medium text-fg active:scale-[0.98]",
              armed ? "hover:bg-white/8" : "border border-white/10 bg-white/7 hover:bg-white/11",
            )}
            onClick={onMainButton}
          >
            {armed ? "Отмена" : saved ? "Изменить" : "Записать"}
          </button>
        </span>
      </div>
      <div className="flex items-center justify-between gap-2">
        {error ? (
          <p role="alert" className="text-xs text-[#ff6b6b]">
            {error}
          </p>
        ) : (
          <span />
        )}
        <button type="button" className="text-xs text-fg-muted hover:text-fg" onClick={onReset}>
          По умолчанию
        </button>
      </div>
    </div>
  );
}
