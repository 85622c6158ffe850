// The overlay's waveform: ten bars following the newest input levels, shaped against their
// recent peak and eased towards their targets on every animation frame.
import { useEffect, useState } from "react";
import { useAppStore } from "@/store/app-store";

export const waveBarCount = 10;
export const levelFloor = 0.004;
export const riseRate = 0.34;
export const fallRate = 0.12;
export const changeThreshold = 0.005;
export const zeroThreshold = 0.001;
export const minBarHeight = 3;
export const maxBarHeight = 14;

/** The last `count` levels right-aligned into `count` slots, leading slots 0. */
export function lastLevels(levels: readonly number[], count: number): number[] {
  const tail = levels.slice(-count);
  return [...Array<number>(count - tail.length).fill(0), ...tail];
}

/** The mean of the largest three levels (of all of them when fewer). */
export function peakLevel(levels: readonly number[]): number {
  if (levels.length === 0) return 0;
  const top = [...levels].sort((a, b) => b - a).slice(0, 3);
  return top.reduce((a, b) => a + b, 0) / top.length;
}

/** A level as a bar value 0..1, relative to the peak, with quiet levels below the floor cut. */
export function shapeLevel(level: number, peak: number): number {
  if (level <= 0 || peak <= levelFloor) return 0;
  const floor = Math.max(levelFloor, peak * 0.12);
  const range = Math.max(0.01, peak - floor);
  const s = Math.min(1, Math.max(0, (level - floor) / range));
  return s ** 0.72;
}

/** A bar's height in pixels, 3 to 14. */
export function barHeight(value: number): number {
  const v = Math.min(1, Math.max(0, value));
  return Math.round(minBarHeight + v * (maxBarHeight - minBarHeight));
}

/** True when no bar moved by more than the change threshold. */
export function barsEqual(a: readonly number[], b: readonly number[]): boolean {
  return a.every((v, i) => Math.abs(v - b[i]) <= changeThreshold);
}

/** One animation frame of the bars: each eases towards its shaped target. */
export function nextBars(previous: readonly number[], levels: readonly number[]): number[] {
  const slots = lastLevels(levels, waveBarCount);
  const peak = peakLevel(levels.slice(-waveBarCount));
  return previous.map((prev, i) => {
    const target = shapeLevel(slots[i], peak);
    const rate = target > prev ? riseRate : fallRate;
    const value = prev + (target - prev) * rate;
    return value < zeroThreshold ? 0 : value;
  });
}

/** Ten bar values, updated every animation frame and redrawn only when a bar moved visibly. */
export function useWaveLevels(): number[] {
  const [drawn, setDrawn] = useState<number[]>(() => Array<number>(waveBarCount).fill(0));

  useEffect(() => {
    let previous = Array<number>(waveBarCount).fill(0);
    let frame = 0;
    const step = () => {
      const next = nextBars(previous, useAppStore.getState().audioLevels);
      if (!barsEqual(next, previous)) setDrawn(next);
      previous = next;
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, []);

  return drawn;
}
