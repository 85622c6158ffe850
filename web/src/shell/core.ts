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

/** Larger request bodies than this go to the shell as bytes (`invokeWithBytes`). */
export const INLINE_BYTES_LIMIT = 32 * 1024;

/**
 * Calls a native command with bytes beside its arguments (a request body), which reach the
 * command as they are: neither Base64 nor JSON on the way.
 */
export async function invokeWithBytes<T>(
  cmd: CommandName,
  args: InvokeArgs,
  bytes: Uint8Array,
): Promise<T> {
  try {
    return (await bridge().invokeBytes(cmd, args, bytes)) as T;
  } catch (e) {
    throw failureText(e);
  }
}
