import { bridge, type BytesPart } from "./bridge";
import type { CommandName, OwnCommand, OwnCommandTypes, PluginCommand } from "./command-names";

export type InvokeArgs = Record<string, unknown>;

/** Text of a failure as the native side reported it (a plain string), or the error's message. */
export function failureText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

type OwnArgs<C extends OwnCommand> = OwnCommandTypes[C]["args"];

/**
 * Calls a native command. Resolves with its result; rejects with the plain failure text.
 * This is the only door to the native side; a name the native side does not know is a type
 * error, and so are an own command's wrong arguments or a wrong reading of its answer (their
 * types come from the native command table, command-names.ts).
 */
export async function invoke<C extends OwnCommand>(
  cmd: C,
  ...args: Record<string, never> extends OwnArgs<C> ? [OwnArgs<C>?] : [OwnArgs<C>]
): Promise<OwnCommandTypes[C]["result"]>;
export async function invoke<T>(cmd: PluginCommand, args?: InvokeArgs): Promise<T>;
export async function invoke(cmd: CommandName, args: object = {}): Promise<unknown> {
  try {
    return await bridge().invoke(cmd, args);
  } catch (e) {
    throw failureText(e);
  }
}

/** Larger request bodies than this go to the shell as bytes (`invokeWithBytes`). */
export const INLINE_BYTES_LIMIT = 32 * 1024;

/**
 * Calls a native command with bytes beside its arguments (a request body), which reach the
 * command as they are: neither Base64 nor JSON on the way. A held text among the parts is not
 * fetched: the shell puts it in place.
 */
export async function invokeWithBytes<T>(
  cmd: CommandName,
  args: InvokeArgs,
  bytes: Uint8Array | BytesPart[],
): Promise<T> {
  try {
    return (await bridge().invokeBytes(cmd, args, bytes)) as T;
  } catch (e) {
    throw failureText(e);
  }
}
