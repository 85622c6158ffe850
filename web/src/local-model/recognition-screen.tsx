import { useEffect } from "react";
import { SectionLabel } from "@/components/ui/section-label";
import { SegmentedControl } from "@/components/ui/segmented-control";
import { DetailIntro } from "@/screens/settings/detail-intro";
import { useAppStore, type SttMode } from "@/store/app-store";
import { recognitionModeOptions } from "./model";
import { ModelInstaller } from "./model-installer";
import { useLocalModel } from "./use-local-model";

/** The settings detail "recognition": cloud or local recognition, and the local model. */
export function RecognitionScreen() {
  const model = useLocalModel();
  const { installed, unavailable, known } = model;
  const sttMode = useAppStore((s) => s.sttMode);
  const setSttMode = useAppStore((s) => s.setSttMode);

  // "Local" needs an installed model. Judged only once the backend answered (or failed), so
  // that merely opening the screen before the first answer keeps a working choice.
  useEffect(() => {
    if (known && sttMode === "local" && !installed) setSttMode("cloud");
  }, [known, sttMode, installed, setSttMode]);

  const options = recognitionModeOptions.map((o) =>
    o.value === "local" ? { ...o, disabled: !installed } : o,
  );
  const choose = (v: SttMode) => {
    if (v === "cloud") setSttMode("cloud");
    else if (installed) setSttMode("local");
  };

  return (
    <div data-slot="recognition-screen" className="flex flex-col">
      <DetailIntro>
        Где распознаётся речь. Локально — офлайн и приватно: аудио не покидает компьютер, в облако
        уходит только текст на полировку.
      </DetailIntro>
      <div className="flex flex-col gap-2">
        <SegmentedControl
          options={options}
          value={installed ? sttMode : "cloud"}
          onChange={choose}
          size="md"
          className="self-start"
        />
        {installed ? null : (
          <p data-slot="recognition-hint" className="px-1 text-xs text-fg-muted">
            {unavailable
              ? "Статус локальной модели не получен — переспрашиваем."
              : "«Локально» станет доступно после установки модели — кнопка ниже."}
          </p>
        )}
      </div>
      <div className="flex flex-col">
        <SectionLabel>Локальная модель</SectionLabel>
        <ModelInstaller model={model} />
      </div>
    </div>
  );
}
