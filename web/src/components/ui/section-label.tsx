import type { ReactNode } from "react";
import { cn } from "@/lib/utils";

/** A group caption. */
export function SectionLabel({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <div
      data-slot="section-label"
      className={cn(
        "px-1 pb-1.5 pt-3 text-[11px] font-semibold uppercase tracking-wide text-fg-faint",
        className,
      )}
    >
      {children}
    </div>
  );
}
