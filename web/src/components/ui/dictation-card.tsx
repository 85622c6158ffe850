import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { cn } from "@/lib/utils";
import { Icon } from "./icon";

export const COPIED_NOTICE_MS = 1700;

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

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      activate();
    }
  };

  return (
    <div
      role="button"
      tabIndex={0}
      data-slot="dictation-card"
      aria-expanded={expanded}
      onClick={activate}
      onKeyDown={onKeyDown}
      className={cn(
        "flex w-full cursor-pointer flex-col gap-1.5 rounded-card border border-white/6 bg-white/4 px-3.5 py-3",
        "text-left outline-none transition-colors duration-150 hover:bg-white/7",
        "focus-visible:ring-2 focus-visible:ring-accent/60",
        className,
      )}
    >
      <div className="flex items-center gap-1.5 text-xs text-fg-faint">
        <Icon name="clock" size={13} />
        <span>{time}</span>
        {app ? <span className="truncate text-fg-muted">· {app}</span> : null}
      </div>
      <p
        className={cn(
          "whitespace-pre-wrap break-words text-sm leading-relaxed text-fg",
          !expanded && "line-clamp-3",
        )}
      >
        {text}
      </p>
      {expanded ? (
        <div className="flex items-center justify-between gap-2 pt-0.5 text-xs">
          {copied ? (
            <span className="flex items-center gap-1 text-accent">
              <Icon name="check" size={13} />
              Скопировано в буфер
            </span>
          ) : (
            <span className="text-fg-faint">Нажмите ещё раз, чтобы скопировать</span>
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
