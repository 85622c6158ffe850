import { useState } from "react";
import { PanelButton } from "@/components/ui/panel-button";
import { SegmentedControl } from "@/components/ui/segmented-control";
import { SettingsRow } from "@/components/ui/settings-row";
import {
  acceleratorTokens,
  commandHotkeyTokens,
  defaultCommandChord,
  defaultCopyHotkey,
  defaultPttHotkey,
  HotkeyCapture,
  hotkeyTokens,
  pasteChord,
  setRegisteredCommandChord,
  typesCharacter,
  useKeyStyle,
} from "@/hotkey";
import { openAccessibilitySettings, openInputMonitoringSettings } from "@/lib/system-settings";
import { useTargetOs } from "@/screens/onboarding/platform";
import { failureText, invoke, isInShell } from "@/shell";
import { useAppStore } from "@/store/app-store";
import { DetailGroup, DetailIntro } from "./detail-intro";
import { recordModeOptions } from "./options";

/** Push-to-talk: the recording mode, the combination or a modifier alone, the privacy panes. */
export function HotkeyScreen() {
  const hotkey = useAppStore((s) => s.hotkey);
  const hotkeyMode = useAppStore((s) => s.hotkeyMode);
  const recordMode = useAppStore((s) => s.recordMode);
  const setRecordMode = useAppStore((s) => s.setRecordMode);
  const setHotkey = useAppStore((s) => s.setHotkey);
  const setHotkeyMode = useAppStore((s) => s.setHotkeyMode);
  const keys = useKeyStyle();
  // A PC keyboard's Fn key never reaches an X11 desktop: say so rather than wait for it.
  const fnUnavailable =
    useTargetOs() === "linux" && (hotkeyMode === "fn-hold" || hotkeyMode === "fn-double-tap");

  const onModifier = async (mode: string) => {
    try {
      if (isInShell()) await invoke("enable_modifier_listener");
      setHotkeyMode(mode);
    } catch (e) {
      // The mode stays as it was; the listener's failure is not shown here.
      console.warn("enable_modifier_listener failed:", e);
    }
  };

  return (
    <div data-slot="hotkey-screen" className="flex flex-col">
      <DetailIntro>
        {recordMode === "toggle"
          ? "Нажми клавишу — запись включится. Нажми ещё раз — Talvo распознаёт и вставляет. Esc отменяет запись."
          : "Удерживай клавишу, пока говоришь. Отпустил — Talvo распознаёт и вставляет. Esc отменяет запись."}
      </DetailIntro>
      <DetailGroup label="Режим записи">
        <SegmentedControl options={recordModeOptions} value={recordMode} onChange={setRecordMode} />
      </DetailGroup>
      <DetailGroup label="Комбинация">
        <HotkeyCapture
          tokens={hotkeyTokens(hotkey, hotkeyMode, keys)}
          registerCommand="register_ptt_hotkey"
          defaultCombo={defaultPttHotkey}
          onComboChange={(accelerator) => {
            setHotkey(accelerator);
            setHotkeyMode("combo");
          }}
          onModifier={(mode) => void onModifier(mode)}
        />
        {fnUnavailable ? (
          <p data-slot="fn-unavailable" className="pt-2 text-xs text-[#ff6b6b]">
            Клавиша Fn не доходит до системы на Linux — выбери другую клавишу или сочетание.
          </p>
        ) : null}
      </DetailGroup>
      {/* X11 has no such permissions: the panes exist only on macOS. */}
      {keys === "mac" ? (
        <div className="flex gap-2 pt-4">
          <PanelButton
            sm
            ghost
            icon="shield"
            onClick={() => void openInputMonitoringSettings().catch(() => {})}
          >
            Input Monitoring
          </PanelButton>
          <PanelButton
            sm
            ghost
            icon="shield"
            onClick={() => void openAccessibilitySettings().catch(() => {})}
          >
            Accessibility
          </PanelButton>
        </div>
      ) : null}
    </div>
  );
}

/** The copy-last hot key: a combination only. */
export function CopyHotkeyScreen() {
  const copyHotkey = useAppStore((s) => s.copyHotkey);
  const setCopyHotkey = useAppStore((s) => s.setCopyHotkey);
  const keys = useKeyStyle();
  return (
    <div data-slot="copy-hotkey-screen" className="flex flex-col">
      <DetailIntro>
        Глобальный хоткей кладёт последнюю диктовку в буфер обмена. В окно не вставляет — вставишь
        руками {pasteChord(keys)} куда угодно.
      </DetailIntro>
      <DetailGroup label="Комбинация">
        <HotkeyCapture
          tokens={acceleratorTokens(copyHotkey, keys)}
          registerCommand="register_copy_hotkey"
          defaultCombo={defaultCopyHotkey}
          onComboChange={setCopyHotkey}
        />
      </DetailGroup>
    </div>
  );
}

/** Command Mode: the switch registers or releases the chord itself; recording a chord turns it on. */
export function CommandModeScreen() {
  const commandHotkey = useAppStore((s) => s.commandHotkey);
  const commandHotkeyMode = useAppStore((s) => s.commandHotkeyMode);
  const setCommandHotkey = useAppStore((s) => s.setCommandHotkey);
  const setCommandHotkeyMode = useAppStore((s) => s.setCommandHotkeyMode);
  const [error, setError] = useState<string | null>(null);
  const keys = useKeyStyle();
  const on = commandHotkeyMode !== "off";

  const toggle = async () => {
    if (on) {
      setCommandHotkeyMode("off");
      if (isInShell()) {
        invoke("unregister_command_hotkey").catch((e: unknown) =>
          console.warn("unregister_command_hotkey failed:", e),
        );
      }
      return;
    }
    setError(null);
    // A stored chord that types a character (from an older version) is not registered: the
    // default takes its place.
    const chord = typesCharacter(commandHotkey) ? defaultCommandChord : commandHotkey;
    if (isInShell()) {
      try {
        await invoke("register_command_hotkey", { shortcut: chord });
      } catch (e) {
        setError(failureText(e));
        return;
      }
    }
    setRegisteredCommandChord(chord);
    if (chord !== commandHotkey) setCommandHotkey(chord);
    setCommandHotkeyMode("command-combo");
  };

  return (
    <div data-slot="command-mode-screen" className="flex flex-col">
      <DetailIntro>
        Выдели текст в любом приложении → удерживай аккорд → продиктуй инструкцию → выделенное
        перепишется.
      </DetailIntro>
      <SettingsRow
        icon="wand"
        title="Command Mode"
        hint="Переписывать выделенный текст голосом."
        toggle
        on={on}
        onToggle={() => void toggle()}
      />
      {error ? (
        <p
          data-slot="command-mode-error"
          className="px-3 pt-1 text-xs"
          style={{ color: "#ff6b6b" }}
        >
          {error}
        </p>
      ) : null}
      <DetailGroup label="Аккорд">
        <HotkeyCapture
          tokens={commandHotkeyTokens(commandHotkey, commandHotkeyMode, keys)}
          registerCommand="register_command_hotkey"
          defaultCombo={defaultCommandChord}
          hint="Нажмите комбинацию для команды…"
          onComboChange={(accelerator) => {
            setRegisteredCommandChord(accelerator);
            setCommandHotkey(accelerator);
            setCommandHotkeyMode("command-combo");
          }}
        />
      </DetailGroup>
      {on && keys === "mac" ? (
        <p className="px-1 pt-4 text-[13px] leading-relaxed text-fg-muted">
          Удерживай комбинацию, пока диктуешь команду. На macOS нужен доступ Input Monitoring +
          Accessibility.
        </p>
      ) : null}
    </div>
  );
}
