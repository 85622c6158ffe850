import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createMemoryStorage, createNorikClient, NorikHttpError } from "./client";

type Answer = { status: number; body?: unknown } | Error;

const allowlist = ["dictation.completed", "command.completed", "error.count"];

/** A client like the page's (batch 20, 15 s) over a memory store and a scripted fetch. */
function setup(answers: Answer[] = [{ status: 202 }], entries: Record<string, string> = {}) {
  const storage = createMemoryStorage({ norik_access: "a1", ...entries });
  const posts: { url: string; auth: string | null; body: Record<string, unknown> }[] = [];
  let n = 0;
  const fetch = vi.fn(async (url: RequestInfo | URL, init: RequestInit = {}) => {
    const body = JSON.parse(String(init.body ?? "{}"));
    posts.push({ url: String(url), auth: new Headers(init.headers).get("authorization"), body });
    const a = answers[Math.min(n++, answers.length - 1)];
    if (a instanceof Error) throw a;
    return new Response(a.body === undefined ? null : JSON.stringify(a.body), {
      status: a.status,
    });
  });
  let id = 0;
  const client = createNorikClient({
    baseUrl: "https://id.example/api",
    appId: "talvo-app",
    storage,
    fetch: fetch as unknown as typeof globalThis.fetch,
    telemetryEnabled: true,
    telemetryAllowlist: allowlist,
    telemetryBatchSize: 20,
    telemetryFlushIntervalMs: 15000,
    randomId: () => `id${++id}`,
  });
  const batches = () => posts.filter((p) => p.url.endsWith("/v1/events/batch")).map((p) => p.body);
  const names = (body: Record<string, unknown>) =>
    (body.events as { properties: { n: number } }[]).map((e) => e.properties.n);
  return { client, storage, posts, batches, names };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.parse("2026-03-01T10:00:00.000Z"));
});
afterEach(() => vi.useRealTimers());

async function trackN(client: ReturnType<typeof setup>["client"], from: number, count: number) {
  for (let i = from; i < from + count; i++) await client.track("error.count", { n: i });
}

describe("telemetry", () => {
  it("accepts only allowlisted names while on", async () => {
    const { client, posts } = setup();
    client.setTelemetryEnabled(false);
    await expect(client.track("dictation.completed", {})).resolves.toBe(false);
    client.setTelemetryEnabled(true);
    await expect(client.track("page.viewed", {})).resolves.toBe(false);
    await client.flushTelemetry();
    await vi.runAllTimersAsync();
    expect(posts).toHaveLength(0);
  });

  it("sends nineteen events together 15 s after the first, the twentieth at once", async () => {
    const { client, batches, names, storage } = setup();
    await client.track("dictation.completed");
    await vi.advanceTimersByTimeAsync(10000);
    await trackN(client, 1, 18);
    await vi.advanceTimersByTimeAsync(4999);
    expect(batches()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(batches()).toHaveLength(1);
    const [first] = batches();
    expect(first).toMatchObject({ application_id: "talvo-app" });
    expect(first.install_id).toMatch(/^install_id\d+$/);
    expect(await storage.getItem("norik_install_id")).toBe(first.install_id);
    const events = first.events as Record<string, unknown>[];
    expect(events).toHaveLength(19);
    expect(events[0]).toEqual({
      client_event_id: "id2",
      name: "dictation.completed",
      properties: {},
      occurred_at: "2026-03-01T10:00:00.000Z",
    });

    await trackN(client, 100, 20);
    expect(batches()).toHaveLength(2);
    expect(names(batches()[1])).toHaveLength(20);
    expect(batches()[1].install_id).toBe(first.install_id);
    expect(client.telemetry.timerArmed()).toBe(false);
  });

  it("keeps a batch the server failed on ahead of newer events, each once", async () => {
    const { client, batches, names } = setup([{ status: 503 }, { status: 202 }]);
    await trackN(client, 1, 3);
    const failed = client.flushTelemetry();
    await client.track("error.count", { n: 4 });
    await expect(failed).rejects.toMatchObject({ status: 503 });
    expect(client.telemetry.pending().map((e) => e.properties.n)).toEqual([1, 2, 3, 4]);
    await client.flushTelemetry();
    expect(batches().map(names)).toEqual([
      [1, 2, 3],
      [1, 2, 3, 4],
    ]);
  });

  it("re-arms the timer after a timer flush fails", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { client, batches, names } = setup([new TypeError("Failed to fetch"), { status: 200 }]);
    await trackN(client, 1, 2);
    await vi.advanceTimersByTimeAsync(15000);
    expect(warn).toHaveBeenCalledWith("telemetry flush failed:", expect.any(TypeError));
    expect(client.telemetry.timerArmed()).toBe(true);
    await vi.advanceTimersByTimeAsync(15000);
    expect(batches().map(names)).toEqual([
      [1, 2],
      [1, 2],
    ]);
    expect(client.telemetry.pending()).toHaveLength(0);
  });

  it.each([400, 403, 404, 409, 422])("drops the batch on status %i", async (status) => {
    const { client, batches, names } = setup([{ status }, { status: 202 }]);
    await trackN(client, 1, 2);
    await client.flushTelemetry();
    await trackN(client, 3, 1);
    await client.flushTelemetry();
    expect(batches().map(names)).toEqual([[1, 2], [3]]);
  });

  it("renews once after a 401 and repeats the post with the new token", async () => {
    const { client, posts } = setup([
      { status: 401 },
      { status: 200, body: { access_token: "a2", refresh_token: "r2", expires_at: "x" } },
      { status: 202 },
    ]);
    await client.track("command.completed", { n: 1 });
    await client.flushTelemetry();
    expect(posts.map((p) => [p.url.replace("https://id.example/api", ""), p.auth])).toEqual([
      ["/v1/events/batch", "Bearer a1"],
      ["/v1/auth/refresh", null],
      ["/v1/events/batch", "Bearer a2"],
    ]);
    expect(client.telemetry.pending()).toHaveLength(0);
  });

  it.each([
    ["refused (401)", 401, 0],
    ["failing on the server (502)", 502, 1],
  ])("after a 401 a renewal %s drops or keeps the batch", async (_name, status, kept) => {
    const { client } = setup([{ status: 401 }, { status, body: { error: "no" } }]);
    await client.track("error.count", { n: 1 });
    await expect(client.flushTelemetry()).rejects.toBeInstanceOf(NorikHttpError);
    expect(client.telemetry.pending()).toHaveLength(kept);
  });

  it("rejects the track that started a failing flush and arms no timer", async () => {
    const { client } = setup([{ status: 500 }]);
    await trackN(client, 1, 19);
    await expect(client.track("error.count", { n: 20 })).rejects.toMatchObject({ status: 500 });
    expect(client.telemetry.pending()).toHaveLength(20);
    expect(client.telemetry.timerArmed()).toBe(false);
  });

  it("sends nothing for an empty queue", async () => {
    const { client, posts } = setup();
    await client.flushTelemetry();
    expect(posts).toHaveLength(0);
  });

  it("still delivers queued events after telemetry is switched off", async () => {
    const { client, batches } = setup();
    await trackN(client, 1, 1);
    client.setTelemetryEnabled(false);
    await vi.advanceTimersByTimeAsync(15000);
    expect(batches()).toHaveLength(1);
  });
});
