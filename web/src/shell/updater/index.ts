import { Channel } from "../channel";
import { invoke } from "../core";

// The updater's check and download-and-install; loaded lazily (see lazy.ts).

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  installable?: boolean;
}

export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date: string | null;
  readonly body: string | null;
  /** False when this copy cannot install updates (it does not run from an installed folder). */
  readonly installable: boolean;

  constructor(m: UpdateMetadata) {
    this.rid = m.rid;
    this.currentVersion = m.currentVersion;
    this.version = m.version;
    this.date = m.date ?? null;
    this.body = m.body ?? null;
    this.installable = m.installable !== false;
  }

  /** Downloads, verifies and installs the update, reporting progress through `onEvent`. */
  async downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const channel = new Channel<DownloadEvent>(onEvent);
    try {
      await channel.ready();
      await invoke("plugin:updater|download_and_install", { rid: this.rid, onEvent: channel });
    } finally {
      await channel.close();
    }
  }
}

function isUpdateMetadata(v: unknown): v is UpdateMetadata {
  if (typeof v !== "object" || v === null) return false;
  const m = v as Record<string, unknown>;
  return (
    typeof m.rid === "number" &&
    typeof m.currentVersion === "string" &&
    typeof m.version === "string"
  );
}

/** Asks the update endpoint; null when no newer version is offered. */
export async function check(): Promise<Update | null> {
  const answer = await invoke<unknown>("plugin:updater|check");
  if (answer === null || answer === undefined) return null;
  if (!isUpdateMetadata(answer)) throw "malformed update answer";
  return new Update(answer);
}
