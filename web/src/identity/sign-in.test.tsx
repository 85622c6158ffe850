import { QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createQueryClient } from "@/app/query-client";
import { deferred, FakeBridge, removeBridge } from "@/test/fake-bridge";
import { defaultAppState, useAppStore } from "@/store/app-store";
import { identityApiBase, norikClientId } from "./client";
import {
  base64UrlEncode,
  computeExpiresAt,
  fetchLoginOptions,
  pkceChallenge,
  signedOutEvent,
  signInWithBrowser,
} from "./sign-in";
import { SignInGate, waitingText } from "./sign-in-gate";

const NOW = Date.parse("2026-03-01T10:00:00.000Z");
const P = "talvo:norik:";

let keychain: Map<string, string>;
let bridge: FakeBridge;
let routes: Record<string, (init: RequestInit) => Response | Promise<Response>>;
let requests: { path: string; init: RequestInit }[];

/** The page's fetch, answered by path under the identity API base. */
function stubFetch() {
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const path = url.replace(identityApiBase, "");
      requests.push({ path, init });
      const route = routes[path.replace(/\?.*/, "")];
      return route ? route(init) : new Response("not found", { status: 404 });
    }),
  );
}

const loginOptionsPath = `/v1/applications/${encodeURIComponent(norikClientId)}/login-options`;

/** Answers the loopback sign-in with a code and the state it was given. */
function loopbackAnswers(over: Partial<{ state: string }> = {}) {
  bridge.on("norik_loopback_authorize", ({ request }) => ({
    code: "code-1",
    state: over.state ?? (request as { state: string }).state,
    redirectUri: "http://127.0.0.1:40000/oauth/callback",
  }));
}

beforeEach(() => {
  keychain = new Map();
  requests = [];
  routes = {
    [loginOptionsPath]: () =>
      Response.json({
        providers: [{ provider: "telegram" }, { provider: "github" }, { provider: "google" }],
      }),
    "/oauth/token": () =>
      Response.json({ access_token: "acc", refresh_token: "ref", expires_in: 3600 }),
    "/v1/auth/logout": () => new Response(null, { status: 204 }),
  };
  bridge = new FakeBridge()
    .on("secret_get", ({ name }) => keychain.get(name as string) ?? null)
    .on("secret_set", ({ name, value }) => void keychain.set(name as string, value as string))
    .on("secret_delete", ({ name }) => void keychain.delete(name as string))
    .install();
  loopbackAnswers();
  stubFetch();
  useAppStore.setState({ ...defaultAppState });
});

afterEach(() => {
  removeBridge();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("PKCE", () => {
  it("matches the RFC 7636 appendix B pair", async () => {
    const bytes = new Uint8Array([
      116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186, 22, 212, 37, 77,
      105, 214, 191, 240, 91, 88, 5, 88, 83, 132, 141, 121,
    ]);
    const verifier = base64UrlEncode(bytes);
    expect(verifier).toBe("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    expect(await pkceChallenge(verifier)).toBe("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  });
});

describe("signInWithBrowser", () => {
  it("asks the core for a code and exchanges it with the verifier as a form", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(NOW);
    keychain.set(P + "norik_refresh", "older");
    await signInWithBrowser("telegram");

    const [call] = bridge.callsOf("norik_loopback_authorize");
    const request = call.args.request as Record<string, string>;
    expect(Object.keys(request)).toEqual([
      "baseUrl",
      "clientId",
      "codeChallenge",
      "state",
      "scope",
      "providerHint",
    ]);
    expect(request).toMatchObject({
      baseUrl: identityApiBase,
      clientId: norikClientId,
      scope: "openid profile email",
      providerHint: "telegram",
    });
    expect(request.state).toMatch(/^[A-Za-z0-9_-]{43}$/);

    const exchange = requests.find((r) => r.path === "/oauth/token")!;
    expect(exchange.init.credentials).toBeUndefined();
    expect(exchange.init.headers).toEqual({
      Accept: "application/json",
      "Content-Type": "application/x-www-form-urlencoded",
    });
    const form = new URLSearchParams(String(exchange.init.body));
    expect([...form.keys()]).toEqual([
      "grant_type",
      "client_id",
      "redirect_uri",
      "code",
      "code_verifier",
    ]);
    expect(form.get("grant_type")).toBe("authorization_code");
    expect(form.get("redirect_uri")).toBe("http://127.0.0.1:40000/oauth/callback");
    expect(form.get("code")).toBe("code-1");
    const verifier = form.get("code_verifier")!;
    expect(verifier).toMatch(/^[A-Za-z0-9_-]{86}$/);
    expect(await pkceChallenge(verifier)).toBe(request.codeChallenge);

    expect(keychain.get(P + "norik_access")).toBe("acc");
    expect(keychain.get(P + "norik_refresh")).toBe("ref");
    expect(keychain.get(P + "norik_expires_at")).toBe("2026-03-01T11:00:00.000Z");
  });

  it("leaves the provider hint out when there is none", async () => {
    await signInWithBrowser();
    const request = bridge.callsOf("norik_loopback_authorize")[0].args.request as object;
    expect(request).not.toHaveProperty("providerHint");
  });

  it.each([
    [
      "an answer without refresh token or expiry",
      { access_token: "acc" },
      { norik_access: "acc", norik_refresh: "older", norik_expires_at: "old-expiry" },
    ],
    [
      "an answer with expires_at",
      { access_token: "acc", refresh_token: "r", expires_at: "2026-04-01T00:00:00Z" },
      { norik_access: "acc", norik_refresh: "r", norik_expires_at: "2026-04-01T00:00:00Z" },
    ],
  ])("stores %s", async (_name, answer, stored) => {
    keychain.set(P + "norik_refresh", "older");
    keychain.set(P + "norik_expires_at", "old-expiry");
    routes["/oauth/token"] = () => Response.json(answer);
    await signInWithBrowser();
    for (const [k, v] of Object.entries(stored)) expect(keychain.get(P + k)).toBe(v);
  });

  it.each([
    ["expires_in 0", { expires_in: 0 }, null],
    ["an empty expires_at", { expires_at: "", expires_in: 60 }, "2026-03-01T10:01:00.000Z"],
    ["a text expires_in", { expires_in: "60" }, null],
  ])("computes the expiry of %s", (_name, answer, expected) => {
    expect(computeExpiresAt(answer as never, NOW)).toBe(expected);
  });

  it.each([
    [
      "a failing core call",
      () =>
        bridge.on("norik_loopback_authorize", () => {
          throw "Norik OAuth error: access_denied";
        }),
      "Norik OAuth error: access_denied",
    ],
    [
      "a state that differs",
      () => loopbackAnswers({ state: "forged" }),
      "Norik OAuth state mismatch",
    ],
    [
      "a 400 with a description",
      () =>
        (routes["/oauth/token"] = () =>
          Response.json(
            { error: "invalid_grant", error_description: "code expired" },
            { status: 400 },
          )),
      "code expired",
    ],
    [
      "a 400 with an error only",
      () =>
        (routes["/oauth/token"] = () => Response.json({ error: "invalid_grant" }, { status: 400 })),
      "invalid_grant",
    ],
    [
      "a 400 with neither",
      () => (routes["/oauth/token"] = () => new Response("<html>", { status: 400 })),
      "Norik token exchange: 400",
    ],
    [
      "no access token",
      () => (routes["/oauth/token"] = () => Response.json({ refresh_token: "r" })),
      "Norik token exchange returned no access token",
    ],
    [
      "a failing keychain",
      () =>
        bridge.on("secret_set", () => {
          throw "keychain set 'talvo:norik:norik_access': denied";
        }),
      "keychain set 'talvo:norik:norik_access': denied",
    ],
    ["a page outside the shell", () => removeBridge(), "only in the Talvo desktop application"],
    [
      "a page without crypto",
      () => vi.stubGlobal("crypto", undefined),
      "WebCrypto is not available",
    ],
    [
      "a page without a digest",
      () => vi.stubGlobal("crypto", { getRandomValues: (a: Uint8Array) => a }),
      "WebCrypto subtle API is not available",
    ],
  ])("fails with the message of %s", async (_name, arrange, message) => {
    arrange();
    await expect(signInWithBrowser("google")).rejects.toThrow(message);
    expect(keychain.has(P + "norik_access")).toBe(false);
  });
});

describe("fetchLoginOptions", () => {
  it("keeps google and telegram in the server's order", async () => {
    await expect(fetchLoginOptions()).resolves.toEqual({
      client_id: norikClientId,
      client_name: undefined,
      providers: [{ provider: "telegram" }, { provider: "google" }],
      default_roles: [],
    });
    expect(requests[0].init.headers).toEqual({ Accept: "application/json" });
  });

  it.each([
    [{ error_description: "client disabled" }, "client disabled"],
    [{}, "Norik login options: 403"],
  ])("fails with the answer's text", async (body, message) => {
    routes[loginOptionsPath] = () => Response.json(body, { status: 403 });
    await expect(fetchLoginOptions()).rejects.toThrow(message);
  });
});

function renderGate() {
  const queryClient = createQueryClient();
  render(
    <QueryClientProvider client={queryClient}>
      <SignInGate>
        <p>the screens</p>
      </SignInGate>
    </QueryClientProvider>,
  );
  return queryClient;
}

const loginOptionsRequests = () => requests.filter((r) => r.path === loginOptionsPath).length;

describe("SignInGate", () => {
  it("signs in with a provider and opens at once", async () => {
    useAppStore.setState({ pipelineError: "norik: 401 expired" });
    renderGate();
    expect(screen.getByText("Проверяю доступ")).toBeInTheDocument();
    expect(await screen.findByText("Войдите в Talvo")).toBeInTheDocument();
    const buttons = await screen.findAllByRole("button");
    expect(buttons.map((b) => b.textContent)).toEqual(["Telegram", "Google"]);
    expect(screen.queryByText("Войти заново")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Google" }));
    expect(await screen.findByText("the screens")).toBeInTheDocument();
    expect(useAppStore.getState().pipelineError).toBeNull();
    expect(bridge.callsOf("norik_loopback_authorize")[0].args.request).toMatchObject({
      providerHint: "google",
    });
    await waitFor(() => expect(loginOptionsRequests()).toBe(2));
  });

  it("shows nothing for a cancelled sign-in and enables the buttons again", async () => {
    const wait = deferred<unknown>();
    // The cancel may come before the wait is asked for; its rejection is then nobody's.
    wait.promise.catch(() => {});
    bridge.on("norik_loopback_authorize", () => wait.promise);
    bridge.on("norik_cancel_loopback", () => {
      wait.reject("cancelled");
      return null;
    });
    renderGate();
    const telegram = await screen.findByRole("button", { name: "Telegram" });
    telegram.focus();
    fireEvent.click(telegram);
    expect(screen.getByRole("button", { name: "Telegram" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Google" })).toBeDisabled();
    // The wait is told as a status; the focus leaves the disabled button for the cancel.
    expect(screen.getByRole("status")).toHaveTextContent(waitingText);
    const cancel = screen.getByRole("button", { name: "Отменить" });
    await waitFor(() => expect(document.activeElement).toBe(cancel));
    fireEvent.click(cancel);
    await waitFor(() => expect(screen.getByRole("button", { name: "Google" })).toBeEnabled());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByRole("button", { name: "Отменить" })).toBeNull();
    expect(screen.queryByRole("status")).toBeNull();
    await waitFor(() =>
      expect(document.activeElement).toBe(screen.getByRole("button", { name: "Telegram" })),
    );
  });

  it("shows a failed sign-in's message", async () => {
    loopbackAnswers({ state: "forged" });
    renderGate();
    fireEvent.click(await screen.findByRole("button", { name: "Google" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Norik OAuth state mismatch");
    expect(screen.queryByText("the screens")).toBeNull();
  });

  it("replaces the screens when the server refused the session, until signing in again", async () => {
    keychain.set(P + "norik_access", "acc");
    keychain.set(P + "norik_refresh", "ref");
    renderGate();
    expect(await screen.findByText("the screens")).toBeInTheDocument();

    useAppStore.getState().setPipelineError("/api/dictate: 401 token revoked");
    expect(await screen.findByText("Сессия не принята")).toBeInTheDocument();
    expect(screen.queryByText("the screens")).toBeNull();
    expect(screen.queryByRole("button", { name: "Google" })).toBeNull();
    expect(keychain.get(P + "norik_access")).toBe("acc");

    const again = screen.getByRole("button", { name: "Войти заново" });
    again.focus();
    fireEvent.click(again);
    expect(await screen.findByText("Войдите в Talvo")).toBeInTheDocument();
    // The view that replaced the button's has the focus.
    await waitFor(() =>
      expect(document.activeElement).toBe(screen.getByRole("region", { name: "Войдите в Talvo" })),
    );
    expect(keychain.has(P + "norik_access")).toBe(false);
    expect(useAppStore.getState().pipelineError).toBeNull();
    expect(requests.find((r) => r.path === "/v1/auth/logout")!.init.body).toBe(
      JSON.stringify({ refresh_token: "ref" }),
    );
    expect(await screen.findByRole("button", { name: "Google" })).toBeEnabled();
  });

  it("shows the sign-in view again after a sign-out elsewhere", async () => {
    keychain.set(P + "norik_access", "acc");
    renderGate();
    expect(await screen.findByText("the screens")).toBeInTheDocument();
    useAppStore.getState().setPipelineError("error sending request");
    keychain.clear();
    window.dispatchEvent(new Event(signedOutEvent));
    expect(await screen.findByText("Войдите в Talvo")).toBeInTheDocument();
    expect(useAppStore.getState().pipelineError).toBeNull();
    expect(screen.queryByText("the screens")).toBeNull();
  });

  it("reads the storage again after a failure, without resetting anything", async () => {
    let fail = true;
    keychain.set(P + "norik_access", "acc");
    bridge.on("secret_get", ({ name }) => {
      if (fail) throw "keychain get 'talvo:norik:norik_access': locked";
      return keychain.get(name as string) ?? null;
    });
    renderGate();
    expect(await screen.findByText("Хранилище недоступно")).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("locked");
    expect(screen.queryByRole("button", { name: "Google" })).toBeNull();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Повторить" }));
    expect(await screen.findByText("the screens")).toBeInTheDocument();
    expect(keychain.get(P + "norik_access")).toBe("acc");
  });

  it("from the storage view signs in again although the storage cannot remove the tokens", async () => {
    const unavailable = "keychain entry 'talvo:norik:norik_access': no Secret Service";
    bridge
      .on("secret_get", () => Promise.reject(unavailable))
      .on("secret_delete", () => Promise.reject(unavailable));
    renderGate();
    expect(await screen.findByText("Хранилище недоступно")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Войти заново" }));
    expect(await screen.findByText("Войдите в Talvo")).toBeInTheDocument();
    expect(await screen.findByRole("button", { name: "Google" })).toBeEnabled();
    expect(screen.queryByRole("alert")).toBeNull();

    // The sign-in then says why it cannot keep the tokens.
    bridge.on("secret_set", () => Promise.reject(unavailable));
    fireEvent.click(screen.getByRole("button", { name: "Google" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("no Secret Service");
    expect(screen.getAllByRole("alert")).toHaveLength(1);
  });

  it.each([
    [() => Response.json({ providers: [] }), "Для приложения не включены способы входа"],
    [() => Response.json({ error: "unknown client" }, { status: 404 }), "unknown client"],
  ])("says why there is no provider to choose", async (answer, text) => {
    routes[loginOptionsPath] = answer;
    renderGate();
    expect(await screen.findByText(new RegExp(text))).toBeInTheDocument();
    expect(screen.queryAllByRole("button")).toHaveLength(0);
  });
});
