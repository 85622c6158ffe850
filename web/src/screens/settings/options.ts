import type { SegmentOption } from "@/components/ui/segmented-control";
import type { RecordMode } from "@/store/app-store";

export const recordModeOptions: readonly SegmentOption<RecordMode>[] = [
  { value: "hold", label: "Удерживать" },
  { value: "toggle", label: "Переключать" },
];

export const languageOptions: readonly SegmentOption<string>[] = [
  { value: "auto", label: "Авто" },
  { value: "ru", label: "RU" },
  { value: "en", label: "EN" },
];

export const languageLabels: Readonly<Record<string, string>> = Object.fromEntries(
  languageOptions.map((o) => [o.value, o.label]),
);

/** The list's text for a language: its label, or the stored code in capitals. */
export function languageLabel(language: string): string {
  return Object.hasOwn(languageLabels, language)
    ? languageLabels[language]
    : language.toUpperCase();
}
