import { invoke } from "./core";

// Launch at login.

export async function enable(): Promise<void> {
  await invoke("plugin:autostart|enable");
}

export async function disable(): Promise<void> {
  await invoke("plugin:autostart|disable");
}

export function isEnabled(): Promise<boolean> {
  return invoke("plugin:autostart|is_enabled");
}
