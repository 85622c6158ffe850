import { base64ToBytes, joinBytes } from "@/shell/bytes";
import type { BytesPart, HeldText, TalvoBridge, WindowLabel } from "@/shell/bridge";
import { ownCommands, refusalTexts, windowCommands, type CommandName } from "@/shell/command-names";
import { resetEventsForTests } from "@/shell/event";

type Handler = (args: Record<string, unknown>) => unknown;

const own: ReadonlySet<string> = new Set(ownCommands);

/**
 * The shell's refusal of a call that runs nothing, in its words: a name that is no command, or
 * a plug-in command the window's permission set does not grant. Undefined for a call it runs.
 */
export function shellRefusal(label: WindowLabel, cmd: string): string | undefined {
  const fill = (text: string, values: Record<string, string>) =>
    text.replace(/\{(\w+)\}/g, (whole, key: string) => values[key] ?? whole);
  const plugin = /^plugin:([^|]*)\|(.*)$/s.exec(cmd);
  if (!plugin) return own.has(cmd) ? undefined : fill(refusalTexts.notFound, { command: cmd });
  if ((windowCommands[label] as readonly string[]).includes(cmd)) return undefined;
  return fill(refusalTexts.notAllowed, { plugin: plugin[1], command: plugin[2], window: label });
}

/**
 * A stand-in for the shell's bridge object: records calls, answers from handlers, emits events.
 * Like the shell, it refuses a name that is no command and a plug-in command the window may not
 * call; any other command without a handler answers null unless `refuseUnknown` was asked for.
 */
export class FakeBridge {
  calls: {
    cmd: string;
    args: Record<string, unknown>;
    bytes?: Uint8Array;
    parts?: BytesPart[];
  }[] = [];
  handlers = new Map<string, Handler>();
  private sinks = new Set<(event: string, payload: unknown) => void>();
  private strict = false;
  private held = new WeakMap<object, Map<string, HeldText>>();
  private heldTexts = new WeakMap<HeldText, string>();
  /** How often a held text was read whole by the page. */
  heldReads = 0;

  constructor(readonly label: WindowLabel = "main") {}

  /** Answers `cmd` with the handler's value (a thrown value becomes the rejection). */
  on(cmd: CommandName, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Also rejects every command without a handler, except the event plug-in's. */
  refuseUnknown(): this {
    this.strict = true;
    return this;
  }

  /**
   * Holds member `key` of an answer as the shell holds a large text: the member becomes a
   * getter that reads the text when first read, and calls' bytes may name its handle.
   */
  hold<T extends object>(value: T, key: keyof T & string): T {
    const text = String(value[key]);
    const handle = Object.freeze({}) as HeldText;
    this.heldTexts.set(handle, text);
    this.held.set(value, new Map([[key, handle]]));
    let read: string | null = null;
    Object.defineProperty(value, key, {
      enumerable: true,
      configurable: true,
      get: () => {
        if (read === null) {
          this.heldReads += 1;
          read = text;
        }
        return read;
      },
    });
    return value;
  }

  private join(parts: BytesPart[]): Uint8Array {
    const all = parts.map((p) => {
      if (p instanceof Uint8Array) return p;
      const text = this.heldTexts.get(p.held);
      if (text === undefined) throw "a part of a call's bytes is neither bytes nor a held text";
      return p.as === "base64" ? base64ToBytes(text) : new TextEncoder().encode(text);
    });
    return joinBytes(all);
  }

  emit(event: string, payload: unknown): void {
    for (const s of [...this.sinks]) s(event, payload);
  }

  callsOf(cmd: CommandName) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  install(): this {
    resetEventsForTests();
    const call = async (cmd: string, args: object, bytes?: Uint8Array | BytesPart[]) => {
      // Arguments cross the bridge as JSON text, bytes as they are (held texts put in place).
      const plain = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
      if (bytes === undefined) this.calls.push({ cmd, args: plain });
      else if (bytes instanceof Uint8Array)
        this.calls.push({ cmd, args: plain, bytes: bytes.slice() });
      else this.calls.push({ cmd, args: plain, bytes: this.join(bytes), parts: [...bytes] });
      const refusal = shellRefusal(this.label, cmd);
      if (refusal !== undefined) throw refusal;
      const h = this.handlers.get(cmd);
      if (h) return h(plain);
      if (this.strict && !cmd.startsWith("plugin:event|")) throw `no answer set for ${cmd}`;
      return null;
    };
    const bridge: TalvoBridge = {
      label: this.label,
      invoke: (cmd, args) => call(cmd, args),
      invokeBytes: (cmd, args, bytes) => call(cmd, args, bytes),
      held: (value, key) => this.held.get(value)?.get(key) ?? null,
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
