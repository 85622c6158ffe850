// Hot keys in the page: text functions, the capture field and the registration hooks.
export * from "./accelerator";
export { currentKeyStyle, useKeyStyle } from "./key-style";
export {
  HotkeyCapture,
  savedMarkMs,
  type HotkeyCaptureProps,
  type RegisterCommand,
} from "./hotkey-capture";
export {
  copyLastDictation,
  registeredHotkeys,
  resetHotkeyRegistrationsForTests,
  setRegisteredCommandChord,
  useCommandHotkeyRegistration,
  useCopyHotkey,
  useModifierListener,
  usePushToTalkRegistration,
} from "./registration";
