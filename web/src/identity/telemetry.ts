// Opt-in usage telemetry: an in-memory queue of allowlisted events, posted in batches to the
// identity platform by the identity client. Server errors and network failures keep a batch
// for a later attempt; any other refusal drops it.
import { NorikHttpError, readAnswerBody } from "./client";

export interface TelemetryEvent {
  client_event_id: string;
  name: string;
  properties: Record<string, unknown>;
  occurred_at: string;
}

export interface TelemetryBatch {
  application_id: string;
  install_id: string;
  events: TelemetryEvent[];
}

export interface TelemetryDeps {
  enabled: boolean;
  allowlist: readonly string[];
  batchSize: number;
  flushIntervalMs: number;
  appId: string;
  /** The install identifier, read or created on first use. */
  installId: () => Promise<string>;
  newId: () => string;
  now: () => number;
  /** Sends one batch (authorised, with one renewal after a 401). */
  post: (batch: TelemetryBatch) => Promise<Response>;
}

export interface TelemetryQueue {
  track(name: string, properties?: Record<string, unknown>): Promise<boolean>;
  flush(): Promise<void>;
  setEnabled(enabled: boolean): void;
  readonly enabled: boolean;
  /** The events waiting to be sent, oldest first. */
  pending(): readonly TelemetryEvent[];
  /** True while a flush timer is armed. */
  timerArmed(): boolean;
}

export function createTelemetryQueue(deps: TelemetryDeps): TelemetryQueue {
  let enabled = deps.enabled;
  let queue: TelemetryEvent[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;

  function armTimer(): void {
    if (timer !== null) return;
    timer = setTimeout(() => {
      timer = null;
      flush().catch((e) => {
        console.warn("telemetry flush failed:", e);
        armTimer();
      });
    }, deps.flushIntervalMs);
  }

  function putBack(taken: TelemetryEvent[]): void {
    queue = [...taken, ...queue];
  }

  async function flush(): Promise<void> {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    const taken = queue;
    queue = [];
    if (taken.length === 0) return;
    let res: Response;
    try {
      const batch: TelemetryBatch = {
        application_id: deps.appId,
        install_id: await deps.installId(),
        events: taken,
      };
      res = await deps.post(batch);
    } catch (e) {
      // A renewal the platform refused outright will not succeed later: drop the batch.
      // Anything else (no network, a failing store, a server error) keeps it for next time.
      if (!(e instanceof NorikHttpError && e.status < 500)) putBack(taken);
      throw e;
    }
    if (res.status >= 500) {
      putBack(taken);
      throw new NorikHttpError(res.status, await readAnswerBody(res));
    }
  }

  async function track(name: string, properties?: Record<string, unknown>): Promise<boolean> {
    if (!enabled || !deps.allowlist.includes(name)) return false;
    queue.push({
      client_event_id: deps.newId(),
      name,
      properties: properties ?? {},
      occurred_at: new Date(deps.now()).toISOString(),
    });
    if (queue.length >= deps.batchSize) await flush();
    else armTimer();
    return true;
  }

  return {
    track,
    flush,
    setEnabled(v) {
      enabled = v;
    },
    get enabled() {
      return enabled;
    },
    pending: () => queue,
    timerArmed: () => timer !== null,
  };
}
