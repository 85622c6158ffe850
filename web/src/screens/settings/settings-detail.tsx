import type { ComponentType } from "react";
import { RecognitionScreen } from "@/local-model";
import { AboutScreen } from "./about-screen";
import { CommandModeScreen, CopyHotkeyScreen, HotkeyScreen } from "./hotkey-screens";
import { MicrophoneScreen } from "./microphone";
import { LanguageScreen, OverlayScreen, SoundScreen } from "./preference-screens";

export type DetailId =
  | "hotkey"
  | "copyHotkey"
  | "command"
  | "language"
  | "recognition"
  | "mic"
  | "sound"
  | "overlay"
  | "about";

export const detailScreens: Readonly<Record<DetailId, ComponentType>> = {
  hotkey: HotkeyScreen,
  copyHotkey: CopyHotkeyScreen,
  command: CommandModeScreen,
  language: LanguageScreen,
  recognition: RecognitionScreen,
  mic: MicrophoneScreen,
  sound: SoundScreen,
  overlay: OverlayScreen,
  about: AboutScreen,
};

/** The titles the settings list opens each detail screen with. */
export const detailTitles: Readonly<Record<DetailId, string>> = {
  hotkey: "Горячая клавиша",
  copyHotkey: "Копировать диктовку",
  command: "Command Mode",
  language: "Язык распознавания",
  recognition: "Распознавание речи",
  mic: "Микрофон",
  sound: "Звук",
  overlay: "Виджет только при записи",
  about: "О программе",
};

/** The detail screen of `id`; an id without a screen shows a dash. */
export function SettingsDetail({ id }: { id?: string }) {
  const Screen =
    id !== undefined && Object.hasOwn(detailScreens, id) ? detailScreens[id as DetailId] : null;
  if (!Screen) {
    return <div className="py-10 text-center text-fg-faint">—</div>;
  }
  return <Screen />;
}
