import type { ReactNode } from "react";

/** The explanatory paragraph at the top of a settings detail screen. */
export function DetailIntro({ children }: { children: ReactNode }) {
  return (
    <p
      data-slot="detail-intro"
      className="px-1 pb-3 pt-1 text-[13px] leading-relaxed text-fg-muted"
    >
      {children}
    </p>
  );
}

/** A captioned block of a detail screen. */
export function DetailGroup({
  label,
  children,
  dimmed = false,
}: {
  label: ReactNode;
  children: ReactNode;
  dimmed?: boolean;
}) {
  return (
    <div
      data-slot="detail-group"
      className="flex flex-col gap-2 pt-3"
      style={dimmed ? { opacity: 0.45, pointerEvents: "none" } : undefined}
      aria-disabled={dimmed || undefined}
    >
      <div className="flex items-center justify-between px-1 text-[11px] font-semibold uppercase tracking-wide text-fg-faint">
        {label}
      </div>
      {children}
    </div>
  );
}
