import { Icon } from "@/components/ui/icon";
import { useFocusStays } from "@/lib/a11y";
import { PanelButton } from "@/components/ui/panel-button";
import { ProgressBar } from "@/components/ui/progress-bar";
import { cn, wrapsWhenNarrow } from "@/lib/utils";
import { useUpdater } from "./use-updater";

// In a narrow window the button goes under the texts.
const stackedWhenNarrow = "narrow:grid narrow:grid-cols-[auto_minmax(0,1fr)] narrow:gap-y-2";
const buttonWhenNarrow = "narrow:col-start-2 narrow:justify-self-start";

/** The settings screen's update row: a static row while nothing is offered, else a banner. */
export function UpdatesRow() {
  // The row and the banner replace each other: the focus stays on the part shown, waiting on
  // the row while its button is disabled.
  const box = useFocusStays();
  return (
    <div ref={box} tabIndex={-1} data-slot="updates" className="outline-none">
      <UpdatesRowView />
    </div>
  );
}

function UpdatesRowView() {
  const { state, check, downloadAndInstall, currentVersion, busy } = useUpdater({
    autoCheck: false,
  });
  if (state.kind === "available" || state.kind === "downloading" || state.kind === "installed") {
    const installed = state.kind === "installed";
    const title = installed
      ? "Готово — перезапустите Talvo"
      : state.kind === "available"
        ? `Доступна Talvo ${state.version}`
        : "Загрузка обновления";
    const subtitle = installed
      ? "Новая версия установлена"
      : state.kind === "downloading"
        ? `Загрузка… ${state.percent}%`
        : (state.notes ?? "Новая версия готова к установке");
    return (
      <div
        data-slot="updates-banner"
        data-state={state.kind}
        className="overflow-hidden rounded-card text-white"
        style={{
          backgroundImage: installed
            ? "linear-gradient(120deg, #2fa564, #2f8f7d)"
            : "linear-gradient(120deg, var(--color-accent), #5a4dff)",
          boxShadow: installed
            ? "0 6px 20px rgba(47, 165, 100, 0.35)"
            : "0 6px 20px color-mix(in srgb, var(--color-accent) 40%, transparent)",
        }}
      >
        <div className={cn("flex items-center gap-3 px-3 py-3", stackedWhenNarrow)}>
          <span
            className={cn(
              "flex size-9 shrink-0 items-center justify-center rounded-[10px] bg-white/18",
              state.kind === "available" && "narrow:row-span-2",
            )}
          >
            <Icon name={installed ? "check" : "sparkles"} size={18} />
          </span>
          <div className="flex min-w-0 flex-1 flex-col">
            <div
              role="status"
              className={cn("truncate text-[15px] font-semibold", wrapsWhenNarrow)}
            >
              {title}
            </div>
            <div className={cn("truncate text-xs text-white/85", wrapsWhenNarrow)}>{subtitle}</div>
          </div>
          {state.kind === "available" ? (
            <button
              type="button"
              disabled={busy}
              onClick={() => void downloadAndInstall()}
              className="inline-flex h-9 shrink-0 items-center gap-1.5 rounded-control bg-white px-3 text-sm font-medium text-[#111] active:scale-[0.98] disabled:pointer-events-none disabled:opacity-60 narrow:col-start-2 narrow:justify-self-start"
            >
              <Icon name="download" size={15} />
              Обновить
            </button>
          ) : null}
        </div>
        {state.kind === "downloading" ? (
          <ProgressBar
            slot="updates-progress"
            label="Загрузка обновления"
            percent={state.percent}
            className="h-2 bg-white/25"
            fillClassName="bg-white"
            fillStyle={{ transition: "width 0.18s ease" }}
          />
        ) : null}
      </div>
    );
  }

  const checking = state.kind === "checking";
  const hint =
    state.kind === "up_to_date"
      ? "Актуальная версия"
      : state.kind === "error"
        ? state.message
        : currentVersion !== undefined
          ? `Текущая версия v${currentVersion}`
          : "Проверить наличие обновлений";
  return (
    <div
      data-slot="updates-row"
      className={cn("flex w-full items-center gap-3 rounded-card px-3 py-2.5", stackedWhenNarrow)}
    >
      <span className="flex size-8 shrink-0 items-center justify-center rounded-[9px] bg-white/8 text-fg-muted narrow:row-span-2">
        <Icon name="refresh" size={18} />
      </span>
      <div className="flex min-w-0 flex-1 flex-col text-left">
        <div className={cn("truncate text-sm font-medium text-fg", wrapsWhenNarrow)}>
          Обновления
        </div>
        <div
          data-slot="updates-hint"
          // A check's answer is news; the current version shown beforehand is not.
          role={state.kind === "up_to_date" || state.kind === "error" ? "status" : undefined}
          className={cn(
            // An error's text wraps: it is the only account of what went wrong.
            state.kind === "error"
              ? "text-xs [overflow-wrap:anywhere]"
              : cn("truncate text-xs", wrapsWhenNarrow),
            state.kind === "up_to_date" ? "" : "text-fg-muted",
          )}
          style={state.kind === "up_to_date" ? { color: "#5fd08a" } : undefined}
        >
          {hint}
        </div>
      </div>
      {checking ? (
        <PanelButton sm ghost className={buttonWhenNarrow}>
          <span className="inline-flex animate-[spin_0.8s_linear_infinite]">
            <Icon name="refresh" size={14} />
          </span>
          Проверяю…
        </PanelButton>
      ) : (
        <PanelButton
          sm
          ghost
          disabled={busy}
          onClick={() => void check()}
          className={buttonWhenNarrow}
        >
          Проверить
        </PanelButton>
      )}
    </div>
  );
}
