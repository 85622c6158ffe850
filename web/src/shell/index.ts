// The web side of the desktop shell: commands, events, the current window and the plug-ins
// that stay in the main script. The application information, updater and SQL calls load
// lazily through `lazy.ts`.
export { isInShell, type WindowLabel, type HeldText, type BytesPart } from "./bridge";
export { invoke, failureText, type InvokeArgs } from "./core";
export type {
  CommandName,
  OwnCommand,
  PluginCommand,
  OwnCommandTypes,
  BackendInfo,
  FrontmostApp,
  HotkeyEvent,
  LoopbackResult,
  PasteOutcome,
  RecordingResult,
  SystemInfo,
} from "./command-names";
export { typedTextApps } from "./command-names";
export { Channel } from "./channel";
export {
  listen,
  once,
  emit,
  emitTo,
  type ShellEvent,
  type EventCallback,
  type UnlistenFn,
} from "./event";
export {
  getCurrentWindow,
  currentMonitor,
  primaryMonitor,
  availableMonitors,
  cursorPosition,
  ShellWindow,
  type Monitor,
  type PhysicalPosition,
  type PhysicalSize,
} from "./window";
export { base64ToBytes, bytesToBase64, fileFromBytes, fileFromHeldBase64 } from "./bytes";
export { carryMember, heldMember } from "./held";
export { fetch } from "./http";
export * as autostart from "./autostart";
export { loadAppInfo, loadUpdater, loadSql } from "./lazy";
