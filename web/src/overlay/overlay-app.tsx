import "./overlay.css";
import { Clipboard, LoaderCircle, Lock, TriangleAlert } from "lucide-react";
import {
  AnimatePresence,
  motion,
  useIsPresent,
  useReducedMotion,
  type Transition,
} from "motion/react";
import { useEffect, useState, type CSSProperties, type MouseEvent, type ReactNode } from "react";
import { BrandMark } from "@/components/ui/brand-mark";
import { pasteChord } from "@/hotkey/accelerator";
import { useKeyStyle } from "@/hotkey/key-style";
import { getCurrentWindow, isInShell } from "@/shell";
import { useAppStore, type PipelineState } from "@/store/app-store";
import { idleBreath, nativeBreath, pageBreath } from "./breath";
import { useAudioLevelFeed, useOverlayEventSubscriptions } from "./events";
import { languageBadge, stateStyles } from "./layout";
import { useTransparentPage, useOverlayPreview } from "./page";
import { useOverlayPlacement } from "./placement";
import { barHeight, useWaveLevels } from "./wave";

const pillEase = [0.22, 1, 0.36, 1] as const;
const still: Transition = { duration: 0 };

function useTransition(t: Transition): Transition {
  return useReducedMotion() ? still : t;
}

// How long the mark takes to come in; the shell's breath takes over once it stands.
const idleEnterMs = 200;

function IdleMark() {
  const reduced = useReducedMotion() === true;
  const present = useIsPresent();
  const [entered, setEntered] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setEntered(true), idleEnterMs);
    return () => clearTimeout(timer);
  }, []);
  const inShell = isInShell();
  return (
    <motion.span
      data-slot="idle-mark"
      className="flex"
      initial={{ opacity: 0, scale: 0.6 }}
      animate={{ opacity: 1, scale: 1 }}
      exit={{ opacity: 0, scale: 0.6 }}
      transition={reduced ? still : { duration: idleEnterMs / 1000 }}
    >
      {reduced ? (
        <span className="flex">
          <BrandMark size={14} className="text-white" />
        </span>
      ) : inShell ? (
        // At the breath's rest; the shell breathes it once it has come in, until it goes.
        <span
          className="flex"
          style={{ opacity: idleBreath.opacity[0] }}
          data-native-breath={entered && present ? nativeBreath : undefined}
        >
          <BrandMark size={14} className="text-white" />
        </span>
      ) : (
        <motion.span
          className="flex"
          animate={pageBreath.keyframes}
          transition={pageBreath.transition}
        >
          <BrandMark size={14} className="text-white" />
        </motion.span>
      )}
    </motion.span>
  );
}

function Entering({
  slot,
  from,
  duration,
  children,
}: {
  slot: string;
  from: number;
  duration: number;
  children: ReactNode;
}) {
  const transition = useTransition({ duration });
  return (
    <motion.span
      data-slot={slot}
      className="flex items-center justify-center"
      initial={{ opacity: 0, scale: from }}
      animate={{ opacity: 1, scale: 1 }}
      exit={{ opacity: 0, scale: from }}
      transition={transition}
    >
      {children}
    </motion.span>
  );
}

/** The pill's state in words, for assistive technology (the pill itself draws no text). */
export const pillLabels: Readonly<Record<PipelineState, string>> = {
  idle: "Ожидание",
  recording: "Запись",
  transcribing: "Распознавание",
  pasting: "Вставка",
  error: "Ошибка",
};

export function pillLabel(state: PipelineState, language: string): string {
  return state === "recording"
    ? `${pillLabels.recording}, ${languageBadge(language)}`
    : pillLabels[state];
}

export const latchLabel = "Запись зафиксирована (toggle)";

/** What a screen reader says of the pill: its state, and the lock of a latched recording. */
export function pillStatus(state: PipelineState, language: string, latched: boolean): string {
  const label = pillLabel(state, language);
  return latched && state === "recording" ? `${label}. ${latchLabel}` : label;
}

/** What the round pill holds in each state; transcribing and pasting share the spinner. */
export function PillContent({ state, language }: { state: PipelineState; language: string }) {
  let content: ReactNode;
  let key: string;
  switch (state) {
    case "idle":
      key = "idle";
      content = <IdleMark />;
      break;
    case "recording":
      key = "language";
      content = (
        <Entering slot="language-label" from={0.7} duration={0.14}>
          <span className="text-[9px] leading-none font-semibold tracking-tight text-white">
            {languageBadge(language)}
          </span>
        </Entering>
      );
      break;
    case "error":
      key = "error";
      content = (
        <Entering slot="error-mark" from={0.8} duration={0.15}>
          <TriangleAlert size={12} className="text-[#fca5a5]" aria-hidden="true" />
        </Entering>
      );
      break;
    default:
      key = "busy";
      content = (
        <Entering slot="busy-spinner" from={0.8} duration={0.12}>
          <LoaderCircle
            size={12}
            className="animate-spin text-white/90 motion-reduce:animate-none"
            aria-hidden="true"
          />
        </Entering>
      );
  }
  return (
    <AnimatePresence mode="popLayout" initial={false}>
      <motion.span key={key} className="absolute inset-0 flex items-center justify-center">
        {content}
      </motion.span>
    </AnimatePresence>
  );
}

function Badge({
  slot,
  from,
  duration,
  className,
  style,
  label,
  role,
  children,
}: {
  slot: string;
  from: number;
  duration: number;
  className: string;
  style?: CSSProperties;
  label?: string;
  role?: string;
  children: ReactNode;
}) {
  const transition = useTransition({ duration, ease: "easeOut" });
  return (
    <motion.div
      data-slot={slot}
      data-window-shape
      role={label ? "img" : role}
      aria-label={label}
      className={className}
      style={style}
      initial={{ opacity: 0, scale: from }}
      animate={{ opacity: 1, scale: 1 }}
      exit={{ opacity: 0, scale: from }}
      transition={transition}
    >
      {children}
    </motion.div>
  );
}

const border = { borderColor: stateStyles.recording.borderColor };

export function LatchBadge() {
  return (
    <Badge
      slot="latch-badge"
      from={0.92}
      duration={0.14}
      label={latchLabel}
      className="flex size-7 shrink-0 items-center justify-center rounded-full border border-solid bg-black"
      style={border}
    >
      <Lock size={12} className="text-white/90" aria-hidden="true" />
    </Badge>
  );
}

function WaveBars() {
  const bars = useWaveLevels();
  return (
    <>
      {bars.map((v, i) => (
        <span
          key={i}
          data-slot="wave-bar"
          className="w-[2.5px] shrink-0 rounded-full bg-white"
          style={{ height: `${barHeight(v)}px` }}
        />
      ))}
    </>
  );
}

export function WaveBadge() {
  return (
    <Badge
      slot="wave-badge"
      from={0.92}
      duration={0.14}
      className="box-border flex h-7 w-[66px] shrink-0 items-center justify-center gap-[2.5px] rounded-full border border-solid bg-black px-2"
      style={border}
    >
      <WaveBars />
    </Badge>
  );
}

const capsule =
  "flex h-[26px] shrink-0 items-center gap-1.5 rounded-full border border-solid bg-black px-2.5 " +
  "text-[11px] leading-none font-semibold whitespace-nowrap text-white";

export function PasteHint() {
  const keys = useKeyStyle();
  return (
    <Badge
      slot="paste-hint"
      role="status"
      from={0.96}
      duration={0.07}
      className={capsule}
      style={border}
    >
      <Clipboard size={12} aria-hidden="true" />
      <div>Copied · {pasteChord(keys)}</div>
    </Badge>
  );
}

export function OverlayToast({ text }: { text: string }) {
  return (
    <Badge
      slot="overlay-toast"
      role="status"
      from={0.96}
      duration={0.07}
      className={capsule}
      style={border}
    >
      <div>{text}</div>
    </Badge>
  );
}

function startDrag(e: MouseEvent) {
  if (e.button !== 0 || !isInShell()) return;
  getCurrentWindow()
    .startDragging()
    .catch((err: unknown) => console.warn("overlay drag failed:", err));
}

/** The overlay window's page: the pill and its badges, fed only by events. */
export function OverlayApp() {
  useTransparentPage();
  useOverlayPreview();
  useOverlayPlacement();
  useAudioLevelFeed();
  useOverlayEventSubscriptions();

  const state = useAppStore((s) => s.pipelineState);
  const latched = useAppStore((s) => s.latched);
  const pasteHint = useAppStore((s) => s.pasteHintActive);
  const toast = useAppStore((s) => s.overlayToast);
  const language = useAppStore((s) => s.language);
  const pillTransition = useTransition({ duration: 0.12, ease: pillEase });
  const label = pillLabel(state, language);

  return (
    <div
      data-slot="overlay"
      data-state={state}
      className="overlay-row flex h-full w-full items-center gap-1.5 pl-2"
      onMouseDown={startDrag}
    >
      <motion.div
        data-slot="pill"
        data-window-shape
        className="relative size-7 shrink-0 rounded-full border border-solid"
        initial={false}
        animate={stateStyles[state]}
        transition={pillTransition}
      >
        {/* The pill's picture is named by its state; a new state makes it anew, so that a
            screen reader that read the old name does not keep it (WebKitGTK tells it nothing). */}
        <span
          key={label}
          data-slot="pill-label"
          role="img"
          aria-label={label}
          className="absolute inset-0"
        />
        <PillContent state={state} language={language} />
      </motion.div>
      {/* Said as each state comes (a live region; shell/gtk/announce.js). */}
      <span data-slot="pill-status" role="status" className="sr-only">
        {pillStatus(state, language, latched)}
      </span>
      <AnimatePresence initial={false}>
        {latched && state === "recording" ? <LatchBadge key="latch" /> : null}
        {state === "recording" ? <WaveBadge key="wave" /> : null}
        {pasteHint ? <PasteHint key="hint" /> : null}
        {toast ? <OverlayToast key="toast" text={toast} /> : null}
      </AnimatePresence>
    </div>
  );
}
