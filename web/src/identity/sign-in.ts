// Browser sign-in with the OAuth authorisation-code flow and PKCE: the native core opens the
// platform's page in the system browser and catches the redirect on the loopback address; the
// page exchanges the code for tokens and stores them in the token storage.
import { queryOptions } from "@tanstack/react-query";
import { failureText, invoke, isInShell, type LoopbackResult } from "@/shell";
import {
  identityApiBase,
  NORIK_ACCESS_KEY,
  NORIK_EXPIRES_AT_KEY,
  NORIK_REFRESH_KEY,
  norikClientId,
  tokenStorage,
} from "./client";

export const signInScope = "openid profile email";

export type LoginProvider = "google" | "telegram";
const shownProviders: readonly string[] = ["google", "telegram"];

export interface LoginOptions {
  client_id: string;
  client_name?: string;
  providers: { provider: LoginProvider; [key: string]: unknown }[];
  default_roles: unknown[];
}

/** Sent on the window after a sign-out elsewhere (the account card), so the gate closes at once. */
export const signedOutEvent = "talvo:signed-out";

export const loginOptionsQueryKey = ["norik", "login-options", norikClientId] as const;

/** The code exchange's answer (the fields this client reads). */
export interface TokenResponse {
  access_token?: string;
  refresh_token?: string;
  expires_at?: string;
  expires_in?: number;
  error?: string;
  error_description?: string;
  [key: string]: unknown;
}

/** Standard Base64 with "+" as "-", "/" as "_" and no padding. */
export function base64UrlEncode(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function pageCrypto(): Crypto {
  const c = globalThis.crypto;
  if (!c || typeof c.getRandomValues !== "function") throw new Error("WebCrypto is not available");
  return c;
}

function randomBase64Url(byteCount: number): string {
  return base64UrlEncode(pageCrypto().getRandomValues(new Uint8Array(byteCount)));
}

/** The S256 challenge of a verifier: SHA-256 of its UTF-8 bytes, base64url. */
export async function pkceChallenge(verifier: string): Promise<string> {
  const subtle = pageCrypto().subtle;
  if (!subtle || typeof subtle.digest !== "function")
    throw new Error("WebCrypto subtle API is not available");
  const digest = await subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return base64UrlEncode(new Uint8Array(digest));
}

/** The expiry to store: the answer's `expires_at`, else now + `expires_in` s, else none. */
export function computeExpiresAt(answer: TokenResponse, now = Date.now()): string | null {
  if (typeof answer.expires_at === "string" && answer.expires_at !== "") return answer.expires_at;
  if (typeof answer.expires_in === "number" && answer.expires_in > 0)
    return new Date(now + answer.expires_in * 1000).toISOString();
  return null;
}

/** Stores the exchange's tokens; a missing refresh token or expiry leaves the stored one. */
export async function storeTokenResponse(answer: TokenResponse, now = Date.now()): Promise<void> {
  await tokenStorage.setItem(NORIK_ACCESS_KEY, answer.access_token as string);
  if (typeof answer.refresh_token === "string" && answer.refresh_token !== "")
    await tokenStorage.setItem(NORIK_REFRESH_KEY, answer.refresh_token);
  const expiresAt = computeExpiresAt(answer, now);
  if (expiresAt !== null) await tokenStorage.setItem(NORIK_EXPIRES_AT_KEY, expiresAt);
}

async function readJsonObject(res: Response): Promise<Record<string, unknown>> {
  try {
    const v: unknown = await res.json();
    return v !== null && typeof v === "object" && !Array.isArray(v)
      ? (v as Record<string, unknown>)
      : {};
  } catch {
    return {};
  }
}

function answerError(body: Record<string, unknown>, fallback: string): Error {
  const text = body.error_description || body.error;
  return new Error(text ? String(text) : fallback);
}

/**
 * Signs in through the system browser and stores the tokens. Fails with the native side's
 * message, the state check's, the exchange's or the storage's; a cancel ends with "cancelled".
 */
export async function signInWithBrowser(providerHint?: LoginProvider): Promise<TokenResponse> {
  if (!isInShell())
    throw new Error(
      "Browser sign-in with Norik is available only in the Talvo desktop application",
    );
  const verifier = randomBase64Url(64);
  const codeChallenge = await pkceChallenge(verifier);
  const state = randomBase64Url(32);

  const request: Record<string, unknown> = {
    baseUrl: identityApiBase,
    clientId: norikClientId,
    codeChallenge,
    state,
    scope: signInScope,
  };
  if (providerHint) request.providerHint = providerHint;
  let callback: LoopbackResult;
  try {
    callback = await invoke("norik_loopback_authorize", { request });
  } catch (e) {
    throw new Error(failureText(e), { cause: e });
  }
  if (callback.state !== state) throw new Error("Norik OAuth state mismatch");

  const form = new URLSearchParams();
  form.append("grant_type", "authorization_code");
  form.append("client_id", norikClientId);
  form.append("redirect_uri", callback.redirectUri);
  form.append("code", callback.code);
  form.append("code_verifier", verifier);
  const res = await fetch(`${identityApiBase}/oauth/token`, {
    method: "POST",
    headers: {
      Accept: "application/json",
      "Content-Type": "application/x-www-form-urlencoded",
    },
    body: form.toString(),
  });
  const answer = (await readJsonObject(res)) as TokenResponse;
  if (!res.ok) throw answerError(answer, `Norik token exchange: ${res.status}`);
  if (typeof answer.access_token !== "string" || answer.access_token === "")
    throw new Error("Norik token exchange returned no access token");
  try {
    await storeTokenResponse(answer);
  } catch (e) {
    throw e instanceof Error ? e : new Error(failureText(e), { cause: e });
  }
  return answer;
}

/** Ends a running browser sign-in (the wait then fails with "cancelled"). */
export async function cancelLoopbackSignIn(): Promise<void> {
  if (isInShell()) await invoke("norik_cancel_loopback");
}

/** The sign-in options of this application, providers limited to the ones the gate shows. */
export async function fetchLoginOptions(): Promise<LoginOptions> {
  const res = await fetch(
    `${identityApiBase}/v1/applications/${encodeURIComponent(norikClientId)}/login-options`,
    { headers: { Accept: "application/json" } },
  );
  const body = await readJsonObject(res);
  if (!res.ok) throw answerError(body, `Norik login options: ${res.status}`);
  const providers = Array.isArray(body.providers) ? body.providers : [];
  return {
    client_id: typeof body.client_id === "string" ? body.client_id : norikClientId,
    client_name: typeof body.client_name === "string" ? body.client_name : undefined,
    providers: providers.filter(
      (p): p is LoginOptions["providers"][number] =>
        p !== null && typeof p === "object" && shownProviders.includes(p.provider),
    ),
    default_roles: Array.isArray(body.default_roles) ? body.default_roles : [],
  };
}

/** The sign-in view's providers, kept for a minute. */
export const loginOptionsQuery = () =>
  queryOptions({
    queryKey: loginOptionsQueryKey,
    queryFn: fetchLoginOptions,
    retry: false,
    staleTime: 60000,
  });
