import { useEffect, useState } from "react";
import { backendLabel } from "@/api/client";
import { BrandMark } from "@/components/ui/brand-mark";
import { NorikAccountPanel } from "@/identity/account-panel";
import { isInShell, loadAppInfo } from "@/shell";
import { useAppStore } from "@/store/app-store";
import { cn, wrapsWhenNarrow } from "@/lib/utils";

function InfoRow({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex items-center justify-between gap-3 px-3 py-2 text-sm">
      <div className="text-fg-muted">{label}</div>
      <div className={cn("truncate font-mono text-fg", wrapsWhenNarrow)}>{value}</div>
    </div>
  );
}

/** The version, backend and pipeline state, then the account panel. */
export function AboutScreen() {
  const backendPort = useAppStore((s) => s.backendPort);
  const pipelineState = useAppStore((s) => s.pipelineState);
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    if (!isInShell()) return;
    let alive = true;
    loadAppInfo()
      .then((m) => m.getVersion())
      .then(
        (v) => {
          if (alive) setVersion(v);
        },
        () => {},
      );
    return () => {
      alive = false;
    };
  }, []);

  return (
    <div data-slot="about-screen" className="flex flex-col gap-3 pt-2">
      <div className="flex justify-center py-3 text-accent">
        <BrandMark size={40} />
      </div>
      <div className="flex flex-col rounded-card bg-white/4">
        <InfoRow label="Версия" value={version === null ? "—" : `v${version}`} />
        <InfoRow label="Backend" value={backendLabel(backendPort)} />
        <InfoRow label="Pipeline" value={pipelineState} />
      </div>
      <NorikAccountPanel />
    </div>
  );
}
