import { CircleAlert } from "lucide-react";
import type { ReactNode } from "react";
import { cn } from "@/lib/utils";

/** A message box: a circle-alert icon and wrapping, left-aligned text in the tone's colours. */
export function Alert({
  tone,
  children,
  className,
}: {
  tone: "error" | "warning";
  children?: ReactNode;
  className?: string;
}) {
  return (
    <div
      data-slot="alert"
      data-tone={tone}
      role={tone === "error" ? "alert" : "status"}
      className={cn(
        "flex w-full items-start gap-2.5 rounded-control border px-3 py-2.5 text-left text-sm",
        tone === "error"
          ? "border-[#e5484d]/35 bg-[#e5484d]/12 text-[#ff9592]"
          : "border-[#f5a524]/35 bg-[#f5a524]/12 text-[#ffcb6b]",
        className,
      )}
    >
      <CircleAlert aria-hidden="true" size={16} strokeWidth={1.8} className="mt-0.5 shrink-0" />
      <div className="min-w-0 break-words whitespace-pre-wrap">{children}</div>
    </div>
  );
}
