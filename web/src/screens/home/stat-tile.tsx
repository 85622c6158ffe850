import type { ReactNode } from "react";
import { Icon, type IconName } from "@/components/ui/icon";
import { cn } from "@/lib/utils";

/** A statistic: icon and label on top, the value in large type, an optional line below. */
export function StatTile({
  icon,
  label,
  value,
  sub,
  className,
}: {
  icon: IconName;
  label: string;
  value: string;
  sub?: string;
  className?: string;
}) {
  return (
    <div
      data-slot="stat-tile"
      className={cn(
        "flex flex-col gap-1 rounded-card border border-white/6 bg-white/4 px-3.5 py-3",
        className,
      )}
    >
      <div className="flex items-center gap-1.5 text-xs text-fg-muted">
        <Icon name={icon} size={13} />
        <div>{label}</div>
      </div>
      <div className="text-[26px] font-semibold leading-tight tracking-tight text-fg">{value}</div>
      {sub ? <div className="text-xs text-fg-faint">{sub}</div> : null}
    </div>
  );
}

/** The tiles in a two-column grid. */
export function StatTileGrid({ children }: { children: ReactNode }) {
  return (
    <div data-slot="stat-tile-grid" className="grid grid-cols-2 gap-2">
      {children}
    </div>
  );
}
