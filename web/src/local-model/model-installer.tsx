import type { ReactNode } from "react";
import { PanelButton } from "@/components/ui/panel-button";
import { useFocusStays } from "@/lib/a11y";
import { ProgressBar } from "@/components/ui/progress-bar";
import { SettingsRow } from "@/components/ui/settings-row";
import { formatMegabytes, modelCaption, modelLabel, smallLocalModel } from "./model";
import type { LocalModel } from "./use-local-model";

function Hint({ children }: { children: ReactNode }) {
  return (
    <p data-slot="model-hint" className="px-1 text-xs leading-relaxed text-fg-muted">
      {children}
    </p>
  );
}

function ModelProgress({ percent, dim = false }: { percent: number; dim?: boolean }) {
  return (
    <ProgressBar
      slot="model-progress"
      label="Загрузка модели"
      percent={Math.min(100, Math.max(0, percent))}
      className="h-1.5 w-full overflow-hidden rounded-full bg-white/10"
      fillClassName="rounded-full bg-accent"
      style={dim ? { opacity: 0.5 } : undefined}
    />
  );
}

const buttonRow = "flex flex-wrap items-center gap-2";

/** The model part of the recognition screen: one view per phase of the local model. */
export function ModelInstaller({ model }: { model: LocalModel }) {
  const { status, unavailable } = model;
  // Each phase has its own buttons: the focus moves to the new ones, and waits on the installer
  // through a phase without any.
  const box = useFocusStays();
  const error = status.error;
  let body: ReactNode;
  let noneView = false;
  const cancelButton = (
    <PanelButton sm ghost onClick={() => void model.cancel()}>
      Отмена
    </PanelButton>
  );

  switch (status.phase) {
    case "downloading": {
      const pct = Math.floor(status.pct ?? 0);
      const mb = formatMegabytes(status.size);
      body = (
        <>
          <ModelProgress percent={pct} />
          <Hint>
            {status.paused ? "Пауза" : "Скачивание"} · {pct}%{mb ? ` из ${mb}` : ""}
          </Hint>
          <div className={buttonRow}>
            <PanelButton sm ghost onClick={() => void model.togglePause()}>
              {status.paused ? "Продолжить" : "Пауза"}
            </PanelButton>
            {cancelButton}
          </div>
        </>
      );
      break;
    }
    case "testing":
      body = (
        <>
          <ModelProgress percent={100} dim />
          <Hint>Проверка на вашем железе…</Hint>
        </>
      );
      break;
    case "downgrade":
      body = (
        <>
          <Hint>
            Железо не потянуло large-v3-turbo. Компактная модель будет работать быстро, но
            распознаёт чуть грубее облака.
          </Hint>
          <div className={buttonRow}>
            <PanelButton sm accent onClick={() => void model.acceptDowngrade()}>
              Поставить {modelCaption(status.target || smallLocalModel, status.size)}
            </PanelButton>
            {cancelButton}
          </div>
        </>
      );
      break;
    case "installed":
      body = (
        <>
          <SettingsRow
            icon="check"
            title="Модель установлена"
            value={modelCaption(status.model, status.size)}
          />
          <div className={buttonRow}>
            <PanelButton sm ghost icon="trash" onClick={() => void model.remove()}>
              Удалить модель
            </PanelButton>
          </div>
        </>
      );
      break;
    default: {
      noneView = true;
      if (unavailable) {
        body = <Hint>Статус не получен — не отвечает локальный сервис. Переспрашиваем…</Hint>;
        break;
      }
      const mb = formatMegabytes(status.size);
      body = (
        <>
          <Hint>
            {error
              ? `Не удалось: ${error}`
              : `${modelLabel(status.candidate) || "локальная модель"}, работает без сети. Подобрана под ваше железо.`}
          </Hint>
          <div className={buttonRow}>
            <PanelButton accent icon="download" onClick={() => void model.start()}>
              {`Скачать модель${mb ? ` · ${mb}` : ""}`}
            </PanelButton>
          </div>
        </>
      );
    }
  }

  return (
    <div
      ref={box}
      tabIndex={-1}
      data-slot="model-installer"
      data-phase={status.phase}
      className="flex flex-col gap-2.5 outline-none"
    >
      {body}
      {error && !noneView ? <Hint>Не удалось: {error}</Hint> : null}
    </div>
  );
}
