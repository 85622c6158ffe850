import { ExternalLink, Laptop, TriangleAlert, X } from "lucide-react";
import { AnimatePresence, motion } from "motion/react";
import { useEffect, useState } from "react";
import { Button } from "@/components/ui/button";
import { IconButton } from "@/components/ui/icon-button";
import { focusScreen } from "@/app/screen-focus";
import { useKeyStyle } from "@/hotkey/key-style";
import { useAppStore } from "@/store/app-store";
import { api } from "./client";
import { classifiedFor, classifyError, errorActions, switchToLocalKinds } from "./errors";

const ease = [0.22, 1, 0.36, 1] as const;
const hidden = { opacity: 0, y: -12, scale: 0.985 };

/**
 * Offers local recognition when the mode is cloud, the failure is one of the network or server
 * kinds and the local backend reports its model installed. One status request per time the
 * first two conditions start to hold; a late answer for an earlier error is dropped.
 */
function useLocalOffer(error: string | null, kind: string | null, cloud: boolean): boolean {
  const applies = error !== null && cloud && kind !== null && switchToLocalKinds.includes(kind);
  const [offer, setOffer] = useState<{ error: string; on: boolean } | null>(null);
  useEffect(() => {
    if (!applies || error === null) return;
    let current = true;
    api.modelStatus().then(
      (s) => current && setOffer({ error, on: s.phase === "installed" }),
      () => current && setOffer({ error, on: false }),
    );
    return () => {
      current = false;
    };
  }, [applies, error]);
  return applies && offer !== null && offer.error === error && offer.on;
}

/** The main panel's banner for the current pipeline error, with the actions that fit it. */
export function ErrorBanner() {
  const pipelineError = useAppStore((s) => s.pipelineError);
  const sttMode = useAppStore((s) => s.sttMode);
  const setPipelineError = useAppStore((s) => s.setPipelineError);
  const setSttMode = useAppStore((s) => s.setSttMode);

  const desktop = useKeyStyle();
  const classified =
    pipelineError === null ? null : classifiedFor(classifyError(pipelineError), desktop);
  const localOffer = useLocalOffer(pipelineError, classified?.kind ?? null, sttMode === "cloud");
  // Every action opens a macOS privacy pane: none on a Linux desktop.
  const actions = classified && desktop === "mac" ? (errorActions[classified.kind] ?? []) : [];

  return (
    <AnimatePresence>
      {classified && (
        <motion.div
          key="error-banner"
          role="alert"
          data-slot="error-banner"
          data-kind={classified.kind}
          initial={hidden}
          animate={{ opacity: 1, y: 0, scale: 1 }}
          exit={hidden}
          transition={{ duration: 0.22, ease }}
          className="relative mx-4 mb-3 flex gap-3 rounded-card border border-[#e5484d]/30 bg-[#e5484d]/8 p-3.5 shadow-lg shadow-black/30"
        >
          <span className="flex size-8 shrink-0 items-center justify-center rounded-control bg-[#e5484d]/15 text-[#e5484d]">
            <TriangleAlert size={16} aria-hidden="true" />
          </span>
          <div className="min-w-0 flex-1 pr-6">
            {/* The title in a lighter red than the box's tint: 4.5:1 on the tinted box. */}
            <div className="text-[14px] font-semibold text-[#ff6b6b]">{classified.title}</div>
            <div className="mt-0.5 text-[13px] text-fg">{classified.hint}</div>
            {localOffer && (
              <div className="mt-1 text-[13px] text-fg">
                Локальная модель установлена — переключитесь на «Локально», чтобы распознавать без
                сети.
              </div>
            )}
            <div
              data-slot="error-raw"
              className="mt-1.5 break-words font-mono text-[11.5px] text-fg-muted"
            >
              {classified.raw}
            </div>
            {(localOffer || actions.length > 0) && (
              <div className="mt-2.5 flex flex-wrap gap-2">
                {localOffer && (
                  <Button
                    variant="outline"
                    size="sm"
                    onClick={() => {
                      setSttMode("local");
                      setPipelineError(null);
                    }}
                  >
                    <Laptop size={14} aria-hidden="true" />
                    Переключиться на локальную
                  </Button>
                )}
                {actions.map((a) => (
                  <Button
                    key={a.label}
                    variant="outline"
                    size="sm"
                    onClick={() => {
                      a.run().catch((e) => console.warn(`${a.label}:`, e));
                    }}
                  >
                    <ExternalLink size={14} aria-hidden="true" />
                    {a.label}
                  </Button>
                ))}
              </div>
            )}
          </div>
          <IconButton
            label="Скрыть"
            onClick={() => {
              setPipelineError(null);
              focusScreen();
            }}
            className="absolute right-2.5 top-2.5 size-6 rounded-full"
          >
            <X size={14} aria-hidden="true" />
          </IconButton>
        </motion.div>
      )}
    </AnimatePresence>
  );
}
