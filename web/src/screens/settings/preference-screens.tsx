import "./settings.css";
import { SegmentedControl } from "@/components/ui/segmented-control";
import { SettingsRow } from "@/components/ui/settings-row";
import { overlayMarginMax, overlayMarginMin, useAppStore } from "@/store/app-store";
import { DetailGroup, DetailIntro } from "./detail-intro";
import { languageOptions } from "./options";

/** A range input whose track is filled with the accent colour up to `fill` percent. */
function Slider({
  label,
  min,
  max,
  step,
  value,
  fill,
  disabled,
  onChange,
}: {
  label: string;
  min: number;
  max: number;
  step: number;
  value: number;
  fill: number;
  disabled: boolean;
  onChange: (value: number) => void;
}) {
  return (
    <input
      type="range"
      aria-label={label}
      data-fill={fill}
      min={min}
      max={max}
      step={step}
      value={value}
      disabled={disabled}
      onChange={(e) => onChange(Number(e.target.value))}
      className="settings-slider h-1.5 w-full cursor-pointer appearance-none rounded-full"
      style={{
        background: `linear-gradient(to right, var(--color-accent) ${fill}%, rgb(255 255 255 / 0.12) ${fill}%)`,
      }}
    />
  );
}

/** The recognition language hinted to the model. */
export function LanguageScreen() {
  const language = useAppStore((s) => s.language);
  const setLanguage = useAppStore((s) => s.setLanguage);
  return (
    <div data-slot="language-screen" className="flex flex-col">
      <DetailIntro>
        Язык подсказывается модели Whisper. «Авто» определяет язык по первым секундам речи.
      </DetailIntro>
      <SegmentedControl
        options={languageOptions}
        value={language || "auto"}
        onChange={setLanguage}
        size="md"
        className="self-start"
      />
    </div>
  );
}

/** The cue tones: on or off, and their volume. */
export function SoundScreen() {
  const soundsEnabled = useAppStore((s) => s.soundsEnabled);
  const soundVolume = useAppStore((s) => s.soundVolume);
  const setSoundsEnabled = useAppStore((s) => s.setSoundsEnabled);
  const setSoundVolume = useAppStore((s) => s.setSoundVolume);
  const percent = Math.round(soundVolume * 100);
  return (
    <div data-slot="sound-screen" className="flex flex-col">
      <DetailIntro>
        Короткие тоны на старте и остановке записи и при отмене (Esc). Синтезируются через WebAudio.
      </DetailIntro>
      <SettingsRow
        icon={soundsEnabled ? "volume" : "volumeX"}
        title="Воспроизводить звуки"
        toggle
        on={soundsEnabled}
        onToggle={() => setSoundsEnabled(!soundsEnabled)}
      />
      <DetailGroup
        dimmed={!soundsEnabled}
        label={
          <>
            <div>Громкость</div>
            <div className="font-mono normal-case text-fg-muted">{`${percent}%`}</div>
          </>
        }
      >
        <Slider
          label="Громкость"
          min={0}
          max={100}
          step={1}
          value={percent}
          fill={percent}
          disabled={!soundsEnabled}
          onChange={(v) => setSoundVolume(v / 100)}
        />
      </DetailGroup>
    </div>
  );
}

/** The share of the overlay margin's track that is filled, in whole percent. */
export function overlayMarginFill(margin: number): number {
  return Math.round(((margin - overlayMarginMin) / (overlayMarginMax - overlayMarginMin)) * 100);
}

/** The overlay: shown only while recording, and its distance from the bottom of the screen. */
export function OverlayScreen() {
  const hideIdleOverlay = useAppStore((s) => s.hideIdleOverlay);
  const margin = useAppStore((s) => s.overlayBottomMargin);
  const setHideIdleOverlay = useAppStore((s) => s.setHideIdleOverlay);
  const setOverlayBottomMargin = useAppStore((s) => s.setOverlayBottomMargin);
  return (
    <div data-slot="overlay-screen" className="flex flex-col">
      <DetailIntro>
        Плавающий виджет записи скрыт в покое и всплывает снизу по центру того монитора, где сейчас
        курсор, на время речи и обработки. Дефолт — виджет виден всегда.
      </DetailIntro>
      <SettingsRow
        icon="monitor"
        title="Показывать только при записи"
        toggle
        on={hideIdleOverlay}
        onToggle={() => setHideIdleOverlay(!hideIdleOverlay)}
      />
      <DetailGroup
        dimmed={!hideIdleOverlay}
        label={
          <>
            <div>Отступ от низа экрана</div>
            <div className="font-mono normal-case text-fg-muted">{`${margin}px`}</div>
          </>
        }
      >
        <Slider
          label="Отступ от низа экрана"
          min={overlayMarginMin}
          max={overlayMarginMax}
          step={5}
          value={margin}
          fill={overlayMarginFill(margin)}
          disabled={!hideIdleOverlay}
          onChange={setOverlayBottomMargin}
        />
      </DetailGroup>
    </div>
  );
}
