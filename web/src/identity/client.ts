// The client of the identity platform (Norik): token storage, renewal shared within a window
// and coordinated across windows, sign-out, authorised requests and the telemetry queue.
// It talks to the platform with the page's own fetch and sends cookies with its requests.
import { deployment } from "@/config/deployment";
import { invoke, isInShell } from "@/shell";
import { authorizedFetch as authorizedRequest } from "./authorized-fetch";
import { createTelemetryQueue, type TelemetryQueue } from "./telemetry";

// ---------------------------------------------------------------------------------------------
// Identity API base

/** The identity API base: the base URL with its path ending in "/api", no query or fragment. */
export function normalizeApiBase(base: string): string {
  const trimmed = base.trim().replace(/\/+$/, "");
  if (trimmed === "") return "";
  const url = new URL(trimmed);
  const path = url.pathname.replace(/\/+$/, "");
  url.pathname = path.endsWith("/api") ? path : `${path}/api`;
  url.search = "";
  url.hash = "";
  return url.toString().replace(/\/+$/, "");
}

// ---------------------------------------------------------------------------------------------
// Token storage

/** A string key-value store; every operation may complete later and may fail. */
export interface TokenStorage {
  getItem(key: string): Promise<string | null> | string | null;
  setItem(key: string, value: string): Promise<void> | void;
  removeItem(key: string): Promise<void> | void;
}

export const NORIK_ACCESS_KEY = "norik_access";
export const NORIK_REFRESH_KEY = "norik_refresh";
export const NORIK_EXPIRES_AT_KEY = "norik_expires_at";
export const NORIK_INSTALL_ID_KEY = "norik_install_id";
export const NORIK_REFRESH_LOCK_KEY = "norik_refresh_lock";

/** Prefix of the keychain accounts that hold the identity client's entries inside the shell. */
export const keychainPrefix = "talvo:norik:";

type CommandCaller = typeof invoke;

/** The native keychain commands; every key is stored under `prefix` + key. */
export function createKeychainStorage(call: CommandCaller, prefix = "norik:"): TokenStorage {
  return {
    async getItem(key) {
      const value = await call("secret_get", { name: prefix + key });
      return typeof value === "string" ? value : null;
    },
    async setItem(key, value) {
      await call("secret_set", { name: prefix + key, value });
    },
    async removeItem(key) {
      await call("secret_delete", { name: prefix + key });
    },
  };
}

function checkString(key: string, value: unknown): asserts value is string {
  // The keychain refuses anything but text; the page's stores do the same, so a token answer
  // without one of its fields fails (and is rolled back) everywhere alike.
  if (typeof value !== "string") throw new Error(`value of ${key} is not a string`);
}

/** An in-memory store, optionally seeded. */
export function createMemoryStorage(initial: Record<string, string> = {}): TokenStorage {
  const map = new Map(Object.entries(initial));
  return {
    getItem: (key) => map.get(key) ?? null,
    setItem(key, value) {
      checkString(key, value);
      map.set(key, value);
    },
    removeItem(key) {
      map.delete(key);
    },
  };
}

/** The page's local storage under the bare key; in memory when the page has none. */
export function createLocalStorageAdapter(): TokenStorage {
  let ls: Storage | null;
  try {
    ls = typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    ls = null;
  }
  if (!ls) return createMemoryStorage();
  const storage = ls;
  return {
    getItem: (key) => storage.getItem(key),
    setItem(key, value) {
      checkString(key, value);
      storage.setItem(key, value);
    },
    removeItem: (key) => storage.removeItem(key),
  };
}

const keychainStorage = createKeychainStorage(invoke, keychainPrefix);
let pageStorage: TokenStorage | null = null;

function currentTokenStorage(): TokenStorage {
  if (isInShell()) return keychainStorage;
  pageStorage ??= createLocalStorageAdapter();
  return pageStorage;
}

/**
 * The storage of `norikClient`: the keychain inside the desktop shell, the page's local storage
 * outside it. The choice is made at each call, so the page never mixes the two.
 */
export const tokenStorage: TokenStorage = {
  getItem: (key) => currentTokenStorage().getItem(key),
  setItem: (key, value) => currentTokenStorage().setItem(key, value),
  removeItem: (key) => currentTokenStorage().removeItem(key),
};

// ---------------------------------------------------------------------------------------------
// Errors, identifiers, tokens

/** A failed identity request: the HTTP status and the answer (JSON, else its text, else null). */
export class NorikHttpError extends Error {
  readonly status: number;
  readonly body: unknown;
  constructor(status: number, body: unknown) {
    const member =
      body !== null && typeof body === "object" && "error" in body
        ? (body as { error: unknown }).error
        : undefined;
    super(member !== undefined ? String(member) : `HTTP ${status}`);
    this.name = "NorikHttpError";
    this.status = status;
    this.body = body;
  }
}

/** A random identifier: the page's random UUID, else time and a random fraction in base 36. */
export function newRandomId(): string {
  const c = typeof globalThis !== "undefined" ? globalThis.crypto : undefined;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `${Date.now().toString(36)}_${Math.random().toString(36).slice(2)}`;
}

export interface TokenSet {
  access_token: string;
  refresh_token: string;
  token_type: "Bearer";
  expires_in: number;
  expires_at: string;
  refresh_expires_at: string;
  user: Record<string, unknown> | null;
  session: Record<string, unknown> | null;
}

function tokenSet(access: string, refresh: string, expiresAt: string): TokenSet {
  return {
    access_token: access,
    refresh_token: refresh,
    token_type: "Bearer",
    expires_in: 0,
    expires_at: expiresAt,
    refresh_expires_at: "",
    user: null,
    session: null,
  };
}

/** Renewal margin before the stored expiry. */
export const renewalMarginMs = 30000;
/** Age after which a cross-window lock entry is stale. */
export const lockStaleMs = 30000;
export const lockPollIntervalMs = 10;
export const lockMaxPolls = 200;

/** True when a stored expiry parses to a time within the renewal margin of `now`. */
function renewalDue(expiresAt: string | null, now: number): boolean {
  if (!expiresAt) return false;
  const expiry = Date.parse(expiresAt);
  return Number.isFinite(expiry) && now >= expiry - renewalMarginMs;
}

/** A lock entry is fresh when its time (after the last ":") is less than 30 s old, or ahead. */
export function isLockFresh(entry: string | null, now: number): boolean {
  if (!entry) return false;
  const taken = Number(entry.slice(entry.lastIndexOf(":") + 1));
  return Number.isFinite(taken) && now - taken < lockStaleMs;
}

/** Writes the three token keys in order; on a failing write puts all three back and rethrows. */
export async function storeTokenSet(
  storage: TokenStorage,
  tokens: { access_token: unknown; refresh_token: unknown; expires_at: unknown },
): Promise<void> {
  const keys = [NORIK_ACCESS_KEY, NORIK_REFRESH_KEY, NORIK_EXPIRES_AT_KEY];
  const previous: (string | null)[] = [];
  for (const key of keys) previous.push(await storage.getItem(key));
  const values = [tokens.access_token, tokens.refresh_token, tokens.expires_at];
  try {
    for (let i = 0; i < keys.length; i++) await storage.setItem(keys[i], values[i] as string);
  } catch (e) {
    for (let i = 0; i < keys.length; i++) {
      try {
        const before = previous[i];
        if (before === null) await storage.removeItem(keys[i]);
        else await storage.setItem(keys[i], before);
      } catch {
        // Putting back is best effort; the first failure is what the caller hears about.
      }
    }
    throw e;
  }
}

// ---------------------------------------------------------------------------------------------
// The client

export interface NorikClientOptions {
  baseUrl?: string;
  appId?: string;
  storage?: TokenStorage;
  fetch?: typeof fetch;
  telemetryEnabled?: boolean;
  telemetryAllowlist?: readonly string[];
  telemetryBatchSize?: number;
  telemetryFlushIntervalMs?: number;
  installId?: string;
  /** Clock and waits, injectable for tests. */
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
  randomId?: () => string;
}

export interface IdentityRequestOptions {
  method?: string;
  headers?: HeadersInit;
  json?: unknown;
  body?: BodyInit;
  credentials?: RequestCredentials;
}

export interface NorikClient {
  readonly baseUrl: string;
  readonly appId: string;
  readonly storage: TokenStorage;
  readonly instanceId: string;
  request<T = unknown>(path: string, options?: IdentityRequestOptions): Promise<T>;
  refresh(): Promise<TokenSet>;
  logout(): Promise<void>;
  handleRedirect(url?: string): Promise<TokenSet | null>;
  authorizedFetch(url: string, init?: RequestInit): Promise<Response>;
  track(name: string, properties?: Record<string, unknown>): Promise<boolean>;
  flushTelemetry(): Promise<void>;
  setTelemetryEnabled(enabled: boolean): void;
  /** The telemetry queue's state, for tests and diagnostics. */
  readonly telemetry: TelemetryQueue;
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** An answer's body: null when empty, parsed JSON, else the text. */
export async function readAnswerBody(res: Response): Promise<unknown> {
  const text = await res.text().catch(() => "");
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export function createNorikClient(options: NorikClientOptions = {}): NorikClient {
  const storage = options.storage ?? createMemoryStorage();
  const fetchFn: typeof fetch = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  const baseUrl = (options.baseUrl ?? "").replace(/\/$/, "");
  const appId = options.appId ?? "";
  const now = options.now ?? (() => Date.now());
  const sleep = options.sleep ?? defaultSleep;
  const randomId = options.randomId ?? newRandomId;
  const instanceId = randomId();
  let inFlight: Promise<TokenSet> | null = null;

  async function request<T>(path: string, opts: IdentityRequestOptions = {}): Promise<T> {
    const headers = new Headers(opts.headers);
    let body = opts.body;
    if (opts.json !== undefined) {
      headers.set("content-type", "application/json");
      body = JSON.stringify(opts.json);
    }
    const res = await fetchFn(baseUrl + path, {
      method: opts.method ?? "GET",
      headers,
      body,
      credentials: opts.credentials ?? "include",
    });
    const parsed = await readAnswerBody(res);
    if (res.status < 200 || res.status > 299) throw new NorikHttpError(res.status, parsed);
    return parsed as T;
  }

  async function readLock(): Promise<string | null> {
    try {
      return await storage.getItem(NORIK_REFRESH_LOCK_KEY);
    } catch {
      return null;
    }
  }

  /** Polls for the tokens another window is renewing; null when it stops or gives up. */
  async function waitForOtherWindow(previous: string | null): Promise<TokenSet | null> {
    for (let i = 0; i < lockMaxPolls; i++) {
      await sleep(lockPollIntervalMs);
      const access = await storage.getItem(NORIK_ACCESS_KEY);
      if (access && access !== previous) {
        const refresh = (await storage.getItem(NORIK_REFRESH_KEY)) ?? "";
        const expiresAt = (await storage.getItem(NORIK_EXPIRES_AT_KEY)) ?? "";
        return tokenSet(access, refresh, expiresAt);
      }
      if (!isLockFresh(await readLock(), now())) return null;
    }
    return null;
  }

  async function renew(): Promise<TokenSet> {
    const previous = await storage.getItem(NORIK_ACCESS_KEY);
    if (isLockFresh(await readLock(), now())) {
      const theirs = await waitForOtherWindow(previous);
      if (theirs) return theirs;
    }
    const mine = `${instanceId}:${now()}`;
    await storage.setItem(NORIK_REFRESH_LOCK_KEY, mine);
    try {
      if ((await readLock()) !== mine) {
        const theirs = await waitForOtherWindow(previous);
        if (theirs) return theirs;
      }
      const refreshToken = await storage.getItem(NORIK_REFRESH_KEY);
      const answer = await request<Record<string, unknown>>("/v1/auth/refresh", {
        method: "POST",
        json: refreshToken ? { refresh_token: refreshToken } : {},
      });
      await storeTokenSet(storage, {
        access_token: answer?.access_token,
        refresh_token: answer?.refresh_token,
        expires_at: answer?.expires_at,
      });
      return answer as unknown as TokenSet;
    } finally {
      if ((await readLock()) === mine) {
        try {
          await storage.removeItem(NORIK_REFRESH_LOCK_KEY);
        } catch {
          // A lock left behind goes stale after 30 s.
        }
      }
    }
  }

  function refresh(): Promise<TokenSet> {
    if (inFlight) return inFlight;
    const p = renew().finally(() => {
      if (inFlight === p) inFlight = null;
    });
    inFlight = p;
    return p;
  }

  async function renewBeforeUse(): Promise<void> {
    if (renewalDue(await storage.getItem(NORIK_EXPIRES_AT_KEY), now())) await refresh();
  }

  const storedToken = async () => (await storage.getItem(NORIK_ACCESS_KEY)) ?? null;

  function authorizedFetch(url: string, init: RequestInit = {}): Promise<Response> {
    return authorizedRequest(url, {
      send: fetchFn,
      build(token) {
        const headers = new Headers(init.headers);
        if (token) headers.set("authorization", `Bearer ${token}`);
        return { ...init, headers, credentials: init.credentials ?? "include" };
      },
      token: storedToken,
      firstToken: renewBeforeUse().then(storedToken),
      refresh,
    });
  }

  async function logout(): Promise<void> {
    const refreshToken = await storage.getItem(NORIK_REFRESH_KEY);
    try {
      await request("/v1/auth/logout", {
        method: "POST",
        json: refreshToken ? { refresh_token: refreshToken } : {},
      });
    } catch {
      // Signing out locally does not depend on the platform being reachable.
    }
    await storage.removeItem(NORIK_ACCESS_KEY);
    await storage.removeItem(NORIK_REFRESH_KEY);
    await storage.removeItem(NORIK_EXPIRES_AT_KEY);
  }

  async function handleRedirect(url?: string): Promise<TokenSet | null> {
    const href = url ?? (typeof window !== "undefined" ? window.location.href : "");
    let fragment: string;
    try {
      fragment = new URL(href, "http://localhost").hash.replace(/^#/, "");
    } catch {
      return null;
    }
    const params = new URLSearchParams(fragment);
    const access = params.get("access_token");
    const refreshToken = params.get("refresh_token");
    if (!access || !refreshToken) return null;
    const tokens = tokenSet(access, refreshToken, params.get("expires_at") ?? "");
    await storeTokenSet(storage, tokens);
    return tokens;
  }

  let cachedInstallId: string | null = options.installId ?? null;
  async function installId(): Promise<string> {
    if (cachedInstallId) return cachedInstallId;
    let id = await storage.getItem(NORIK_INSTALL_ID_KEY);
    if (!id) {
      id = `install_${randomId()}`;
      await storage.setItem(NORIK_INSTALL_ID_KEY, id);
    }
    cachedInstallId = id;
    return id;
  }

  const telemetry = createTelemetryQueue({
    enabled: options.telemetryEnabled ?? false,
    allowlist: options.telemetryAllowlist ?? [],
    batchSize: options.telemetryBatchSize ?? 10,
    flushIntervalMs: options.telemetryFlushIntervalMs ?? 5000,
    appId,
    installId,
    newId: randomId,
    now,
    post: (batch) =>
      authorizedFetch(`${baseUrl}/v1/events/batch`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(batch),
      }),
  });

  return {
    baseUrl,
    appId,
    storage,
    instanceId,
    request,
    refresh,
    logout,
    handleRedirect,
    authorizedFetch,
    track: (name, properties) => telemetry.track(name, properties),
    flushTelemetry: () => telemetry.flush(),
    setTelemetryEnabled: (enabled) => telemetry.setEnabled(enabled),
    telemetry,
  };
}

// ---------------------------------------------------------------------------------------------
// The page's client

/** The identity API base of this build. */
export const identityApiBase = normalizeApiBase(deployment.identity_base_url);
/** This application's OAuth client id at the identity platform. */
export const norikClientId = deployment.client_id;

export const telemetryAllowlist = ["dictation.completed", "command.completed", "error.count"];

export const norikClient = createNorikClient({
  baseUrl: identityApiBase,
  appId: norikClientId,
  storage: tokenStorage,
  telemetryEnabled: false,
  telemetryAllowlist,
  telemetryBatchSize: 20,
  telemetryFlushIntervalMs: 15000,
});

/** The stored access token, or null. */
export async function getAccessToken(): Promise<string | null> {
  return (await tokenStorage.getItem(NORIK_ACCESS_KEY)) ?? null;
}

/** Logs a failed renewal as an error. */
export function logRefreshFailure(label: string, error: unknown): void {
  console.error(`[norik] refresh failed (${label}) — session may be at risk:`, error);
}

/**
 * The access token for a request, renewed first when it expires within the margin. Never fails
 * on a renewal error: it logs it and returns whatever token is stored.
 */
export async function getFreshNorikAccessToken(): Promise<string | null> {
  // Both keys are read at once (each is a call into the core); the token is read again only
  // after a renewal.
  const [expiresAt, token] = await Promise.all([
    tokenStorage.getItem(NORIK_EXPIRES_AT_KEY),
    getAccessToken(),
  ]);
  if (!renewalDue(expiresAt, Date.now())) return token;
  try {
    await norikClient.refresh();
  } catch (e) {
    logRefreshFailure("getFreshNorikAccessToken", e);
  }
  return getAccessToken();
}
