import type { ReactNode } from "react";
import { cn } from "@/lib/utils";

/** A button that shows only an icon, named by its label; size and shape come from the caller. */
export function IconButton({
  label,
  onClick,
  className,
  children,
}: {
  label: string;
  onClick: () => void;
  className: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      onClick={onClick}
      className={cn(
        "flex items-center justify-center text-fg-muted hover:bg-white/8 hover:text-fg",
        className,
      )}
    >
      {children}
    </button>
  );
}
