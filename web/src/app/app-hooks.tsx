import {
  useCommandHotkeyRegistration,
  useCopyHotkey,
  useModifierListener,
  usePushToTalkRegistration,
} from "@/hotkey/registration";
import { useCommandPipeline } from "@/pipeline/command";
import { useDictationPipeline } from "@/pipeline/dictation";
import { usePendingResend } from "@/pipeline/pending";
import { useApplyMicrophone } from "@/screens/settings/microphone";
import { useUsageBackfill } from "@/screens/home/use-usage-totals";
import { AppOrOnboarding } from "./app-or-onboarding";

// The screens as one element made once: a re-render of these hooks (the health check's answer
// every 30 s, a pipeline update) then stops here instead of going through every screen. The
// screens follow the store and their queries by themselves.
const screens = <AppOrOnboarding />;

/**
 * The signed-in part of the main window. The pipelines, hot-key registrations, microphone and
 * usage hooks are mounted here, in their order, as they are built.
 */
export function AppHooks() {
  useDictationPipeline();
  usePendingResend();
  useCommandPipeline();
  useModifierListener();
  usePushToTalkRegistration();
  useCommandHotkeyRegistration();
  useCopyHotkey();
  useApplyMicrophone();
  useUsageBackfill();
  return screens;
}
