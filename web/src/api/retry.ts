// The retry policy of a dictation.
import { classifyError, errorText } from "./errors";
import { api } from "./http";
import type { DictationRequest, DictationResult } from "./types";

/** The waits before the second and the third attempt of a dictation. */
export const retryDelaysMs = [400, 900] as const;

/** No network, or a 502, 503 or 504 of the server. */
export function isRetryableError(e: unknown): boolean {
  const message = errorText(e);
  const { kind } = classifyError(message);
  return kind === "no_network" || (kind === "server_error" && /\b50[234]\b/.test(message));
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** At most three attempts of `api.dictate`; each attempt chooses cloud or local anew. */
export async function dictateWithRetry(req: DictationRequest): Promise<DictationResult> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await api.dictate(req);
    } catch (e) {
      if (attempt >= retryDelaysMs.length || !isRetryableError(e)) throw e;
      await wait(retryDelaysMs[attempt]);
    }
  }
}
