// Openers of the System Settings privacy panes the application depends on. Inside the desktop
// shell each runs its native command; outside it they do nothing. A failing command rejects.
import { invoke, isInShell } from "@/shell";

async function openPane(
  cmd:
    "open_microphone_settings" | "open_accessibility_settings" | "open_input_monitoring_settings",
): Promise<void> {
  if (!isInShell()) return;
  await invoke(cmd);
}

export const openMicrophoneSettings = () => openPane("open_microphone_settings");
export const openInputMonitoringSettings = () => openPane("open_input_monitoring_settings");
export const openAccessibilitySettings = () => openPane("open_accessibility_settings");
