// Addresses and authorisation: where a request goes, the Authorization header it carries, and
// the one repeat after a 401 from the product API server.
import { deployment } from "@/config/deployment";
import { authorizedFetch } from "@/identity/authorized-fetch";
import { getFreshNorikAccessToken, logRefreshFailure, norikClient } from "@/identity/client";
import { fetch as shellFetch } from "@/shell";
import { useAppStore } from "@/store/app-store";
import type { ApiMode } from "./types";

/** The product API server's base URL, trimmed and without trailing "/". */
export const productApiBase = deployment.product_api_base.trim().replace(/\/+$/, "");
export const isCloudConfigured = productApiBase !== "";

export const backendDownMessage = "backend down: missing backend port";
export const signInRequiredMessage = "Norik sign-in required for remote backend";

/** The URL of a request; the local port is read from the store at each call. */
export function apiUrl(path: string, mode: ApiMode = "cloud"): string {
  if (mode === "cloud" && isCloudConfigured) return productApiBase + path;
  const port = useAppStore.getState().backendPort;
  if (!(port > 0)) throw new Error(backendDownMessage);
  return `http://127.0.0.1:${port}${path}`;
}

// A token read started ahead of a dictation's request (the pipeline starts one when its tail
// begins, so that the keychain's answer is at hand when the recording is). The next cloud
// dictation takes it for its first request, once, while it is this recent.
export const primedTokenMaxAgeMs = 2000;
let primedToken: { at: number; token: Promise<string | null> } | null = null;

/** Starts reading the access token for the next dictation (nothing in local mode). */
export function primeDictationToken(): void {
  if (!isCloudConfigured || useAppStore.getState().sttMode === "local") return;
  const token = getFreshNorikAccessToken();
  token.catch(() => {}); // a failure reaches the request that takes the read
  primedToken = { at: performance.now(), token };
}

export function takePrimedToken(): Promise<string | null> | undefined {
  const primed = primedToken;
  primedToken = null;
  return primed && performance.now() - primed.at <= primedTokenMaxAgeMs ? primed.token : undefined;
}

function accessHeaders(access: string | null, required: boolean): Record<string, string> {
  if (access) return { Authorization: `Bearer ${access}` };
  if (required) throw new Error(signInRequiredMessage);
  return {};
}

/** The Authorization header of a request: the access token (cloud) or the backend's bearer. */
export async function authHeaders(
  mode: ApiMode = "cloud",
  required = false,
): Promise<Record<string, string>> {
  if (mode === "cloud" && isCloudConfigured)
    return accessHeaders(await getFreshNorikAccessToken(), required);
  const bearer = useAppStore.getState().bearerToken;
  return bearer ? { Authorization: `Bearer ${bearer}` } : {};
}

/** Builds one request (method, headers, body) around its Authorization header, afresh each time. */
export type RequestBuilder = (auth: Record<string, string>) => Promise<RequestInit> | RequestInit;

/**
 * One request with the repeat after a 401 from the product API server: the tokens are
 * refreshed once (a failing refresh is only logged) and the request is built and sent again
 * with the token then stored. `token` is a read of the access token already under way for the
 * first sending. Returns the last response whatever its status.
 */
export async function postWithAuthRetry(
  path: string,
  build: RequestBuilder,
  mode: ApiMode = "cloud",
  token?: Promise<string | null>,
): Promise<Response> {
  const url = apiUrl(path, mode);
  if (mode !== "cloud" || !isCloudConfigured)
    return shellFetch(url, await build(await authHeaders(mode)));
  return authorizedFetch(url, {
    send: shellFetch,
    build: (access) => build(accessHeaders(access, true)),
    token: getFreshNorikAccessToken,
    firstToken: token ?? getFreshNorikAccessToken(),
    refresh: () => norikClient.refresh(),
    onRefreshFailure: (e) => logRefreshFailure("postWithAuthRetry", e),
  });
}
