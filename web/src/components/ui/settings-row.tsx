import { useId } from "react";
import { useRenewed } from "@/lib/a11y";
import { cn, wrapsWhenNarrow } from "@/lib/utils";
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

/**
 * An icon tile, title and hint; on the right a switch, or key caps, a value and a chevron.
 * Texts are block elements (WebKitGTK's accessibility tree leaves out the text of spans laid out
 * as blocks). A clickable row's control is its title, described by the value and hint, which stay
 * texts of their own.
 * A long value is cut with an ellipsis and shown whole in its tooltip; the title keeps its width.
 * In a narrow window (a large desktop text size) the value goes under the title and every text
 * wraps.
 */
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
  const id = useId();
  // The row's control is described by its value and hint: made anew when they change.
  const renewed = useRenewed<HTMLButtonElement>();
  const told = [title, hint ?? "", value ?? "", ...(chips ?? [])].join("\n");
  const hasValue = Boolean(chips?.length || value);
  const described = [hint ? `${id}-hint` : "", hasValue ? `${id}-value` : ""]
    .filter(Boolean)
    .join(" ");
  const body = (
    <>
      <span
        className={cn(
          "flex size-8 shrink-0 items-center justify-center rounded-[9px]",
          hasValue && "narrow:row-span-2",
          accent ? "bg-accent/18 text-accent" : "bg-white/8 text-fg-muted",
        )}
      >
        <Icon name={icon} size={17} />
      </span>
      <div
        className={cn(
          "flex flex-col text-left narrow:col-start-2",
          toggle ? "min-w-0 flex-1" : "flex-[1_0_auto]",
        )}
      >
        {clickable ? (
          // The row's control is its title; a click anywhere on the row (the title's own, by
          // mouse or keyboard, included) reaches the row's handler.
          <button
            key={told}
            ref={renewed}
            type="button"
            id={`${id}-title`}
            data-slot="row-title"
            aria-describedby={described || undefined}
            className={cn("truncate text-left text-sm font-medium text-fg", wrapsWhenNarrow)}
          >
            {title}
          </button>
        ) : (
          <div
            id={`${id}-title`}
            data-slot="row-title"
            className={cn("truncate text-sm font-medium text-fg", wrapsWhenNarrow)}
          >
            {title}
          </div>
        )}
        {hint ? (
          <div id={`${id}-hint`} className={cn("truncate text-xs text-fg-muted", wrapsWhenNarrow)}>
            {hint}
          </div>
        ) : null}
      </div>
      {toggle ? (
        <Switch
          on={on}
          onClick={() => onToggle?.()}
          aria-label={title}
          className="narrow:col-start-3"
        />
      ) : (
        <div className="flex min-w-0 items-center gap-1.5 narrow:contents">
          {hasValue ? (
            <div
              id={`${id}-value`}
              className="flex min-w-0 items-center gap-1.5 narrow:col-start-2 narrow:row-start-2 narrow:flex-wrap"
            >
              {chips?.map((c, i) => (
                <KeyCap key={`${i}:${c}`}>{keyGlyph(c)}</KeyCap>
              ))}
              {value ? (
                <div
                  data-slot="row-value"
                  title={value}
                  className={cn("truncate text-sm text-fg-muted", wrapsWhenNarrow)}
                >
                  {value}
                </div>
              ) : null}
            </div>
          ) : null}
          {clickable ? (
            <Icon
              name="chevR"
              size={16}
              className={cn(
                "shrink-0 text-fg-faint narrow:col-start-3 narrow:row-start-1",
                hasValue && "narrow:row-span-2",
              )}
            />
          ) : null}
        </div>
      )}
    </>
  );
  const rowClass = cn(
    "flex w-full items-center gap-3 rounded-card px-3 py-2.5",
    "narrow:grid narrow:grid-cols-[auto_minmax(0,1fr)_auto] narrow:gap-x-3 narrow:gap-y-0.5",
    clickable &&
      "transition-colors duration-150 hover:bg-white/5 active:bg-white/8 has-[[data-slot=row-title]:focus-visible]:outline-2 has-[[data-slot=row-title]:focus-visible]:outline-offset-2 has-[[data-slot=row-title]:focus-visible]:outline-accent",
    className,
  );
  return (
    <div data-slot="settings-row" className={rowClass} onClick={clickable ? onClick : undefined}>
      {body}
    </div>
  );
}
