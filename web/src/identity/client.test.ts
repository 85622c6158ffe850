import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, removeBridge } from "@/test/fake-bridge";
import {
  createMemoryStorage,
  createNorikClient,
  getFreshNorikAccessToken,
  normalizeApiBase,
  NorikHttpError,
  tokenStorage,
  type TokenStorage,
} from "./client";

const T0 = Date.parse("2026-03-01T10:00:00.000Z");

type Answer = { status?: number; body?: unknown } | Error;

/** A fetch that records each request and answers from a list (the last answer repeats). */
function fakeFetch(...answers: Answer[]) {
  const calls: { url: string; init: RequestInit; headers: Headers; body: unknown }[] = [];
  const fn = vi.fn(async (url: RequestInfo | URL, init: RequestInit = {}) => {
    const text = typeof init.body === "string" ? init.body : undefined;
    calls.push({
      url: String(url),
      init,
      headers: new Headers(init.headers),
      body: text === undefined ? undefined : JSON.parse(text),
    });
    const a = answers.length > 1 ? answers.shift()! : answers[0];
    if (a instanceof Error) throw a;
    const body = a.body === undefined ? "" : JSON.stringify(a.body);
    return new Response(body === "" ? null : body, { status: a.status ?? 200 });
  });
  return { fn: fn as unknown as typeof fetch, calls };
}

const renewed = { access_token: "a2", refresh_token: "r2", expires_at: "2026-03-01T11:00:00Z" };

/** A client over a seeded memory store with a manual clock; `sleep` advances it. */
function setup(
  entries: Record<string, string>,
  answers: Answer[] = [{ body: renewed }],
  onPoll?: (poll: number, storage: TokenStorage) => void | Promise<void>,
) {
  const clock = { t: T0 };
  const storage = createMemoryStorage(entries);
  const f = fakeFetch(...answers);
  let polls = 0;
  const client = createNorikClient({
    baseUrl: "https://id.example/api/",
    appId: "app-1",
    storage,
    fetch: f.fn,
    now: () => clock.t,
    sleep: async (ms) => {
      clock.t += ms;
      polls++;
      await onPoll?.(polls, storage);
    },
    randomId: () => "me",
  });
  return { client, storage, clock, calls: f.calls, polls: () => polls };
}

afterEach(() => {
  removeBridge();
  localStorage.clear();
  vi.useRealTimers();
});

describe("normalizeApiBase", () => {
  it.each([
    ["empty path", "https://id.example", "https://id.example/api"],
    ["trailing slashes and blanks", "  https://id.example///  ", "https://id.example/api"],
    ["path without /api", "https://id.example/norik/", "https://id.example/norik/api"],
    ["path ending in /api", "https://id.example/v2/api/", "https://id.example/v2/api"],
    ["query and fragment dropped", "https://id.example/x?a=1#f", "https://id.example/x/api"],
    ["loopback port kept", "http://127.0.0.1:8788", "http://127.0.0.1:8788/api"],
    ["empty stays empty", "  / ", ""],
  ])("%s", (_name, input, expected) => {
    expect(normalizeApiBase(input)).toBe(expected);
  });
});

describe("identity requests", () => {
  it.each([
    ["an error member", 400, { error: "invalid_grant" }, "invalid_grant"],
    ["no body", 503, undefined, "HTTP 503"],
    ["a JSON body without error", 401, { detail: "x" }, "HTTP 401"],
  ])("an error answer with %s gives its message", async (_name, status, body, message) => {
    const { client } = setup({}, [{ status, body }]);
    const err = (await client.request("/x").catch((e) => e)) as NorikHttpError;
    expect(err).toBeInstanceOf(NorikHttpError);
    expect(err.message).toBe(message);
    expect(err.status).toBe(status);
    expect(err.body).toEqual(body ?? null);
  });

  it("keeps a body that is not JSON as text", async () => {
    const f = fakeFetch();
    f.fn = vi.fn(async () => new Response("gateway down", { status: 502 })) as never;
    const client = createNorikClient({ baseUrl: "https://id.example/api", fetch: f.fn });
    const err = (await client.request("/x").catch((e) => e)) as NorikHttpError;
    expect(err.body).toBe("gateway down");
  });
});

describe("refresh", () => {
  it("posts the stored refresh token with cookies and stores the answer", async () => {
    const { client, storage, calls } = setup({ norik_access: "a1", norik_refresh: "r1" });
    await expect(client.refresh()).resolves.toMatchObject(renewed);
    expect(calls).toHaveLength(1);
    expect(calls[0].url).toBe("https://id.example/api/v1/auth/refresh");
    expect(calls[0].init.credentials).toBe("include");
    expect(calls[0].headers.get("content-type")).toBe("application/json");
    expect(calls[0].body).toEqual({ refresh_token: "r1" });
    expect(await storage.getItem("norik_access")).toBe("a2");
    expect(await storage.getItem("norik_refresh")).toBe("r2");
    expect(await storage.getItem("norik_expires_at")).toBe(renewed.expires_at);
    expect(await storage.getItem("norik_refresh_lock")).toBeNull();
  });

  it("posts an empty object without a stored refresh token", async () => {
    const { client, calls } = setup({});
    await client.refresh();
    expect(calls[0].body).toEqual({});
  });

  it("shares one renewal between callers of a window", async () => {
    const { client, calls } = setup({ norik_refresh: "r1" });
    const [a, b] = await Promise.all([client.refresh(), client.refresh()]);
    expect(calls).toHaveLength(1);
    expect(a).toBe(b);
    await client.refresh();
    expect(calls).toHaveLength(2);
  });

  it("rejects every caller on a refused renewal, keeps the tokens and frees the lock", async () => {
    const tokens = { norik_access: "a1", norik_refresh: "r1", norik_expires_at: "e1" };
    const { client, storage } = setup(tokens, [{ status: 401, body: { error: "revoked" } }]);
    const results = await Promise.allSettled([client.refresh(), client.refresh()]);
    expect(results.map((r) => r.status)).toEqual(["rejected", "rejected"]);
    expect((results[0] as PromiseRejectedResult).reason.message).toBe("revoked");
    for (const [k, v] of Object.entries(tokens)) expect(await storage.getItem(k)).toBe(v);
    expect(await storage.getItem("norik_refresh_lock")).toBeNull();
  });

  it.each([
    ["a failing write", { ...renewed }, "keychain set 'norik_refresh': denied"],
    ["an answer without expires_at", { access_token: "a2", refresh_token: "r2" }, "not a string"],
  ])("rolls the tokens back after %s", async (_name, answer, message) => {
    const { client, storage } = setup({ norik_access: "a1", norik_refresh: "r1" }, [
      { body: answer },
    ]);
    const set = storage.setItem.bind(storage);
    storage.setItem = (key, value) => {
      if (key === "norik_refresh" && value === "r2" && "expires_at" in answer)
        throw new Error("keychain set 'norik_refresh': denied");
      return set(key, value);
    };
    await expect(client.refresh()).rejects.toThrow(message);
    expect(await storage.getItem("norik_access")).toBe("a1");
    expect(await storage.getItem("norik_refresh")).toBe("r1");
    expect(await storage.getItem("norik_expires_at")).toBeNull();
  });
});

describe("the cross-window lock", () => {
  const ago = (ms: number) => `other:${T0 - ms}`;

  it.each([
    ["31 s old", ago(31000)],
    ["without a number after the colon", "other:soon"],
    ["empty", ""],
  ])("takes over a stale entry (%s) without waiting", async (_name, lock) => {
    const { client, calls, polls } = setup({ norik_access: "a1", norik_refresh_lock: lock });
    await client.refresh();
    expect(polls()).toBe(0);
    expect(calls).toHaveLength(1);
  });

  it.each([
    ["5 s old", ago(5000)],
    ["from the future", `other:${T0 + 60000}`],
  ])("returns the other window's new tokens (%s entry) without a request", async (_n, lock) => {
    const { client, calls, polls } = setup(
      { norik_access: "a1", norik_refresh_lock: lock },
      undefined,
      async (poll, storage) => {
        if (poll === 3) {
          await storage.setItem("norik_access", "theirs");
          await storage.setItem("norik_refresh", "their-refresh");
        }
      },
    );
    await expect(client.refresh()).resolves.toMatchObject({
      access_token: "theirs",
      refresh_token: "their-refresh",
      expires_at: "",
      token_type: "Bearer",
    });
    expect(polls()).toBe(3);
    expect(calls).toHaveLength(0);
  });

  it("renews itself at the next poll when the other window's renewal failed", async () => {
    const { client, calls, polls, storage } = setup(
      { norik_access: "a1", norik_refresh_lock: ago(5000) },
      undefined,
      async (poll, s) => {
        if (poll === 4) await s.removeItem("norik_refresh_lock");
      },
    );
    await client.refresh();
    expect(polls()).toBe(4);
    expect(calls).toHaveLength(1);
    expect(await storage.getItem("norik_access")).toBe("a2");
  });

  it("gives up after 200 polls and renews on its own", async () => {
    // An entry from far in the future stays fresh for the whole wait.
    const { client, calls, polls, storage } = setup({
      norik_access: "a1",
      norik_refresh_lock: `other:${T0 + 10 ** 9}`,
    });
    const set = storage.setItem.bind(storage);
    // Another window keeps overwriting the lock, so our read-back never matches.
    storage.setItem = (key, value) =>
      key === "norik_refresh_lock" ? set(key, `other:${T0 + 10 ** 9}`) : set(key, value);
    await client.refresh();
    expect(polls()).toBe(400);
    expect(calls).toHaveLength(1);
    // The entry is not ours, so it stays.
    expect(await storage.getItem("norik_refresh_lock")).toBe(`other:${T0 + 10 ** 9}`);
  });
});

describe("authorized requests", () => {
  it.each([
    ["within the margin", "2026-03-01T10:00:29.000Z", 2],
    ["already past", "2026-03-01T09:00:00.000Z", 2],
    ["beyond the margin", "2026-03-01T10:00:31.000Z", 1],
    ["not a date", "soon", 1],
    ["empty", "", 1],
  ])("renews before use when the expiry is %s", async (_name, expiresAt, requests) => {
    const { client, calls } = setup({ norik_access: "a1", norik_expires_at: expiresAt }, [
      { body: renewed },
    ]);
    await client.authorizedFetch("https://id.example/api/v1/events/batch", { method: "POST" });
    expect(calls).toHaveLength(requests);
    expect(calls.at(-1)!.headers.get("authorization")).toBe(
      requests === 2 ? "Bearer a2" : "Bearer a1",
    );
    expect(calls.at(-1)!.init.credentials).toBe("include");
  });

  it("renews once after a 401 and returns the second answer whatever it is", async () => {
    const { client, calls } = setup({ norik_access: "a1" }, [
      { status: 401 },
      { body: renewed },
      { status: 401, body: { error: "still no" } },
    ]);
    const res = await client.authorizedFetch("https://id.example/x");
    expect(res.status).toBe(401);
    expect(calls.map((c) => [c.url, c.headers.get("authorization")])).toEqual([
      ["https://id.example/x", "Bearer a1"],
      ["https://id.example/api/v1/auth/refresh", null],
      ["https://id.example/x", "Bearer a2"],
    ]);
  });

  it("lets a failed renewal after a 401 propagate", async () => {
    const { client } = setup({ norik_access: "a1" }, [{ status: 401 }, new TypeError("offline")]);
    await expect(client.authorizedFetch("https://id.example/x")).rejects.toThrow("offline");
  });
});

describe("logout and redirects", () => {
  it("removes the tokens even when the platform cannot be reached, and keeps the install id", async () => {
    const { client, storage, calls } = setup(
      { norik_access: "a", norik_refresh: "r", norik_expires_at: "e", norik_install_id: "i" },
      [new TypeError("Failed to fetch")],
    );
    await client.logout();
    expect(calls[0].url).toBe("https://id.example/api/v1/auth/logout");
    expect(calls[0].body).toEqual({ refresh_token: "r" });
    for (const k of ["norik_access", "norik_refresh", "norik_expires_at"])
      expect(await storage.getItem(k)).toBeNull();
    expect(await storage.getItem("norik_install_id")).toBe("i");
  });

  it("takes tokens from a fragment only when both are there", async () => {
    const { client, storage } = setup({});
    await expect(client.handleRedirect("talvo-app://localhost/#access_token=x")).resolves.toBe(
      null,
    );
    expect(await storage.getItem("norik_access")).toBeNull();
    const t = await client.handleRedirect(
      "talvo-app://localhost/?q=1#access_token=x&refresh_token=y&expires_at=2026-03-02T00%3A00%3A00Z",
    );
    expect(t).toMatchObject({ access_token: "x", refresh_token: "y" });
    expect(await storage.getItem("norik_expires_at")).toBe("2026-03-02T00:00:00Z");
  });
});

describe("the page's token storage and fresh token", () => {
  it("keeps the tokens in the keychain under talvo:norik: inside the shell", async () => {
    const keychain = new Map<string, string>([["talvo:norik:norik_access", "k1"]]);
    const bridge = new FakeBridge()
      .on("secret_get", ({ name }) => keychain.get(name as string) ?? null)
      .on("secret_set", ({ name, value }) => void keychain.set(name as string, value as string))
      .on("secret_delete", ({ name }) => void keychain.delete(name as string))
      .install();
    expect(await getFreshNorikAccessToken()).toBe("k1");
    await tokenStorage.setItem("norik_refresh", "k2");
    await tokenStorage.removeItem("norik_access");
    expect(bridge.calls.map((c) => [c.cmd, c.args.name])).toEqual([
      ["secret_get", "talvo:norik:norik_expires_at"],
      ["secret_get", "talvo:norik:norik_access"],
      ["secret_set", "talvo:norik:norik_refresh"],
      ["secret_delete", "talvo:norik:norik_access"],
    ]);
    expect(localStorage.length).toBe(0);
  });

  it("logs a failed renewal and still hands out the stored token", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(T0);
    localStorage.setItem("norik_access", "old");
    localStorage.setItem("norik_expires_at", new Date(T0 + 10000).toISOString());
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => new Response(null, { status: 500 })),
    );
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await getFreshNorikAccessToken()).toBe("old");
    expect(log).toHaveBeenCalledWith(
      "[norik] refresh failed (getFreshNorikAccessToken) — session may be at risk:",
      expect.any(NorikHttpError),
    );
    vi.unstubAllGlobals();
  });
});
