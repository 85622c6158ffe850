import type { TalvoBridge, WindowLabel } from "@/shell/bridge";
import { resetEventsForTests } from "@/shell/event";

type Handler = (args: Record<string, unknown>) => unknown;

/** A stand-in for the shell's bridge object: records calls, answers from handlers, emits events. */
export class FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  handlers = new Map<string, Handler>();
  private sinks = new Set<(event: string, payload: unknown) => void>();
  private strict = false;

  constructor(readonly label: WindowLabel = "main") {}

  /** Answers `cmd` with the handler's value (a thrown value becomes the rejection). */
  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Rejects every command without a handler, except the event plug-in's, as the shell would. */
  refuseUnknown(): this {
    this.strict = true;
    return this;
  }

  emit(event: string, payload: unknown): void {
    for (const s of [...this.sinks]) s(event, payload);
  }

  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  install(): this {
    resetEventsForTests();
    const bridge: TalvoBridge = {
      label: this.label,
      invoke: async (cmd, args) => {
        // Arguments cross the bridge as JSON text.
        const plain = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
        this.calls.push({ cmd, args: plain });
        const h = this.handlers.get(cmd);
        if (h) return h(plain);
        if (this.strict && !cmd.startsWith("plugin:event|")) throw `unknown command: ${cmd}`;
        return null;
      },
      listen: (handler) => {
        this.sinks.add(handler);
        return () => this.sinks.delete(handler);
      },
    };
    window.__TALVO_BRIDGE__ = bridge;
    return this;
  }
}

export function removeBridge(): void {
  resetEventsForTests();
  delete window.__TALVO_BRIDGE__;
}

/** A promise with its resolve and reject functions. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
