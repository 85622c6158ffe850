import { QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createQueryClient } from "@/app/query-client";
import { deferred, FakeBridge, removeBridge } from "@/test/fake-bridge";
import { NorikAccountPanel } from "./account-panel";

const P = "talvo:norik:";
let keychain: Map<string, string>;
let bridge: FakeBridge;

function renderPanel() {
  const queryClient = createQueryClient();
  const invalidate = vi.spyOn(queryClient, "invalidateQueries");
  render(
    <QueryClientProvider client={queryClient}>
      <NorikAccountPanel />
    </QueryClientProvider>,
  );
  return { invalidate };
}

beforeEach(() => {
  keychain = new Map();
  bridge = new FakeBridge()
    .on("secret_get", ({ name }) => keychain.get(name as string) ?? null)
    .on("secret_set", ({ name, value }) => void keychain.set(name as string, value as string))
    .on("secret_delete", ({ name }) => void keychain.delete(name as string))
    .on("norik_loopback_authorize", ({ request }) => ({
      code: "c",
      state: (request as { state: string }).state,
      redirectUri: "http://127.0.0.1:1/oauth/callback",
    }))
    .install();
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) =>
      url.endsWith("/oauth/token")
        ? Response.json({ access_token: "acc", refresh_token: "ref" })
        : new Response(null, { status: 204 }),
    ),
  );
});

afterEach(() => {
  removeBridge();
  vi.unstubAllGlobals();
  window.history.replaceState(null, "", "/");
});

describe("NorikAccountPanel", () => {
  it("opens collapsed when signed in and signs out from the expanded card", async () => {
    keychain.set(P + "norik_access", "acc");
    const logout = deferred<void>();
    bridge.on("secret_delete", ({ name }) =>
      logout.promise.then(() => void keychain.delete(name as string)),
    );
    const { invalidate } = renderPanel();
    expect(screen.getByTestId("norik-account-panel")).toHaveTextContent("Norik");
    await waitFor(() => expect(screen.queryByText("Войти через браузер")).toBeNull());
    expect(screen.queryByText("Выйти")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: /Norik/ }));
    fireEvent.click(screen.getByRole("button", { name: "Выйти" }));
    expect(screen.getByRole("button", { name: "Выйти" })).toBeDisabled();
    logout.resolve();
    expect(await screen.findByRole("button", { name: "Войти через браузер" })).toBeEnabled();
    expect(keychain.has(P + "norik_access")).toBe(false);
    expect(invalidate).toHaveBeenCalledWith({ queryKey: ["norik"] });
  });

  it("signs in through the browser and switches to its signed-in form", async () => {
    const wait = deferred<unknown>();
    bridge.on("norik_loopback_authorize", ({ request }) =>
      wait.promise.then(() => ({
        code: "c",
        state: (request as { state: string }).state,
        redirectUri: "http://127.0.0.1:1/oauth/callback",
      })),
    );
    const { invalidate } = renderPanel();
    fireEvent.click(await screen.findByRole("button", { name: "Войти через браузер" }));
    expect(screen.getByRole("button", { name: "Войти через браузер" })).toBeDisabled();
    expect(screen.getByRole("status")).toHaveTextContent("Открыл браузер для входа через Norik…");
    wait.resolve(null);
    expect(await screen.findByText("Norik connected")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Войти через браузер" })).toBeNull();
    expect(keychain.get(P + "norik_access")).toBe("acc");
    expect(bridge.callsOf("norik_loopback_authorize")[0].args.request).not.toHaveProperty(
      "providerHint",
    );
    expect(invalidate).toHaveBeenCalledWith({ queryKey: ["norik"] });
  });

  it("shows a failed sign-in's message, a cancel's too", async () => {
    bridge.on("norik_loopback_authorize", () => {
      throw "cancelled";
    });
    renderPanel();
    fireEvent.click(await screen.findByRole("button", { name: "Войти через браузер" }));
    expect(await screen.findByRole("status")).toHaveTextContent(/^cancelled$/);
    expect(screen.getByRole("button", { name: "Войти через браузер" })).toBeEnabled();
  });

  it("takes tokens from the page address and drops them from it", async () => {
    window.history.replaceState(null, "", "/?tab=about#access_token=x&refresh_token=y");
    renderPanel();
    await waitFor(() => expect(window.location.hash).toBe(""));
    expect(window.location.pathname + window.location.search).toBe("/?tab=about");
    expect(screen.queryByText("Войти через браузер")).toBeNull();
    expect(keychain.get(P + "norik_access")).toBe("x");
    expect(keychain.get(P + "norik_refresh")).toBe("y");
  });
});
