import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { carryMember, heldMember } from "@/shell";
import { fileContent } from "@/shell/bytes";
import { FakeBridge, removeBridge } from "@/test/fake-bridge";

const identity = vi.hoisted(() => ({
  token: "tok-1" as string | null,
  refresh: vi.fn(),
  logRefreshFailure: vi.fn(),
}));
vi.mock("@/identity/client", () => ({
  getFreshNorikAccessToken: async () => identity.token,
  logRefreshFailure: identity.logRefreshFailure,
  norikClient: { refresh: identity.refresh },
}));

const http = vi.hoisted(() => ({ fetch: vi.fn() }));
vi.mock("@/shell/http", () => ({ fetch: http.fetch }));

vi.mock("@/config/deployment", () => ({
  deployment: { product_api_base: "  https://api.test/// ", identity_base_url: "", client_id: "" },
}));

import { useAppStore } from "@/store/app-store";
import {
  apiUrl,
  authHeaders,
  backendKey,
  backendLabel,
  dictateWithRetry,
  httpApi,
  isRetryableError,
  postWithAuthRetry,
  primeDictationToken,
  primedTokenMaxAgeMs,
  productApiBase,
  type DictationRequest,
} from "./client";
import { useBackendHandoff } from "@/app/backend-handoff";

// The facade answers from the HTTP implementation in these tests, outside the shell too.
vi.stubEnv("VITE_TALVO_MOCK_API", "false");

interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

const sent = (): Sent[] =>
  (http.fetch.mock.calls as [string, RequestInit][]).map(([url, init]) => ({
    url,
    method: init.method ?? "GET",
    headers: { ...(init.headers as Record<string, string>) },
    body: init.body,
  }));

const json = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), {
    status,
    headers: { "content-type": "application/json" },
  });
const text = (body: string, status: number) => new Response(body, { status });

const answer = {
  raw: "привет",
  text: "Привет.",
  language: "ru",
  stt_ms: 10,
  total_ms: 30,
  polished: false,
};

// "AAEC/w==" is the bytes 00 01 02 ff.
const pcm = "AAEC/w==";

/** The parts of a form, in order: text values, or a file's name, type and bytes. */
async function parts(form: unknown) {
  expect(form).toBeInstanceOf(FormData);
  const out: [string, unknown][] = [];
  for (const [name, value] of (form as FormData).entries()) {
    if (typeof value === "string") out.push([name, value]);
    else {
      const bytes = [...new Uint8Array(await value.arrayBuffer())];
      out.push([name, { file: value.name, type: value.type, bytes }]);
    }
  }
  return out;
}
const audioPart = [
  "audio",
  { file: "audio.pcm", type: "application/octet-stream", bytes: [0, 1, 2, 255] },
];

beforeEach(() => {
  useAppStore.getState().reset();
  identity.token = "tok-1";
  identity.refresh.mockReset().mockResolvedValue({});
  identity.logRefreshFailure.mockReset();
  http.fetch.mockReset();
});

afterEach(() => {
  vi.useRealTimers();
  removeBridge();
});

describe("addresses and authorisation", () => {
  it("trims the base and removes trailing slashes", () => {
    expect(productApiBase).toBe("https://api.test");
  });

  it.each([
    ["cloud", 0, "", "https://api.test/api/x", { Authorization: "Bearer tok-1" }],
    ["local", 4100, "bt", "http://127.0.0.1:4100/api/x", { Authorization: "Bearer bt" }],
    ["local", 4100, "", "http://127.0.0.1:4100/api/x", {}],
  ] as const)("%s mode (port %d, bearer %j)", async (mode, port, bearer, url, headers) => {
    useAppStore.getState().setBackend(port, bearer);
    expect(apiUrl("/api/x", mode)).toBe(url);
    expect(await authHeaders(mode, true)).toEqual(headers);
  });

  it("needs a port for local requests and a token for required cloud ones", async () => {
    expect(() => apiUrl("/api/x", "local")).toThrow("backend down: missing backend port");
    identity.token = null;
    expect(await authHeaders("cloud", false)).toEqual({});
    await expect(authHeaders("cloud", true)).rejects.toThrow(
      "Norik sign-in required for remote backend",
    );
  });

  it("labels the backend by the product API base when it is configured", () => {
    expect(backendKey(4100)).toBe("https://api.test");
    expect(backendLabel(0)).toBe("https://api.test");
  });
});

describe("without a product API base", () => {
  it("sends cloud requests to the local backend with its bearer, without the 401 repeat", async () => {
    vi.resetModules();
    vi.doMock("@/config/deployment", () => ({
      deployment: { product_api_base: " / ", identity_base_url: "", client_id: "" },
    }));
    const client = await import("./client");
    const { useAppStore: store } = await import("@/store/app-store");
    expect(client.isCloudConfigured).toBe(false);
    expect(() => client.apiUrl("/healthz")).toThrow("backend down: missing backend port");
    expect(client.backendKey(4100)).toBe("local:4100");
    expect(client.backendLabel(0)).toBe("-");
    expect(client.backendLabel(4100)).toBe("127.0.0.1:4100");

    store.getState().setBackend(4100, "bt");
    expect(client.apiUrl("/healthz")).toBe("http://127.0.0.1:4100/healthz");
    expect(await client.authHeaders("cloud", true)).toEqual({ Authorization: "Bearer bt" });

    http.fetch.mockResolvedValueOnce(text("no", 401));
    await expect(client.httpApi.polish({ raw: "a" })).rejects.toThrow("/api/polish: 401 no");
    expect(identity.refresh).not.toHaveBeenCalled();
    expect(await client.httpApi.usageTotals()).toBeNull();
    await client.httpApi.backfillUsage({ words: 1, dictations: 1 });
    expect(http.fetch).toHaveBeenCalledTimes(1);
    vi.doUnmock("@/config/deployment");
  });
});

describe("401 repeat", () => {
  it("refreshes once, rebuilds with the fresh token and returns the second answer", async () => {
    http.fetch.mockResolvedValueOnce(text("expired", 401)).mockResolvedValueOnce(json({ ok: 1 }));
    identity.refresh.mockImplementation(async () => {
      identity.token = "tok-2";
    });
    const res = await httpApi.polish({ raw: "a" });
    expect(res).toEqual({ ok: 1 });
    expect(identity.refresh).toHaveBeenCalledTimes(1);
    expect(sent().map((s) => s.headers.Authorization)).toEqual(["Bearer tok-1", "Bearer tok-2"]);
    expect(sent()[1].body).toBe('{"raw":"a","language":"","dictionary":""}');
  });

  it("repeats once even when the refresh fails, and a second 401 fails with the status form", async () => {
    http.fetch.mockResolvedValue(text("nope", 401));
    identity.refresh.mockRejectedValue(new Error("refresh down"));
    await expect(httpApi.dictate({ pcmBase64: pcm })).rejects.toThrow("/api/dictate: 401 nope");
    expect(http.fetch).toHaveBeenCalledTimes(2);
    expect(identity.logRefreshFailure).toHaveBeenCalledWith("postWithAuthRetry", expect.any(Error));
  });

  it("does not repeat local requests", async () => {
    useAppStore.getState().setBackend(4100, "bt");
    http.fetch.mockResolvedValue(text("x", 401));
    const res = await postWithAuthRetry("/api/x", async () => ({ method: "POST" }), "local");
    expect(res.status).toBe(401);
    expect(http.fetch).toHaveBeenCalledTimes(1);
  });
});

describe("dictation", () => {
  it("sends the cloud form in its part order and adds roundtrip_ms", async () => {
    http.fetch.mockResolvedValue(json(answer));
    const r = await httpApi.dictate({
      pcmBase64: pcm,
      language: "ru",
      polish: false,
      prompt: "a b",
      dictionary: '[{"term":"a"}]',
    });
    expect(r).toEqual({ ...answer, roundtrip_ms: expect.any(Number) });
    expect(Number.isInteger(r.roundtrip_ms)).toBe(true);
    const [s] = sent();
    expect(s).toMatchObject({ url: "https://api.test/api/dictate", method: "POST" });
    expect(s.headers).toEqual({ Authorization: "Bearer tok-1" });
    expect(await parts(s.body)).toEqual([
      audioPart,
      ["language", "ru"],
      ["polish", "false"],
      ["prompt", "a b"],
      ["dictionary", '[{"term":"a"}]'],
    ]);
  });

  it.each([
    ["the next dictation's first request takes it", "cloud", 0, ["tok-primed", "tok-2"]],
    [
      "a read older than the limit is not used",
      "cloud",
      primedTokenMaxAgeMs + 1,
      ["tok-2", "tok-2"],
    ],
    ["local mode primes nothing", "local", 0, ["tok-2", "tok-2"]],
  ] as const)("a token read ahead: %s", async (_, primedIn, age, tokens) => {
    http.fetch.mockImplementation(async () => json(answer));
    const clock = vi.spyOn(performance, "now").mockReturnValue(1000);
    useAppStore.setState({ sttMode: primedIn });
    identity.token = "tok-primed";
    primeDictationToken();
    identity.token = "tok-2";
    clock.mockReturnValue(1000 + age);
    useAppStore.setState({ sttMode: "cloud" });
    // Another cloud request meanwhile reads its own.
    expect(await authHeaders("cloud", true)).toEqual({ Authorization: "Bearer tok-2" });
    for (let i = 0; i < 2; i++) await httpApi.dictate({ pcmBase64: pcm });
    expect(sent().map((s) => s.headers.Authorization)).toEqual(tokens.map((t) => `Bearer ${t}`));
  });

  it("a recording the shell holds goes into the form by reference, unread", async () => {
    const b = new FakeBridge().install();
    http.fetch.mockResolvedValue(json(answer));
    const rec = b.hold({ pcm_base64: pcm }, "pcm_base64");
    const held = heldMember(rec, "pcm_base64");
    await httpApi.dictate(carryMember({ polish: false }, "pcmBase64", rec, "pcm_base64"));
    const audio = (sent()[0].body as FormData).get("audio") as File;
    expect([audio.name, audio.type]).toEqual(["audio.pcm", "application/octet-stream"]);
    expect(fileContent.get(audio)).toEqual({ held, as: "base64" });
    expect(b.heldReads).toBe(0);
    removeBridge();
  });

  it("leaves out empty and absent parts", async () => {
    http.fetch.mockResolvedValue(json(answer));
    await httpApi.dictate({ pcmBase64: pcm, language: "", prompt: "", dictionary: "" });
    expect(await parts(sent()[0].body)).toEqual([audioPart]);
  });

  it("sends the local form to the backend and polishes on the product API server", async () => {
    useAppStore.setState({ sttMode: "local", backendPort: 4100, bearerToken: "bt" });
    http.fetch
      .mockResolvedValueOnce(json({ ...answer, total_ms: 30 }))
      .mockResolvedValueOnce(
        json({ text: "Привет!", polished: true, provider: "p", model: "m", latency_ms: 12 }),
      );
    const r = await httpApi.dictate({
      pcmBase64: pcm,
      language: "ru",
      polish: true,
      dictionary: "[]",
    });
    expect(r).toMatchObject({
      raw: "привет",
      text: "Привет!",
      polished: true,
      llm_provider: "p",
      llm_model: "m",
      llm_ms: 12,
      total_ms: 42,
    });
    const [local, polish] = sent();
    expect(local).toMatchObject({ url: "http://127.0.0.1:4100/api/dictate", method: "POST" });
    expect(local.headers).toEqual({ Authorization: "Bearer bt" });
    expect(await parts(local.body)).toEqual([
      audioPart,
      ["stt", "local"],
      ["polish", "false"],
      ["language", "ru"],
      ["dictionary", "[]"],
    ]);
    expect(polish.url).toBe("https://api.test/api/polish");
    expect(polish.headers).toEqual({
      Authorization: "Bearer tok-1",
      "Content-Type": "application/json",
    });
    expect(polish.body).toBe('{"raw":"привет","language":"ru","dictionary":"[]"}');
  });

  it("keeps the local text when polishing fails", async () => {
    useAppStore.setState({ sttMode: "local", backendPort: 4100 });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    http.fetch.mockResolvedValueOnce(json(answer)).mockRejectedValueOnce("error sending request");
    const r = await httpApi.dictate({ pcmBase64: pcm, polish: true });
    expect(r).toEqual({ ...answer, roundtrip_ms: expect.any(Number) });
    expect(warn).toHaveBeenCalledWith(
      "local polish hybrid failed, using raw text:",
      "error sending request",
    );
  });

  it("fails in local mode without a port before sending, and is not retried", async () => {
    useAppStore.setState({ sttMode: "local" });
    await expect(dictateWithRetry({ pcmBase64: pcm })).rejects.toThrow(
      "backend down: missing backend port",
    );
    expect(http.fetch).not.toHaveBeenCalled();
  });
});

describe("retry policy", () => {
  const req: DictationRequest = { pcmBase64: pcm };

  it("waits 400 then 900 ms between three attempts for 503", async () => {
    vi.useFakeTimers();
    http.fetch
      .mockResolvedValueOnce(text("busy", 503))
      .mockResolvedValueOnce(text("busy", 503))
      .mockResolvedValueOnce(json(answer));
    let result: unknown;
    void dictateWithRetry(req).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(0);
    expect(http.fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(399);
    expect(http.fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(http.fetch).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(899);
    expect(http.fetch).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(http.fetch).toHaveBeenCalledTimes(3);
    expect(result).toMatchObject({ text: "Привет." });
  });

  it.each([
    ["502 three times", () => text("bad gateway", 502), 3, "/api/dictate: 502 bad gateway"],
    [
      "a network failure every time",
      () => Promise.reject("error sending request: tcp connect"),
      3,
      "error sending request: tcp connect",
    ],
    ["500", () => text("oops", 500), 1, "/api/dictate: 500 oops"],
    ["429", () => text("slow down", 429), 1, "/api/dictate: 429 slow down"],
  ])("%s: the attempts, then the failure", async (_name, reply, attempts, message) => {
    vi.useFakeTimers();
    http.fetch.mockImplementation(reply);
    const outcome = dictateWithRetry(req).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(2000);
    const e = await outcome;
    expect(String(e instanceof Error ? e.message : e)).toBe(message);
    expect(http.fetch).toHaveBeenCalledTimes(attempts);
  });

  it.each([
    ["/api/dictate: 504 ", true],
    ["/api/dictate: 503 upstream", true],
    ["/api/dictate: 500 timeout", false],
    ["Load failed", true],
    ["/api/dictate: 5030 x", false],
    ["backend down: missing backend port", false],
  ])("isRetryableError(%j) = %s", (message, expected) => {
    expect(isRetryableError(new Error(message))).toBe(expected);
    expect(isRetryableError(message)).toBe(expected);
  });
});

describe("other requests", () => {
  it.each([
    [
      "suggestDictionary",
      () =>
        httpApi.suggestDictionary({
          term: "Talvo",
          existingReplaces: ["талво"],
          history: [{ raw: "talvo", language: "ru" }, { raw: "x" }],
        }),
      "/api/dictionary/suggest",
      '{"term":"Talvo","existing_replaces":["талво"],"history":[{"raw":"talvo","language":"ru"},{"raw":"x","language":""}]}',
    ],
    [
      "predictDictionary",
      () => httpApi.predictDictionary({ term: "Talvo", existingReplaces: [] }),
      "/api/dictionary/predict",
      '{"term":"Talvo","existing_replaces":[]}',
    ],
    [
      "backfillUsage",
      () => httpApi.backfillUsage({ words: 12, dictations: 3 }),
      "/api/usage/words/backfill",
      '{"words":12,"dictations":3}',
    ],
  ])("%s posts its JSON body and fails with the body text", async (_n, call, path, body) => {
    http.fetch.mockResolvedValueOnce(json({ suggestions: [] }));
    await call();
    expect(sent()[0]).toMatchObject({ url: `https://api.test${path}`, method: "POST", body });
    http.fetch.mockResolvedValueOnce(text("bad term", 422));
    await expect(call()).rejects.toThrow(`${path}: 422 bad term`);
  });

  it("usage totals and health have their own failure forms", async () => {
    http.fetch.mockResolvedValueOnce(json({ total_words: 5, total_dictations: 2 }));
    expect(await httpApi.usageTotals()).toEqual({ total_words: 5, total_dictations: 2 });
    expect(sent()[0]).toMatchObject({ method: "GET", body: undefined });
    expect(sent()[0].headers).toEqual({ Authorization: "Bearer tok-1" });

    http.fetch.mockResolvedValueOnce(text("body", 500));
    await expect(httpApi.usageTotals()).rejects.toThrow(/^\/api\/usage\/words: 500$/);

    http.fetch.mockResolvedValueOnce(new Response("x", { status: 503, statusText: "Busy" }));
    await expect(httpApi.health()).rejects.toThrow("/healthz: 503 Busy");
    http.fetch.mockResolvedValueOnce(text("not json", 200));
    await expect(httpApi.health()).rejects.toThrow();
    http.fetch.mockResolvedValueOnce(json({ status: "ok" }));
    expect(await httpApi.health()).toEqual({ status: "ok" });
    expect(sent().at(-1)!.headers).toEqual({});
  });

  it.each([
    ["modelStatus", () => httpApi.modelStatus(), "GET", "/api/model/status", undefined],
    ["modelInstall", () => httpApi.modelInstall(), "POST", "/api/model/install", '{"model":""}'],
    [
      "modelInstall(name)",
      () => httpApi.modelInstall("small"),
      "POST",
      "/api/model/install",
      '{"model":"small"}',
    ],
    ["modelPause", () => httpApi.modelPause(), "POST", "/api/model/pause", undefined],
    ["modelCancel", () => httpApi.modelCancel(), "POST", "/api/model/cancel", undefined],
    ["modelDelete", () => httpApi.modelDelete(), "DELETE", "/api/model", undefined],
  ])("%s goes to the local backend", async (_n, call, method, path, body) => {
    useAppStore.getState().setBackend(4100, "bt");
    http.fetch.mockResolvedValueOnce(json({ phase: "none" }));
    expect(await call()).toEqual({ phase: "none" });
    const [s] = sent();
    expect(s).toEqual({
      url: `http://127.0.0.1:4100${path}`,
      method,
      headers:
        body === undefined
          ? { Authorization: "Bearer bt" }
          : { Authorization: "Bearer bt", "Content-Type": "application/json" },
      body,
    });
    http.fetch.mockResolvedValueOnce(text("busy", 409));
    await expect(call()).rejects.toThrow(`${path}: 409 busy`);
  });
});

describe("implementation choice", () => {
  it.each([
    ["a plain browser gets the canned answers", false, undefined, "ok (mock)"],
    ["the shell gets the HTTP implementation", true, undefined, "ok"],
    ["the build switch turns the canned answers off", false, "false", "ok"],
  ])("%s", async (_n, inShell, env, status) => {
    vi.resetModules();
    vi.stubEnv("VITE_TALVO_MOCK_API", env);
    if (inShell) new FakeBridge().install();
    const client = await import("./client");
    http.fetch.mockResolvedValue(json({ status: "ok" }));
    expect(await client.api.health()).toEqual({ status });
    // Kept once chosen.
    removeBridge();
    expect(client.activeApi()).toBe(status === "ok" ? client.httpApi : client.mockApi);
    vi.stubEnv("VITE_TALVO_MOCK_API", "false");
  });
});

describe("useBackendHandoff", () => {
  function Probe() {
    useBackendHandoff();
    return null;
  }

  it("asks once per run, keeps a known port and counts as settled", async () => {
    vi.resetModules();
    const client = await import("./client");
    const hook = await import("@/app/backend-handoff");
    const { useAppStore: store } = await import("@/store/app-store");
    const bridge = new FakeBridge().on("backend_info", () => ({
      port: 4100,
      bearer_token: "bt",
      version: "",
    }));
    bridge.install();
    function Mounted() {
      hook.useBackendHandoff();
      return null;
    }
    const first = render(<Mounted />);
    await act(() => client.backendHandoffSettled());
    expect(store.getState()).toMatchObject({ backendPort: 4100, bearerToken: "bt" });
    first.unmount();
    render(<Mounted />);
    await act(async () => {});
    expect(bridge.callsOf("backend_info")).toHaveLength(1);
  });

  it("stores nothing for port 0", async () => {
    vi.resetModules();
    const client = await import("./client");
    const hook = await import("@/app/backend-handoff");
    const { useAppStore: store } = await import("@/store/app-store");
    new FakeBridge()
      .on("backend_info", () => ({ port: 0, bearer_token: "", version: "" }))
      .install();
    function Mounted() {
      hook.useBackendHandoff();
      return null;
    }
    render(<Mounted />);
    await act(() => client.backendHandoffSettled());
    expect(store.getState().backendPort).toBe(0);
  });

  it("does nothing outside the shell", async () => {
    render(<Probe />);
    await act(async () => {});
    expect(useAppStore.getState().backendPort).toBe(0);
  });
});
