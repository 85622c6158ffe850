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
  return <AppOrOnboarding />;
}
