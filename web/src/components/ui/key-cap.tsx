import type { ReactNode } from "react";
import { cn } from "@/lib/utils";

/** One key-cap chip. */
export function KeyCap({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <kbd
      data-slot="key-cap"
      className={cn(
        "inline-flex h-6 min-w-6 items-center justify-center rounded-md border border-white/12",
        "bg-white/8 px-1.5 font-sans text-xs font-medium text-fg",
        className,
      )}
    >
      {children}
    </kbd>
  );
}
