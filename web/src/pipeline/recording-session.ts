// The recorder's side of one press, shared by the dictation and Command Mode pipelines: the
// start (a recorder left running is stopped once and started again), the tail, the stop, the
// quiet stop of a cancel or pre-empt, the reading of a stale stop, and the one pre-empt slot
// through which a Command Mode press ends a dictation.
import { failureText, invoke, type RecordingResult } from "@/shell";

/** How long the recorder keeps capturing after a dictation's release. */
export const tailCaptureMs = 600;

/** Starts the recorder; a recorder left running is stopped once and started again. */
export async function startRecording(): Promise<void> {
  try {
    await invoke("start_recording");
  } catch (e) {
    if (!/already recording/i.test(failureText(e))) throw e;
    try {
      await invoke("stop_recording");
    } catch {
      // The stale recording is discarded either way.
    }
    await invoke("start_recording");
  }
}

/** Resolves once `p` has settled, either way. */
export const settled = (p: Promise<unknown>): Promise<void> =>
  p.then(
    () => undefined,
    () => undefined,
  );

/** One press's recording: its start, whether that start is still in flight, and its stops. */
export interface RecordingSession {
  /** The start, settled either way, while it has not answered; null once it has. */
  pendingStart: Promise<void> | null;
  /** Starts the recorder; rejects with the start's failure. */
  start(): Promise<void>;
  /** Waits for a start still in flight, either way. */
  settleStart(): Promise<void>;
  /** Keeps capturing for the tail after a release. */
  tail(): Promise<void>;
  /** Stops the recorder and takes the recording. */
  stop(): Promise<RecordingResult>;
  /** Stops the recorder of a cancelled or pre-empted press, after its start; a failure is ignored. */
  discard(): Promise<void>;
}

export function createRecordingSession(): RecordingSession {
  const session: RecordingSession = {
    pendingStart: null,
    async start() {
      const recording = startRecording();
      session.pendingStart = settled(recording);
      try {
        await recording;
      } finally {
        session.pendingStart = null;
      }
    },
    async settleStart() {
      if (session.pendingStart) await session.pendingStart;
      session.pendingStart = null;
    },
    tail: () => new Promise((r) => setTimeout(r, tailCaptureMs)),
    stop: () => invoke("stop_recording"),
    async discard() {
      await session.settleStart();
      await invoke("stop_recording").catch(() => {});
    },
  };
  return session;
}

/** A stop that found no recording running. */
export function isStaleStop(e: unknown): boolean {
  return /not recording/i.test(failureText(e));
}

type PreemptHandler = () => void | Promise<void>;
let preempt: PreemptHandler | null = null;

/** Puts the handler into the pre-empt slot; the remover empties it only while it holds it. */
export function registerPreempt(handler: PreemptHandler): () => void {
  preempt = handler;
  return () => {
    if (preempt === handler) preempt = null;
  };
}

/** Runs the handler in the pre-empt slot, if any, and waits for it. */
export async function runPreempt(): Promise<void> {
  if (preempt) await preempt();
}
