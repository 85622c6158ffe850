import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { useRenewed } from "@/lib/a11y";
import { cn, wrapsWhenNarrow } from "@/lib/utils";
import { Icon } from "./icon";

export const COPIED_NOTICE_MS = 1700;

/** The card's name: its time and application, then its text, as separate phrases. */
export function dictationCardName(time: string, app: string | null | undefined, text: string) {
  return `${app ? `${time} · ${app}` : time}. ${text}`;
}

/**
 * A dictation as a card button. A click on a collapsed card expands it; on an expanded card it
 * copies and shows a notice for a moment. The collapse control collapses without copying.
 */
export function DictationCard({
  time,
  app,
  text,
  expanded,
  onToggle,
  onCopy,
  className,
}: {
  time: string;
  app?: string | null;
  text: string;
  expanded: boolean;
  onToggle: () => void;
  onCopy: () => void;
  className?: string;
}) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const id = useId();
  // Expanding describes the card by its hint: a new control then (see useRenewed).
  const renewed = useRenewed<HTMLDivElement>();

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const activate = () => {
    if (!expanded) {
      onToggle();
      return;
    }
    onCopy();
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setCopied(false);
    }, COPIED_NOTICE_MS);
  };

  // The card's own control is its header and text; the collapse control sits beside it, not
  // inside it. A click anywhere on the card counts as a click on the card.
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      activate();
    }
  };

  return (
    <div
      data-slot="dictation-card-box"
      onClick={activate}
      className={cn(
        "flex w-full cursor-pointer flex-col gap-1.5 rounded-card border border-white/6 bg-white/4 px-3.5 py-3",
        "text-left transition-colors duration-150 hover:bg-white/7",
        "has-[[data-slot=dictation-card]:focus-visible]:ring-2 has-[[data-slot=dictation-card]:focus-visible]:ring-accent/60",
        className,
      )}
    >
      <div
        key={expanded ? "expanded" : "collapsed"}
        ref={renewed}
        role="button"
        tabIndex={0}
        data-slot="dictation-card"
        aria-label={dictationCardName(time, app, text)}
        aria-describedby={expanded && !copied ? `${id}-hint` : undefined}
        aria-expanded={expanded}
        onKeyDown={onKeyDown}
        className="flex flex-col gap-1.5 outline-none"
      >
        <div className="flex items-center gap-1.5 text-xs text-fg-faint">
          <Icon name="clock" size={13} />
          <div>{time}</div>
          {/* Blanks between the parts (a flex box draws none), so that the card's visible text
              holds its name's words apart. */}{" "}
          {app ? (
            <div className={cn("truncate text-fg-muted", wrapsWhenNarrow)}>· {app}</div>
          ) : null}
        </div>{" "}
        <p
          className={cn(
            "whitespace-pre-wrap break-words text-sm leading-relaxed text-fg",
            !expanded && "line-clamp-3",
          )}
        >
          {text}
        </p>
      </div>
      {expanded ? (
        <div className="flex items-center justify-between gap-2 pt-0.5 text-xs">
          {copied ? (
            <div role="status" className="flex items-center gap-1 text-accent">
              <Icon name="check" size={13} />
              Скопировано в буфер
            </div>
          ) : (
            <div id={`${id}-hint`} className="text-fg-faint">
              Нажмите ещё раз, чтобы скопировать
            </div>
          )}
          <button
            type="button"
            onClick={(e) => {
              e.stopPropagation();
              onToggle();
            }}
            className="flex items-center gap-0.5 rounded-md px-1.5 py-0.5 text-fg-muted hover:bg-white/8"
          >
            <Icon name="chevU" size={13} />
            Свернуть
          </button>
        </div>
      ) : null}
    </div>
  );
}
