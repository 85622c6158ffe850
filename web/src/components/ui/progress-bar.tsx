import type { CSSProperties } from "react";
import { cn } from "@/lib/utils";

/** A named progress bar from 0 to 100: a track and its filled share. */
export function ProgressBar({
  label,
  percent,
  slot,
  className,
  fillClassName,
  style,
  fillStyle,
}: {
  label: string;
  percent: number;
  slot: string;
  className?: string;
  fillClassName?: string;
  style?: CSSProperties;
  fillStyle?: CSSProperties;
}) {
  return (
    <div
      data-slot={slot}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
      className={className}
      style={style}
    >
      <div className={cn("h-full", fillClassName)} style={{ ...fillStyle, width: `${percent}%` }} />
    </div>
  );
}
