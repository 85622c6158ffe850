import { cn } from "@/lib/utils";
import { Icon } from "./icon";

/** A search icon, a text input without spell checking and, while not empty, a clear button. */
export function SearchField({
  value,
  onChange,
  placeholder = "Поиск",
  label = "Поиск",
  className,
}: {
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  /** The field's accessible name (a placeholder names nothing once the field holds text). */
  label?: string;
  className?: string;
}) {
  return (
    <div
      data-slot="search-field"
      className={cn(
        "flex h-9 items-center gap-2 rounded-control border border-white/8 bg-white/5 px-3",
        className,
      )}
    >
      <Icon name="search" size={16} className="text-fg-faint" />
      <input
        type="text"
        aria-label={label}
        value={value}
        spellCheck={false}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          // Esc clears a search; on an empty one it is left to the screen (back).
          if (e.key === "Escape" && value !== "") {
            e.preventDefault();
            e.stopPropagation();
            onChange("");
          }
        }}
        className="min-w-0 flex-1 bg-transparent text-sm text-fg outline-none placeholder:text-fg-faint"
      />
      {value !== "" ? (
        <button
          type="button"
          aria-label="Очистить"
          onClick={() => onChange("")}
          className="flex size-5 items-center justify-center rounded-full text-fg-muted hover:bg-white/10"
        >
          <Icon name="x" size={14} />
        </button>
      ) : null}
    </div>
  );
}
