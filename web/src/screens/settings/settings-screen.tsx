import type { PushScreen } from "@/app/main-panel";
import { SectionLabel } from "@/components/ui/section-label";
import { SettingsRow } from "@/components/ui/settings-row";
import { hotkeyLabel, useKeyStyle } from "@/hotkey";
import { useDictionary } from "@/screens/dictionary/queries";
import { useAppStore } from "@/store/app-store";
import { UpdatesRow } from "@/updater/updates-row";
import { useAutostart } from "@/updater/use-autostart";
import { languageLabel } from "./options";
import { detailTitles, type DetailId } from "./settings-detail";

/** The settings list: five groups of rows, each opening its detail screen or switching a setting. */
export function SettingsScreen({ push }: { push: PushScreen }) {
  const s = useAppStore();
  const keys = useKeyStyle();
  const dictionary = useDictionary();
  const autostart = useAutostart();
  const open = (id: DetailId) => () => push({ kind: "detail", id, title: detailTitles[id] });
  const terms = dictionary.data?.length ?? 0;

  return (
    <div data-slot="settings-screen" className="flex flex-col">
      <SectionLabel>Аудио и ввод</SectionLabel>
      <SettingsRow
        icon="keyboard"
        title="Горячая клавиша"
        value={hotkeyLabel(s.hotkey, s.hotkeyMode, keys)}
        onClick={open("hotkey")}
      />
      <SettingsRow
        icon="wand"
        title="Command Mode"
        value={s.commandHotkeyMode === "off" ? "Выкл" : "Вкл"}
        onClick={open("command")}
      />
      <SettingsRow
        icon="mic"
        title="Микрофон"
        value={s.microphoneName ?? "По умолчанию"}
        onClick={open("mic")}
      />
      <SettingsRow
        icon="globe"
        title="Язык распознавания"
        value={languageLabel(s.language)}
        onClick={open("language")}
      />
      <SettingsRow
        icon="copy"
        title="Копировать диктовку"
        value={hotkeyLabel(s.copyHotkey, "combo", keys)}
        onClick={open("copyHotkey")}
      />

      <SectionLabel>Распознавание</SectionLabel>
      <SettingsRow
        icon="zap"
        title="Распознавание речи"
        value={s.sttMode === "local" ? "Локально" : "Облако"}
        onClick={open("recognition")}
      />

      <SectionLabel>Постобработка</SectionLabel>
      <SettingsRow
        icon="sparkles"
        title="LLM polish"
        hint="Чистит filler-слова и пунктуацию."
        toggle
        on={s.polishEnabled}
        onToggle={() => s.setPolishEnabled(!s.polishEnabled)}
      />
      <SettingsRow
        icon="book"
        title="Словарь"
        value={`${terms} терминов`}
        onClick={() => push({ kind: "dictionary", title: "Словарь" })}
      />

      <SectionLabel>Звук и система</SectionLabel>
      <SettingsRow
        icon={s.soundsEnabled ? "volume" : "volumeX"}
        title="Звук"
        value={s.soundsEnabled ? `Вкл · ${Math.round(s.soundVolume * 100)}%` : "Выкл"}
        onClick={open("sound")}
      />
      <SettingsRow
        icon="monitor"
        title="Виджет только при записи"
        value={s.hideIdleOverlay ? `Вкл · ${s.overlayBottomMargin}px` : "Выкл"}
        onClick={open("overlay")}
      />
      <SettingsRow
        icon="power"
        title="Запускать при входе в систему"
        toggle
        on={autostart.on}
        onToggle={autostart.toggle}
      />

      <SectionLabel>Поддержка</SectionLabel>
      <UpdatesRow />
      <SettingsRow icon="info" title="О программе" onClick={open("about")} />
      <SettingsRow
        icon="shield"
        title="Телеметрия"
        hint="Анонимная статистика, помогает чинить баги."
        toggle
        on={s.telemetryEnabled}
        onToggle={() => s.setTelemetryEnabled(!s.telemetryEnabled)}
      />
    </div>
  );
}
