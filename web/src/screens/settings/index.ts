export { SettingsScreen } from "./settings-screen";
export { detailScreens, detailTitles, SettingsDetail, type DetailId } from "./settings-detail";
export { DetailIntro } from "./detail-intro";
export { useApplyMicrophone, MicrophoneScreen } from "./microphone";
export { CommandModeScreen, CopyHotkeyScreen, HotkeyScreen } from "./hotkey-screens";
export { LanguageScreen, OverlayScreen, SoundScreen } from "./preference-screens";
export { AboutScreen } from "./about-screen";
export { languageLabels, languageOptions, recordModeOptions } from "./options";
