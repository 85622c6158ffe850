import { bridge } from "./bridge";
import type { CommandName } from "./command-names";

export type InvokeArgs = Record<string, unknown>;

/** Text of a failure as the native side reported it (a plain string), or the error's message. */
export function failureText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/**
 * Calls a native command. Resolves with its result; rejects with the plain failure text.
 * This is the only door to the native side; a name the native side does not know is a type
 * error.
 */
export async function invoke<T>(cmd: CommandName, args: InvokeArgs = {}): Promise<T> {
  try {
    return (await bridge().invoke(cmd, args)) as T;
  } catch (e) {
    throw failureText(e);
  }
}
