import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

/** Joins class lists; of two conflicting utility classes the later one wins. */
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

/**
 * Lets a text cut to one line with an ellipsis wrap instead in a narrow window (a large desktop
 * text size), so that none of it is lost.
 */
export const wrapsWhenNarrow = "narrow:whitespace-normal narrow:[overflow-wrap:anywhere]";
