import { bridge, type WindowLabel } from "./bridge";
import { invoke } from "./core";
import { listen, type EventCallback, type UnlistenFn } from "./event";

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface PhysicalPosition {
  x: number;
  y: number;
}

export interface Monitor {
  name: string | null;
  position: PhysicalPosition;
  size: PhysicalSize;
  scaleFactor: number;
}

/** The calling window's operations; every command acts on the window that calls it. */
export class ShellWindow {
  constructor(readonly label: WindowLabel) {}

  outerSize(): Promise<PhysicalSize> {
    return invoke("plugin:window|outer_size");
  }
  innerSize(): Promise<PhysicalSize> {
    return invoke("plugin:window|inner_size");
  }
  outerPosition(): Promise<PhysicalPosition> {
    return invoke("plugin:window|outer_position");
  }
  innerPosition(): Promise<PhysicalPosition> {
    return invoke("plugin:window|inner_position");
  }
  scaleFactor(): Promise<number> {
    return invoke("plugin:window|scale_factor");
  }
  /** Sets the size in logical pixels. */
  async setSize(width: number, height: number): Promise<void> {
    await invoke("plugin:window|set_size", { width, height });
  }
  /** Moves the window to a position in logical pixels. */
  async setPosition(x: number, y: number): Promise<void> {
    await invoke("plugin:window|set_position", { x, y });
  }
  async startDragging(): Promise<void> {
    await invoke("plugin:window|start_dragging");
  }
  /** Notifies of every move of this window, with its new outer position (physical pixels). */
  onMoved(handler: EventCallback<PhysicalPosition>): Promise<UnlistenFn> {
    return listen<PhysicalPosition>("window://moved", handler);
  }
}

export function getCurrentWindow(): ShellWindow {
  return new ShellWindow(bridge().label);
}

export function currentMonitor(): Promise<Monitor | null> {
  return invoke("plugin:window|current_monitor");
}

export function primaryMonitor(): Promise<Monitor | null> {
  return invoke("plugin:window|primary_monitor");
}

export function availableMonitors(): Promise<Monitor[]> {
  return invoke("plugin:window|available_monitors");
}

export function cursorPosition(): Promise<PhysicalPosition> {
  return invoke("plugin:window|cursor_position");
}
