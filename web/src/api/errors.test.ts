import { describe, expect, it } from "vitest";
import { classifyError, errorActions, errorRules, isNoNetworkError } from "./errors";

describe("classifyError", () => {
  it("keeps the rows in their order", () => {
    expect(errorRules.map((r) => r.kind)).toEqual([
      "rate_limit",
      "auth_unavailable",
      "auth",
      "server_error",
      "backend_down",
      "no_network",
      "mic_denied",
      "macos_permission",
      "selection_empty",
      "no_provider_key",
    ]);
  });

  // Each row with a text it catches, and a text it would catch but an earlier row takes first.
  it.each([
    ["/api/dictate: 429 slow down", "rate_limit"],
    ["Rate-Limit exceeded", "rate_limit"],
    ["/api/dictate: 503 norik_unavailable", "auth_unavailable"],
    ["norik_unavailable", "auth_unavailable"],
    ["/api/dictate: 429 auth dependency unavailable", "rate_limit"],
    ["/api/dictate: 401 expired", "auth"],
    ["Unauthorized", "auth"],
    ["invalid access token", "auth"],
    ["/api/dictate: 401 auth dependency unavailable", "auth_unavailable"],
    ["/api/dictate: 4010 x", "unknown"],
    ["/api/dictate: 502 network unreachable", "server_error"],
    ["/api/dictate: 500 timeout", "server_error"],
    ["Bad Gateway", "server_error"],
    ["/api/dictate: 5000 x", "unknown"],
    ["backend down: missing backend port", "backend_down"],
    ["connection refused (127.0.0.1:4100)", "backend_down"],
    ["sidecar exited", "backend_down"],
    ["Load failed", "no_network"],
    ["error sending request for url", "no_network"],
    ["connection reset by peer", "no_network"],
    ["getaddrinfo ENOTFOUND api.test", "no_network"],
    ["build_input_stream: permission denied", "mic_denied"],
    ["NotAllowedError: denied", "mic_denied"],
    ["permission denied: network", "no_network"],
    ["Input Monitoring is not granted", "macos_permission"],
    ["modifier hotkey failed", "macos_permission"],
    ["Selection is empty. Highlight some text first.", "selection_empty"],
    ["no provider credential", "no_provider_key"],
    ["missing api key", "no_provider_key"],
    ["invalid provider key", "auth"],
    ["Norik sign-in required for remote backend", "unknown"],
  ])("%j is %s", (text, kind) => {
    const c = classifyError(text);
    expect(c.kind).toBe(kind);
    expect(c.raw).toBe(text);
  });

  // Status numbers count only as whole numbers, with letters and digits of every script.
  it.each([
    ["код401", "unknown"],
    ["401код", "unknown"],
    ["ошибка 401", "auth"],
    ["(401)", "auth"],
    ["статус401: x", "unknown"],
    ["ответ 401.", "auth"],
    ["шлюз502", "unknown"],
    ["502шлюз", "unknown"],
    ["шлюз 502", "server_error"],
    ["401٤", "unknown"],
  ])("the status in %j: %s", (text, kind) => {
    expect(classifyError(text).kind).toBe(kind);
  });

  it("gives the fallback title and hint when nothing matches", () => {
    expect(classifyError("something odd")).toEqual({
      kind: "unknown",
      title: "Pipeline ошибка",
      hint: "Подробности ниже. Если повторяется — открой Console и пришли лог в баг-репорт.",
      raw: "something odd",
    });
  });

  it("reads the message of an error object", () => {
    expect(isNoNetworkError(new Error("Failed to fetch"))).toBe(true);
    expect(isNoNetworkError("/api/dictate: 503 network")).toBe(false);
  });

  it("has one action for the microphone and two for the macOS permissions", () => {
    expect(errorActions.mic_denied.map((a) => a.label)).toEqual(["Privacy → Microphone"]);
    expect(errorActions.macos_permission.map((a) => a.label)).toEqual([
      "Input Monitoring",
      "Accessibility",
    ]);
    expect(errorActions.auth).toBeUndefined();
  });
});
