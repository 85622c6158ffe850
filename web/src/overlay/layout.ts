// The overlay pill's pure arithmetic: its window size, where it may sit on a monitor, the
// language label and the pipeline states it knows.
import type { Monitor } from "@/shell";
import type { PipelineState } from "@/store/app-store";

export const overlayHeight = 56;
export const leftPadding = 8;
export const pillSize = 28;
export const partGap = 6;
export const rightMargin = 8;
export const latchBadgeWidth = 28;
export const waveBadgeWidth = 66;
export const pasteHintWidth = 100;
export const toastBaseWidth = 22;
export const toastCharWidth = 7.5;
export const overlayEdgeInset = 8;
export const firstPlacementMargin = 80;

export const pipelineStates: readonly PipelineState[] = [
  "idle",
  "recording",
  "transcribing",
  "pasting",
  "error",
];

export function isPipelineState(text: unknown): text is PipelineState {
  return typeof text === "string" && (pipelineStates as readonly string[]).includes(text);
}

const pillBorder = "rgba(255,255,255,0.18)";

export const stateStyles: Readonly<
  Record<PipelineState, { background: string; borderColor: string }>
> = {
  idle: { background: "rgba(15,16,22,0.95)", borderColor: pillBorder },
  recording: { background: "rgba(0,0,0,1)", borderColor: pillBorder },
  transcribing: { background: "rgba(0,0,0,1)", borderColor: pillBorder },
  pasting: { background: "rgba(0,0,0,1)", borderColor: pillBorder },
  error: { background: "rgba(127,29,29,1)", borderColor: pillBorder },
};

/** "AUTO" for no language or "auto"; else the first two letters of the base code, upper-cased. */
export function languageBadge(language: string | null | undefined): string {
  if (!language || language === "auto") return "AUTO";
  const base = language.split(/[-_]/)[0].slice(0, 2).toUpperCase();
  return base === "" ? "RU" : base;
}

export interface OverlayParts {
  latched: boolean;
  pasteHint: boolean;
  toast: string | null;
  /** The paste hint's chord as shown; pasteHintWidth fits "⌘V", a longer one takes more. */
  pasteChord?: string;
}

/** The window's size for what the pill shows, in logical pixels. */
export function overlaySize(
  state: PipelineState,
  { latched, pasteHint, toast, pasteChord = "⌘V" }: OverlayParts,
): { width: number; height: number } {
  let width = leftPadding + pillSize;
  if (latched && state === "recording") width += partGap + latchBadgeWidth;
  if (state === "recording") width += partGap + waveBadgeWidth;
  if (pasteHint) {
    width += partGap + pasteHintWidth + toastCharWidth * Math.max(0, pasteChord.length - 2);
  }
  if (toast !== null) width += partGap + toastBaseWidth + toastCharWidth * toast.length;
  return { width: Math.ceil(width + rightMargin), height: overlayHeight };
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

function scaleOf(monitor: Monitor): number {
  return monitor.scaleFactor ? monitor.scaleFactor : 1;
}

/** The monitor's rectangle in logical pixels (its own scale factor; 1 when missing or 0). */
export function monitorLogicalRect(monitor: Monitor): Rect {
  const s = scaleOf(monitor);
  return {
    x: monitor.position.x / s,
    y: monitor.position.y / s,
    width: monitor.size.width / s,
    height: monitor.size.height / s,
  };
}

/** The first monitor whose logical rectangle holds the point (right and bottom edges excluded). */
export function monitorContaining(point: Point, monitors: readonly Monitor[]): Monitor | null {
  for (const m of monitors) {
    const r = monitorLogicalRect(m);
    if (point.x >= r.x && point.x < r.x + r.width && point.y >= r.y && point.y < r.y + r.height) {
      return m;
    }
  }
  return null;
}

/** `value` limited to low..high; low when the range is empty. */
export function clampRange(value: number, low: number, high: number): number {
  if (high < low) return low;
  return Math.min(high, Math.max(low, value));
}

/** The point moved so that a window of `size` keeps `inset` pixels inside the rectangle. */
export function clampToMonitor(
  point: Point,
  rect: Rect,
  size: { width: number; height: number },
  inset: number,
): Point {
  return {
    x: Math.round(clampRange(point.x, rect.x + inset, rect.x + rect.width - size.width - inset)),
    y: Math.round(clampRange(point.y, rect.y + inset, rect.y + rect.height - size.height - inset)),
  };
}
