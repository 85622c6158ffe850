import { useEffect, useState, type CSSProperties } from "react";
import { Onboarding } from "@/screens/onboarding";
import { useAppStore } from "@/store/app-store";
import { MainPanel } from "./main-panel";
import { focusScreen } from "./screen-focus";

export type OnboardingPhase = "onboarding" | "transition" | "app";

export const TRANSITION_MS = 1000;

export function prefersReducedMotion(): boolean {
  return (
    typeof window !== "undefined" &&
    typeof window.matchMedia === "function" &&
    window.matchMedia("(prefers-reduced-motion: reduce)").matches
  );
}

const EASE_PANEL = "cubic-bezier(0.4, 0, 0.2, 1)";

/** Onboarding until `onboarded`, then a cross-fade to the main panel, then the panel alone. */
export function AppOrOnboarding() {
  const onboarded = useAppStore((s) => s.onboarded);
  const [phase, setPhase] = useState<OnboardingPhase>(() => (onboarded ? "app" : "onboarding"));
  const [reduced] = useState(prefersReducedMotion);

  // The phase only moves forward; finishing onboarding starts the cross-fade (or skips it).
  if (onboarded && phase === "onboarding") setPhase(reduced ? "app" : "transition");

  // Leaving onboarding puts the keyboard focus on the panel's heading.
  const [firstPhase] = useState(phase);
  useEffect(() => {
    if (phase !== firstPhase && phase !== "onboarding") focusScreen();
  }, [phase, firstPhase]);

  useEffect(() => {
    if (phase !== "transition") return;
    const t = setTimeout(() => setPhase("app"), TRANSITION_MS);
    return () => clearTimeout(t);
  }, [phase]);

  if (phase === "app") {
    return (
      <div data-slot="app-layer" className="h-full">
        <MainPanel />
      </div>
    );
  }

  const shown = phase === "transition";
  const onboardingStyle: CSSProperties = {
    opacity: shown ? 0 : 1,
    pointerEvents: shown ? "none" : "auto",
    transition: reduced ? "none" : "opacity 0.5s ease",
  };
  const panelStyle: CSSProperties = {
    opacity: shown ? 1 : 0,
    filter: shown ? "blur(0px)" : "blur(22px)",
    transform: shown ? "scale(1)" : "scale(1.05)",
    pointerEvents: shown ? "auto" : "none",
    transition: reduced
      ? "none"
      : `opacity 0.7s ease, filter 1s ${EASE_PANEL}, transform 1s ${EASE_PANEL}`,
  };

  return (
    <div className="relative h-full" data-phase={phase}>
      <div
        data-slot="onboarding-layer"
        className="absolute inset-0"
        style={onboardingStyle}
        inert={shown}
        aria-hidden={shown || undefined}
      >
        <Onboarding />
      </div>
      <div
        data-slot="app-layer"
        className="absolute inset-0"
        style={panelStyle}
        inert={!shown}
        aria-hidden={!shown || undefined}
      >
        <MainPanel />
      </div>
    </div>
  );
}
