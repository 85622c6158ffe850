import "./onboarding.css";
import {
  Accessibility,
  Check,
  CircleCheck,
  ExternalLink,
  Keyboard,
  Mic,
  RotateCw,
  TriangleAlert,
  type LucideIcon,
} from "lucide-react";
import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useFocusScreenOnChange } from "@/app/screen-focus";
import { BrandMark } from "@/components/ui/brand-mark";
import {
  openAccessibilitySettings,
  openInputMonitoringSettings,
  openMicrophoneSettings,
} from "@/lib/system-settings";
import { hotkeyLabel, useKeyStyle } from "@/hotkey";
import { useFocusStays } from "@/lib/a11y";
import { cn } from "@/lib/utils";
import { useAppStore } from "@/store/app-store";
import { probeMicrophone, useTargetOs, type TargetOs } from "./platform";

export type OnboardingStepId = "input" | "a11y" | "mic" | "test";

export interface OnboardingStep {
  id: OnboardingStepId;
  icon: "keyboard" | "accessibility" | "microphone";
  title: string;
  badge: string;
  explanation: string;
  /** The action button's text; the last step has its own buttons. */
  action?: string;
  macOnly: boolean;
}

export const onboardingSteps: readonly OnboardingStep[] = [
  {
    id: "input",
    icon: "keyboard",
    title: "Доступ к клавишам",
    badge: "Input Monitoring",
    explanation: "Чтобы ловить горячую клавишу глобально — даже когда окно Talvo скрыто.",
    action: "Открыть настройки",
    macOnly: true,
  },
  {
    id: "a11y",
    icon: "accessibility",
    title: "Универсальный доступ",
    badge: "Accessibility",
    explanation: "Чтобы вставлять текст в активное поле и читать выделение для Command Mode.",
    action: "Открыть настройки",
    macOnly: true,
  },
  {
    id: "mic",
    icon: "microphone",
    title: "Микрофон",
    badge: "Доступ к записи",
    explanation: "Чтобы слышать твою речь. Звук обрабатывается и нигде не сохраняется.",
    action: "Разрешить",
    macOnly: false,
  },
  {
    id: "test",
    icon: "microphone",
    title: "Первая диктовка",
    badge: "Проба",
    explanation: "Удерживай ⌥Space и продиктуй что-нибудь — проверим, что всё работает.",
    macOnly: false,
  },
];

/** The first dictation's hint on a PC names the push-to-talk key actually registered. */
export function testStepExplanation(label: string): string {
  return `Удерживай ${label} и продиктуй что-нибудь — проверим, что всё работает.`;
}

/** The steps shown on a system: all of them on macOS, elsewhere those not tied to macOS. */
export function visibleSteps(os: TargetOs): readonly OnboardingStep[] {
  return os === "macos" ? onboardingSteps : onboardingSteps.filter((s) => !s.macOnly);
}

/** The text the simulated first dictation types. */
export const demoPhrase = "Привет! Это моя первая диктовка в Talvo.";

export const grantedAdvanceMs = 650;
export const demoListenMs = 1200;
export const demoTickMs = 26;

const stepIcons: Record<OnboardingStep["icon"], LucideIcon> = {
  keyboard: Keyboard,
  accessibility: Accessibility,
  microphone: Mic,
};

const GREEN = "#5fd08a";
const AMBER = "#f0b54d";
const RED = "#ff6b6b";

function AccentButton({
  children,
  disabled,
  onClick,
}: {
  children: ReactNode;
  disabled?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      disabled={disabled}
      onClick={onClick}
      className="onboarding-accent inline-flex h-9 items-center justify-center gap-1.5 rounded-control px-4 text-sm font-medium text-white transition-transform active:scale-[0.98] disabled:opacity-60"
    >
      {children}
    </button>
  );
}

function GhostButton({ children, onClick }: { children: ReactNode; onClick: () => void }) {
  return (
    <button
      type="button"
      onClick={onClick}
      className="inline-flex h-9 items-center justify-center gap-1.5 rounded-control border border-white/10 bg-white/7 px-3.5 text-sm font-medium text-fg transition-colors hover:bg-white/11 active:scale-[0.98]"
    >
      {children}
    </button>
  );
}

function Badge({ color, children }: { color: string; children: ReactNode }) {
  return (
    <span
      data-slot="probe-badge"
      role="status"
      className="inline-flex h-8 items-center gap-1.5 rounded-full px-3 text-sm font-medium"
      style={{ color, backgroundColor: `${color}1f` }}
    >
      {children}
    </span>
  );
}

/** Opens a System Settings pane; whether it opens or not, the onboarding goes on. */
export function GrantButton({
  icon,
  label,
  opener,
  next,
}: {
  icon: OnboardingStep["icon"];
  label: string;
  opener: () => Promise<void>;
  next: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const Glyph = stepIcons[icon];
  return (
    <AccentButton
      disabled={busy}
      onClick={() => {
        setBusy(true);
        opener().then(next, next);
      }}
    >
      <Glyph size={16} aria-hidden="true" />
      {label}
    </AccentButton>
  );
}

type ProbeState = "idle" | "probing" | "granted" | "denied" | "unavailable";

/** The microphone step: asks for the microphone and shows what the system answered. */
export function MicrophoneProbe({ next, label }: { next: () => void; label: string }) {
  const [state, setState] = useState<ProbeState>("idle");
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (state !== "granted") return;
    const t = setTimeout(next, grantedAdvanceMs);
    return () => clearTimeout(t);
  }, [state, next]);

  const keys = useKeyStyle();
  const probe = useCallback(() => {
    setState("probing");
    void probeMicrophone().then((r) => {
      if (alive.current) setState(r);
    });
  }, []);

  if (state === "granted") {
    return (
      <Badge color={GREEN}>
        <CircleCheck size={16} aria-hidden="true" /> Доступ выдан
      </Badge>
    );
  }
  if (state === "denied") {
    return (
      <div className="flex flex-wrap items-center gap-2">
        <Badge color={RED}>
          <TriangleAlert size={16} aria-hidden="true" /> Доступ заблокирован
        </Badge>
        {/* The privacy pane exists only on macOS. */}
        {keys === "mac" ? (
          <button
            type="button"
            onClick={() => void openMicrophoneSettings().catch(() => {})}
            className="inline-flex h-8 items-center gap-1 px-1 text-sm font-medium text-accent hover:underline"
          >
            <ExternalLink size={14} aria-hidden="true" /> Privacy → Microphone
          </button>
        ) : null}
        <GhostButton onClick={probe}>
          <RotateCw size={14} aria-hidden="true" /> Повторить
        </GhostButton>
      </div>
    );
  }
  if (state === "unavailable") {
    return (
      <div className="flex flex-wrap items-center gap-2">
        <Badge color={AMBER}>
          <TriangleAlert size={16} aria-hidden="true" /> Микрофон не найден
        </Badge>
        <GhostButton onClick={next}>Продолжить</GhostButton>
      </div>
    );
  }
  const probing = state === "probing";
  return (
    <AccentButton disabled={probing} onClick={probe}>
      <Mic size={16} aria-hidden="true" />
      {probing ? "Проверяю…" : label}
    </AccentButton>
  );
}

function ListeningBars() {
  return (
    <span className="inline-flex h-4 items-center gap-[3px]" aria-hidden="true">
      {[0, 1, 2, 3, 4].map((i) => (
        <span
          key={i}
          className="onboarding-bar block h-4 w-[3px] rounded-full bg-white"
          style={{ animationDelay: `${(i * 0.09).toFixed(2)}s` }}
        />
      ))}
    </span>
  );
}

type DemoState = "idle" | "rec" | "typing" | "done";

/** A simulated first dictation: nothing is recorded or sent, the phrase is typed out. */
export function DemoDictation({ finish }: { finish: () => void }) {
  const [state, setState] = useState<DemoState>("idle");
  const [text, setText] = useState("");

  useEffect(() => {
    if (state === "rec") {
      const t = setTimeout(() => setState("typing"), demoListenMs);
      return () => clearTimeout(t);
    }
    if (state === "typing") {
      let shown = 0;
      const t = setInterval(() => {
        shown = Math.min(shown + 2, demoPhrase.length);
        setText(demoPhrase.slice(0, shown));
        if (shown >= demoPhrase.length) {
          clearInterval(t);
          setState("done");
        }
      }, demoTickMs);
      return () => clearInterval(t);
    }
  }, [state]);

  const dictate = () => {
    if (state !== "idle") return;
    setText("");
    setState("rec");
  };

  return (
    <div className="flex flex-col gap-3">
      <div
        data-slot="demo-field"
        className="min-h-[64px] rounded-card border border-white/10 bg-black/25 px-3 py-2.5 text-sm leading-relaxed"
      >
        {text ? (
          <span className="text-fg">
            {text}
            {state === "typing" ? (
              <span
                className="onboarding-caret ml-px inline-block h-4 w-[2px] translate-y-[3px] bg-accent"
                aria-hidden="true"
              />
            ) : null}
          </span>
        ) : (
          <span className="text-fg-faint">Здесь появится твоя речь…</span>
        )}
      </div>
      {state === "done" ? (
        <div>
          <AccentButton onClick={finish}>
            <Check size={16} aria-hidden="true" /> Всё работает — войти в Talvo
          </AccentButton>
        </div>
      ) : (
        <div className="flex flex-wrap items-center gap-2">
          <AccentButton onClick={dictate}>
            {state === "rec" ? (
              <>
                <ListeningBars />
                Слушаю…
              </>
            ) : state === "typing" ? (
              <>
                <BrandMark size={16} />
                Распознаю…
              </>
            ) : (
              <>
                <Mic size={16} aria-hidden="true" />
                Диктовать
              </>
            )}
          </AccentButton>
          <GhostButton onClick={finish}>Пропустить</GhostButton>
        </div>
      )}
    </div>
  );
}

const grantOpeners = {
  input: openInputMonitoringSettings,
  a11y: openAccessibilitySettings,
} as const;

function StepAction({
  step,
  next,
  finish,
}: {
  step: OnboardingStep;
  next: () => void;
  finish: () => void;
}) {
  switch (step.id) {
    case "input":
    case "a11y":
      return (
        <GrantButton
          icon={step.icon}
          label={step.action ?? ""}
          opener={grantOpeners[step.id]}
          next={next}
        />
      );
    case "mic":
      return <MicrophoneProbe next={next} label={step.action ?? ""} />;
    case "test":
      return <DemoDictation finish={finish} />;
  }
}

/**
 * A step's title, explanation and action. The current step's is the region the focus goes to,
 * made anew for each step.
 */
function StepBody({
  current,
  title,
  describedBy,
  children,
}: {
  current: boolean;
  title: string;
  describedBy: string;
  children: ReactNode;
}) {
  const className = cn("flex min-w-0 flex-1 flex-col pb-5", current && "gap-3");
  if (!current) return <div className={className}>{children}</div>;
  return (
    <section
      data-screen-focus
      aria-label={title}
      aria-describedby={describedBy}
      tabIndex={-1}
      className={className}
    >
      {children}
    </section>
  );
}

/** The first-run screen: the permissions on a rail of steps, then a simulated dictation. */
export function Onboarding() {
  const os = useTargetOs();
  const [index, setIndex] = useState(0);
  const setOnboarded = useAppStore((s) => s.setOnboarded);
  const keys = useKeyStyle();
  const hotkey = useAppStore((s) => s.hotkey);
  const hotkeyMode = useAppStore((s) => s.hotkeyMode);

  const steps = visibleSteps(os);
  const last = steps.length - 1;
  const shown = Math.min(index, last);

  const next = useCallback(() => setIndex((i) => Math.min(i + 1, last)), [last]);
  const finish = useCallback(() => setOnboarded(true), [setOnboarded]);

  // A new step puts the keyboard focus on the step, named by its title and described by the
  // counter and its explanation; a control of the step that goes away leaves the focus in it.
  useFocusScreenOnChange(shown);
  const sheet = useFocusStays((box) => {
    const step = box.querySelector<HTMLElement>("[data-screen-focus]");
    return step?.querySelector<HTMLElement>("button:not([disabled])") ?? step;
  });
  const id = useId();

  return (
    <div
      ref={sheet}
      data-slot="onboarding"
      className="onboarding-sheet flex h-full flex-col overflow-y-auto px-6 py-5"
    >
      <header className="flex items-center justify-between">
        <div className="flex items-center gap-2.5">
          <span className="flex size-8 items-center justify-center rounded-[9px] bg-[#2f7bff]">
            <BrandMark size={18} className="text-white" />
          </span>
          <span className="text-[16px] font-semibold tracking-tight text-fg">Talvo</span>
        </div>
        <span
          id={`${id}-counter`}
          data-slot="step-counter"
          className="rounded-full border border-white/10 bg-white/6 px-2.5 py-1 text-xs font-medium text-fg-muted"
        >
          {`Шаг ${shown + 1} из ${steps.length}`}
        </span>
      </header>

      <ol className="mt-7 flex flex-col">
        {steps.map((step, i) => {
          const status = i < shown ? "done" : i === shown ? "current" : "coming";
          const Glyph = stepIcons[step.icon];
          return (
            <li key={step.id} data-step={step.id} data-status={status} className="flex gap-4">
              <div className="flex w-7 shrink-0 flex-col items-center">
                <span
                  data-slot="step-node"
                  className={cn(
                    "flex size-7 shrink-0 items-center justify-center rounded-full text-xs font-semibold",
                    status === "current" && "onboarding-node-current bg-[#2f7bff] text-white",
                    status === "coming" && "border border-white/15 text-fg-muted",
                  )}
                  style={
                    status === "done" ? { backgroundColor: GREEN, color: "#10261a" } : undefined
                  }
                >
                  {status === "done" ? (
                    <Check size={15} strokeWidth={2.6} aria-hidden="true" />
                  ) : (
                    i + 1
                  )}
                </span>
                {i < last ? (
                  <span
                    data-slot="step-line"
                    className="my-1 w-[2px] flex-1 rounded-full"
                    style={{
                      minHeight: 18,
                      backgroundColor: status === "done" ? GREEN : "rgb(255 255 255 / 0.12)",
                    }}
                  />
                ) : null}
              </div>
              <StepBody
                current={status === "current"}
                title={step.title}
                describedBy={`${id}-counter ${id}-explanation`}
              >
                <div className="flex min-h-7 items-center gap-2">
                  <Glyph
                    size={17}
                    aria-hidden="true"
                    className={status === "coming" ? "text-fg-faint" : "text-fg"}
                  />
                  <h2
                    data-slot={status === "current" ? "screen-title" : undefined}
                    className={cn(
                      "m-0 text-[15px] font-semibold",
                      status === "coming" ? "text-fg-muted" : "text-fg",
                    )}
                  >
                    {step.title}
                  </h2>
                  {status === "coming" ? (
                    <span
                      data-slot="step-badge"
                      className="rounded-full bg-white/7 px-2 py-0.5 text-[11px] font-medium text-fg-faint"
                    >
                      {step.badge}
                    </span>
                  ) : null}
                </div>
                {status === "current" ? (
                  <>
                    <p id={`${id}-explanation`} className="text-sm leading-relaxed text-fg-muted">
                      {step.id === "test" && keys === "pc"
                        ? testStepExplanation(hotkeyLabel(hotkey, hotkeyMode, keys))
                        : step.explanation}
                    </p>
                    <div>
                      <StepAction step={step} next={next} finish={finish} />
                    </div>
                  </>
                ) : null}
              </StepBody>
            </li>
          );
        })}
      </ol>
    </div>
  );
}
