import { cn } from "@/lib/utils";

/** A toggle button; its click does not reach the row around it. */
export function Switch({
  on,
  onClick,
  className,
  "aria-label": ariaLabel,
}: {
  on: boolean;
  onClick: () => void;
  className?: string;
  "aria-label"?: string;
}) {
  return (
    <button
      type="button"
      data-slot="switch"
      aria-pressed={on}
      aria-label={ariaLabel}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
      className={cn(
        "relative inline-flex h-6 w-10 shrink-0 items-center rounded-full transition-colors duration-200",
        on ? "bg-accent" : "bg-white/14",
        className,
      )}
    >
      <span
        className={cn(
          "absolute left-0.5 size-5 rounded-full bg-white shadow transition-transform duration-200",
          on && "translate-x-4",
        )}
      />
    </button>
  );
}
