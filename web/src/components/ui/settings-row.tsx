import { cn } from "@/lib/utils";
import { Icon, type IconName } from "./icon";
import { KeyCap } from "./key-cap";
import { Switch } from "./switch";

/** Display glyphs of hot-key chip tokens; other tokens are shown unchanged. */
export const keyGlyphs: Record<string, string> = {
  fn: "fn",
  ctrl: "⌃",
  alt: "⌥",
  opt: "⌥",
  cmd: "⌘",
  shift: "⇧",
  space: "Space",
};

export function keyGlyph(token: string): string {
  return keyGlyphs[token.toLowerCase()] ?? token;
}

export interface SettingsRowProps {
  icon: IconName;
  title: string;
  hint?: string;
  value?: string;
  chips?: readonly string[];
  toggle?: boolean;
  on?: boolean;
  onToggle?: () => void;
  onClick?: () => void;
  accent?: boolean;
  className?: string;
}

/** An icon tile, title and hint; on the right a switch, or key caps, a value and a chevron. */
export function SettingsRow({
  icon,
  title,
  hint,
  value,
  chips,
  toggle,
  on = false,
  onToggle,
  onClick,
  accent,
  className,
}: SettingsRowProps) {
  const clickable = !toggle && onClick !== undefined;
  const body = (
    <>
      <span
        className={cn(
          "flex size-8 shrink-0 items-center justify-center rounded-[9px]",
          accent ? "bg-accent/18 text-accent" : "bg-white/8 text-fg-muted",
        )}
      >
        <Icon name={icon} size={17} />
      </span>
      <span className="flex min-w-0 flex-1 flex-col text-left">
        <span className="truncate text-sm font-medium text-fg">{title}</span>
        {hint ? <span className="truncate text-xs text-fg-muted">{hint}</span> : null}
      </span>
      {toggle ? (
        <Switch on={on} onClick={() => onToggle?.()} aria-label={title} />
      ) : (
        <span className="flex shrink-0 items-center gap-1.5">
          {chips?.map((c, i) => (
            <KeyCap key={`${i}:${c}`}>{keyGlyph(c)}</KeyCap>
          ))}
          {value ? <span className="text-sm text-fg-muted">{value}</span> : null}
          {clickable ? <Icon name="chevR" size={16} className="text-fg-faint" /> : null}
        </span>
      )}
    </>
  );
  const rowClass = cn(
    "flex w-full items-center gap-3 rounded-card px-3 py-2.5",
    clickable && "transition-colors duration-150 hover:bg-white/5 active:bg-white/8",
    className,
  );
  if (clickable) {
    return (
      <button type="button" data-slot="settings-row" className={rowClass} onClick={onClick}>
        {body}
      </button>
    );
  }
  return (
    <div data-slot="settings-row" className={rowClass}>
      {body}
    </div>
  );
}
