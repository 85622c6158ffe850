import { useEffect, useState } from "react";
import { Icon } from "@/components/ui/icon";
import { cn, wrapsWhenNarrow } from "@/lib/utils";
import { invoke, isInShell } from "@/shell";
import { useAppStore } from "@/store/app-store";
import { DetailIntro } from "./detail-intro";

/** Hands the chosen microphone to the recorder, at mount and whenever the choice changes. */
export function useApplyMicrophone(): void {
  const microphoneName = useAppStore((s) => s.microphoneName);
  useEffect(() => {
    if (!isInShell()) return;
    invoke("set_input_device", { name: microphoneName }).catch((e: unknown) =>
      console.warn("set_input_device failed:", e),
    );
  }, [microphoneName]);
}

/** The sound source for recording: the system default or one of the input devices. */
export function MicrophoneScreen() {
  const microphoneName = useAppStore((s) => s.microphoneName);
  const setMicrophoneName = useAppStore((s) => s.setMicrophoneName);
  const [devices, setDevices] = useState<string[]>([]);
  const [descriptions, setDescriptions] = useState<ReadonlyMap<string, string>>(new Map());

  useEffect(() => {
    if (!isInShell()) return;
    let alive = true;
    invoke("list_input_devices").then(
      (names) => {
        if (alive && Array.isArray(names)) setDevices(names);
      },
      () => {},
    );
    // What the sound system calls each device ("pulse" is "PulseAudio Sound Server"); the name
    // stays the stored value.
    invoke("describe_input_devices").then(
      (list) => {
        if (!alive || !Array.isArray(list)) return;
        const known = new Map<string, string>();
        for (const d of list) if (d.description) known.set(d.name, d.description);
        setDescriptions(known);
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  const entries: { value: string | null; label: string; title: string }[] = [
    { value: null, label: "Системный по умолчанию", title: "Системный по умолчанию" },
    ...devices.map((name) => {
      const label = descriptions.get(name) ?? name;
      return { value: name, label, title: label === name ? name : `${label} (${name})` };
    }),
  ];

  return (
    <div data-slot="microphone-screen" className="flex flex-col">
      <DetailIntro>
        Источник звука для записи; захват идёт нативно в приложении, а не в веб-окне.
      </DetailIntro>
      <div role="listbox" aria-label="Микрофон" className="flex flex-col gap-1.5">
        {entries.map((entry, i) => {
          const selected = entry.value === microphoneName;
          return (
            <button
              key={`${i}:${entry.label}`}
              type="button"
              role="option"
              aria-selected={selected}
              onClick={() => setMicrophoneName(entry.value)}
              className={cn(
                "flex w-full items-center gap-3 rounded-card border px-3 py-2.5 text-left text-sm transition-colors",
                selected
                  ? "border-accent bg-accent/10 text-fg"
                  : "border-white/8 text-fg-muted hover:bg-white/5",
              )}
            >
              <Icon name="mic" size={16} />
              <span className={cn("min-w-0 flex-1 truncate", wrapsWhenNarrow)} title={entry.title}>
                {entry.label}
              </span>
              {selected ? <Icon name="check" size={16} className="text-accent" /> : null}
            </button>
          );
        })}
      </div>
    </div>
  );
}
