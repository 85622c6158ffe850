import { useEffect, useRef, useState } from "react";
import { PanelButton } from "@/components/ui/panel-button";
import { useAppStore } from "@/store/app-store";
import { useSeedCandidates, useSeedDictionary } from "./seed";

/** The one-time offer to add the terms found in the user's dictations. */
export function SeedOffer({
  candidates,
  busy,
  onAccept,
  onDismiss,
}: {
  candidates: readonly string[];
  busy?: boolean;
  onAccept: () => void;
  onDismiss: () => void;
}) {
  const n = candidates.length;
  return (
    <div
      data-slot="seed-offer"
      className="flex flex-col gap-2.5 rounded-card border border-accent/30 bg-accent/8 px-3.5 py-3"
    >
      <p className="text-sm leading-relaxed text-fg">
        Нашли {n} терминов в ваших диктовках — добавим их в словарь, чтобы локальная модель писала
        их правильно. Каждый можно удалить одним тапом.
      </p>
      <ul className="flex max-h-40 flex-col gap-0.5 overflow-y-auto font-mono text-xs text-fg-muted">
        {candidates.map((c) => (
          <li key={c}>{c}</li>
        ))}
      </ul>
      <div className="flex justify-end gap-2">
        <PanelButton ghost sm onClick={onDismiss}>
          Не сейчас
        </PanelButton>
        <PanelButton accent sm disabled={busy} onClick={onAccept}>
          Добавить {n}
        </PanelButton>
      </div>
    </div>
  );
}

/**
 * The dictionary screen's seeding: the offer until the user accepts it once, then silent
 * seeding of every new candidate list while the screen is open, counted for this visit.
 */
export function DictionarySeeding() {
  const localModeEverEnabled = useAppStore((s) => s.localModeEverEnabled);
  const applied = useAppStore((s) => s.dictionarySeedApplied);
  const markApplied = useAppStore((s) => s.markDictionarySeedApplied);
  const candidates = useSeedCandidates(localModeEverEnabled);
  const seed = useSeedDictionary();
  const { mutateAsync } = seed;
  const [offerClosed, setOfferClosed] = useState(false);
  const [silentlyAdded, setSilentlyAdded] = useState(0);
  const lastSeeded = useRef<string | null>(null);
  const list = candidates.data;

  useEffect(() => {
    if (!applied || !list || list.length === 0) return;
    const key = list.join("\u0000");
    if (key === lastSeeded.current) return;
    // A failed list is not tried again during this visit.
    lastSeeded.current = key;
    mutateAsync(list).then(
      (added) => setSilentlyAdded((n) => n + added),
      () => {},
    );
  }, [applied, list, mutateAsync]);

  const accept = async () => {
    if (!list) return;
    try {
      lastSeeded.current = list.join("\u0000");
      await mutateAsync(list);
    } catch {
      lastSeeded.current = null;
      return;
    }
    markApplied();
    setOfferClosed(true);
  };

  const showOffer =
    localModeEverEnabled && !applied && !offerClosed && list !== undefined && list.length > 0;
  return (
    <>
      {showOffer ? (
        <SeedOffer
          candidates={list}
          busy={seed.isPending}
          onAccept={() => void accept()}
          onDismiss={() => setOfferClosed(true)}
        />
      ) : null}
      {silentlyAdded > 0 ? (
        <p className="px-1 text-xs text-fg-muted">
          Добавлено новых терминов из ваших диктовок: {silentlyAdded}
        </p>
      ) : null}
    </>
  );
}
