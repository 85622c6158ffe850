import { cn } from "@/lib/utils";

const BARS = [
  { x: 147, y: 407, h: 210 },
  { x: 307, y: 297, h: 430 },
  { x: 467, y: 217, h: 590 },
  { x: 627, y: 297, h: 430 },
  { x: 787, y: 407, h: 210 },
];

/** The product mark: five rounded bars in the current text colour. */
export function BrandMark({ size = 24, className }: { size?: number; className?: string }) {
  return (
    <svg
      data-slot="brand-mark"
      viewBox="127 127 770 770"
      width={size}
      height={size}
      fill="currentColor"
      aria-hidden="true"
      className={cn("shrink-0", className)}
    >
      {BARS.map((b) => (
        <rect key={b.x} x={b.x} y={b.y} width={90} height={b.h} rx={45} ry={45} />
      ))}
    </svg>
  );
}
