import { useCallback, useEffect, useState, type ReactNode } from "react";
import { ErrorBanner } from "@/api/error-banner";
import { BrandMark } from "@/components/ui/brand-mark";
import { Icon } from "@/components/ui/icon";
import { IconButton } from "@/components/ui/icon-button";
import { DictionaryScreen } from "@/screens/dictionary/dictionary-screen";
import { HistoryScreen } from "@/screens/history/history-screen";
import { HomeScreen } from "@/screens/home/home-screen";
import { SettingsDetail, SettingsScreen } from "@/screens/settings";
import { useFocusStays } from "@/lib/a11y";
import { useAppStore } from "@/store/app-store";
import { focusScreen, useFocusScreenOnChange } from "./screen-focus";
import { cn, wrapsWhenNarrow } from "@/lib/utils";

export type ScreenKind = "home" | "settings" | "history" | "dictionary" | "detail";

export interface ScreenEntry {
  kind: ScreenKind;
  title: string;
  /** The settings detail screen, for kind "detail". */
  id?: string;
}

export type PushScreen = (entry: ScreenEntry) => void;

export interface NavigationState {
  stack: ScreenEntry[];
  direction: "push" | "pop";
}

export const rootEntry: ScreenEntry = { kind: "home", title: "Talvo" };

export const initialNavigation = (): NavigationState => ({
  stack: [rootEntry],
  direction: "push",
});

export function pushEntry(nav: NavigationState, entry: ScreenEntry): NavigationState {
  return { stack: [...nav.stack, entry], direction: "push" };
}

/** Removes the top entry; the root is never popped. */
export function popEntry(nav: NavigationState): NavigationState {
  if (nav.stack.length <= 1) return nav;
  return { stack: nav.stack.slice(0, -1), direction: "pop" };
}

/** Renders the screen of one entry. */
export type ScreenRenderer = (entry: ScreenEntry, push: PushScreen) => ReactNode;

/**
 * Screens by kind. Each screen joins here when it is built; a kind without a screen shows an
 * empty body.
 */
export const mainScreens: Partial<Record<ScreenKind, ScreenRenderer>> = {
  home: (_entry, push) => <HomeScreen push={push} />,
  history: () => <HistoryScreen />,
  dictionary: () => <DictionaryScreen />,
  settings: (_entry, push) => <SettingsScreen push={push} />,
  detail: (entry) => <SettingsDetail id={entry.id} />,
};

function Header({
  depth,
  title,
  onSettings,
  onBack,
}: {
  depth: number;
  title: string;
  onSettings: () => void;
  onBack: () => void;
}) {
  return (
    <header
      data-slot="panel-header"
      className="flex h-14 shrink-0 items-center justify-between gap-2 px-4"
    >
      {depth === 1 ? (
        <>
          <div className="flex items-center gap-2.5">
            <span className="flex size-7 items-center justify-center rounded-[8px] bg-accent">
              <BrandMark size={16} className="text-white" />
            </span>
            <h1
              data-slot="screen-title"
              className="m-0 text-[15px] font-semibold tracking-tight text-fg"
            >
              Talvo
            </h1>
          </div>
          <IconButton
            label="Настройки"
            onClick={onSettings}
            className="size-8 rounded-full transition-colors active:scale-[0.98]"
          >
            <Icon name="settings" size={18} />
          </IconButton>
        </>
      ) : (
        <>
          {/* The back button is the chevron; the title beside it is the screen's heading, and a
              click on it goes back as well. */}
          <div
            data-slot="back"
            onClick={onBack}
            className="-ml-1 flex min-w-0 cursor-default items-center gap-1 rounded-control px-1 py-1 hover:bg-white/6"
          >
            <button
              type="button"
              aria-label="Назад"
              className="flex shrink-0 items-center rounded-[6px]"
            >
              <Icon name="chevL" size={16} className="text-accent" />
            </button>
            <h1
              key={title}
              data-slot="screen-title"
              className={cn("m-0 truncate text-[15px] font-semibold text-fg", wrapsWhenNarrow)}
            >
              {title}
            </h1>
          </div>
          <span aria-hidden="true" className="size-8 shrink-0" />
        </>
      )}
    </header>
  );
}

/** The main window's panel: header, alert slot and the screen on top of the navigation stack. */
export function MainPanel({
  screens = mainScreens,
}: {
  screens?: Partial<Record<ScreenKind, ScreenRenderer>>;
}) {
  const [nav, setNav] = useState(initialNavigation);
  const push = useCallback<PushScreen>((entry) => setNav((n) => pushEntry(n, entry)), []);
  const pop = useCallback(() => setNav(popEntry), []);

  const depth = nav.stack.length;
  const top = nav.stack[depth - 1];
  const render = screens[top.kind];
  const screenKey = `${depth}:${top.kind}:${top.id ?? ""}`;

  // Each screen change puts the keyboard focus on the new screen, named by its title; a focused
  // control that goes away leaves it there too.
  useFocusScreenOnChange(screenKey);
  const panel = useFocusStays((box) => box.querySelector<HTMLElement>("[data-screen-focus]"), {
    last: true,
  });

  // Esc closes the error banner, else goes back one screen. Fields and forms that use Esc
  // themselves stop it first.
  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
      const store = useAppStore.getState();
      if (store.pipelineError !== null) {
        e.preventDefault();
        store.setPipelineError(null);
        focusScreen();
      } else if (depth > 1) {
        e.preventDefault();
        pop();
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [depth, pop]);

  return (
    <div ref={panel} data-slot="main-panel" className="flex h-full min-h-0 flex-col">
      <Header
        depth={depth}
        title={top.title}
        onSettings={() => push({ kind: "settings", title: "Настройки" })}
        onBack={pop}
      />
      <div data-slot="alert-slot">
        <ErrorBanner />
      </div>
      <main className="min-h-0 flex-1 overflow-y-auto overflow-x-hidden">
        <section
          key={screenKey}
          data-slot="screen"
          data-screen-focus
          aria-label={top.title}
          tabIndex={-1}
          data-kind={top.kind}
          data-direction={nav.direction}
          className="screen-enter px-4 pb-4"
        >
          {render ? render(top, push) : null}
        </section>
      </main>
    </div>
  );
}
