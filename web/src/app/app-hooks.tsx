import {
  useCommandHotkeyRegistration,
  useCopyHotkey,
  useModifierListener,
  usePushToTalkRegistration,
} from "@/hotkey/registration";
import { AppOrOnboarding } from "./app-or-onboarding";

/**
 * The signed-in part of the main window. The pipelines, hot-key registrations, microphone and
 * usage hooks are mounted here, in their order, as they are built.
 */
export function AppHooks() {
  useModifierListener();
  usePushToTalkRegistration();
  useCommandHotkeyRegistration();
  useCopyHotkey();
  return <AppOrOnboarding />;
}
