import type { ReactNode } from "react";
import { cn } from "@/lib/utils";
import { Icon, type IconName } from "./icon";

/** A panel-styled button with an optional leading icon. */
export function PanelButton({
  children,
  accent,
  ghost,
  sm,
  icon,
  disabled,
  onClick,
  className,
}: {
  children?: ReactNode;
  accent?: boolean;
  ghost?: boolean;
  sm?: boolean;
  icon?: IconName;
  disabled?: boolean;
  onClick?: () => void;
  className?: string;
}) {
  return (
    <button
      type="button"
      data-slot="panel-button"
      disabled={disabled}
      onClick={onClick}
      className={cn(
        "inline-flex items-center justify-center gap-1.5 rounded-control font-medium",
        "transition-[background-color,transform] duration-150 active:scale-[0.98]",
        "disabled:pointer-events-none disabled:opacity-45",
        sm ? "h-7 px-2.5 text-xs" : "h-9 px-3.5 text-sm",
        accent
          ? "bg-accent text-white hover:bg-accent/90"
          : ghost
            ? "bg-transparent text-fg hover:bg-white/8"
            : "border border-white/10 bg-white/7 text-fg hover:bg-white/11",
        className,
      )}
    >
      {icon ? <Icon name={icon} size={sm ? 14 : 16} /> : null}
      {children}
    </button>
  );
}
