import type { SttMode } from "@/store/app-store";

export const largeLocalModel = "large-v3-turbo-q8_0";
export const smallLocalModel = "small-q8_0";

const modelLabels: Record<string, string> = {
  [largeLocalModel]: "large-v3-turbo",
  [smallLocalModel]: "small",
};

/** The display name of a model; unknown names are shown unchanged, no name gives "". */
export function modelLabel(name?: string | null): string {
  if (!name) return "";
  return modelLabels[name] ?? name;
}

/** "874 MB" (decimal megabytes, rounded); "" for a missing size or one not above 0. */
export function formatMegabytes(bytes?: number | string | null): string {
  const n = typeof bytes === "string" ? Number(bytes) : bytes;
  if (typeof n !== "number" || !(n > 0)) return "";
  return `${Math.round(n / 1_000_000)} MB`;
}

/** "small · 488 MB", or whichever half is not empty. */
export function modelCaption(name?: string | null, bytes?: number | string | null): string {
  return [modelLabel(name), formatMegabytes(bytes)].filter((s) => s !== "").join(" · ");
}

/** The query-cache key of the local backend's model status. */
export const modelStatusQueryKey = ["model-status"] as const;

export const recognitionModeOptions: readonly { value: SttMode; label: string }[] = [
  { value: "cloud", label: "Облако" },
  { value: "local", label: "Локально" },
];
