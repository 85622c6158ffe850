import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeBridge, removeBridge } from "@/test/fake-bridge";
import { UpdatesRow } from "./updates-row";
import { useAutostart } from "./use-autostart";
import { notInShellMessage, notInstallableMessage } from "./use-updater";

afterEach(removeBridge);

const update = { rid: 1, currentVersion: "1.0.2", version: "1.0.3", date: null, body: "Fixes" };

type Step = { event: string; data?: Record<string, unknown> } | "fail";

/**
 * A bridge whose updater offers `offers` in turn and plays `steps` on the download's channel,
 * each step's render done before the next; `seen` gets the page's text after each.
 */
function updaterBridge(offers: unknown[], steps: Step[] = [], seen: string[] = []) {
  const bridge = new FakeBridge("main");
  bridge.on("plugin:app|version", () => "1.0.2");
  let n = 0;
  bridge.on("plugin:updater|check", () => offers[Math.min(n++, offers.length - 1)]);
  bridge.on("plugin:updater|download_and_install", async (args) => {
    const id = (args.onEvent as { __channel: number }).__channel;
    for (const s of steps) {
      if (s === "fail") throw "signature: the update does not match its signature";
      // act flushes the render the event causes before the text is read, however busy the
      // machine is.
      await act(async () => {
        bridge.emit(`__channel:${id}`, s);
        await new Promise((r) => setTimeout(r, 0));
      });
      seen.push(document.body.textContent ?? "");
    }
    return null;
  });
  return bridge.install();
}

async function press(name: string) {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name }));
  });
}

describe("UpdatesRow", () => {
  it("checks only when asked and shows the running version", async () => {
    const bridge = updaterBridge([null]);
    render(<UpdatesRow />);
    expect(await screen.findByText("Текущая версия v1.0.2")).toBeInTheDocument();
    expect(bridge.callsOf("plugin:updater|check")).toHaveLength(0);
    // The version shown is not news; the check's answer is a status.
    expect(screen.queryByRole("status")).toBeNull();
    await press("Проверить");
    expect(await screen.findByRole("status")).toHaveTextContent("Актуальная версия");
  });

  it.each([
    ["notes", { ...update, body: "Fixes" }, "Fixes"],
    ["no notes", { ...update, body: null }, "Новая версия готова к установке"],
  ])("offers a newer version (%s)", async (_name, offer, subtitle) => {
    updaterBridge([offer]);
    render(<UpdatesRow />);
    await press("Проверить");
    expect(await screen.findByText("Доступна Talvo 1.0.3")).toBeInTheDocument();
    expect(await screen.findByText(subtitle)).toBeInTheDocument();
  });

  it("shows an empty subtitle for empty notes", async () => {
    updaterBridge([{ ...update, body: "" }]);
    const { container } = render(<UpdatesRow />);
    await press("Проверить");
    await screen.findByText("Доступна Talvo 1.0.3");
    const spans = container.querySelectorAll("[data-slot=updates-banner] .truncate");
    expect(spans[1].textContent).toBe("");
  });

  it("reports progress by the nearest whole percent, then the installed banner once installed", async () => {
    const seen: string[] = [];
    const bridge = updaterBridge(
      [update],
      [
        { event: "Started", data: { contentLength: 1000 } },
        ...[333, 333, 334].map((n) => ({ event: "Progress", data: { chunkLength: n } })),
        { event: "Finished" },
      ],
      seen,
    );
    render(<UpdatesRow />);
    await press("Проверить");
    await screen.findByText("Доступна Talvo 1.0.3");
    await press("Обновить");
    expect(await screen.findByText("Готово — перезапустите Talvo")).toBeInTheDocument();
    expect(await screen.findByText("Новая версия установлена")).toBeInTheDocument();
    expect(bridge.callsOf("plugin:updater|check")).toHaveLength(2);
    // The download's end is not the install's yet.
    expect(seen.map((t) => t.match(/Загрузка… (\d+)%/)?.[1])).toEqual([
      "0",
      "33",
      "67",
      "100",
      "100",
    ]);
  });

  it("returns to up to date when the update is gone at the second check", async () => {
    updaterBridge([update, null]);
    render(<UpdatesRow />);
    await press("Проверить");
    await screen.findByText("Доступна Talvo 1.0.3");
    await press("Обновить");
    expect(await screen.findByText("Актуальная версия")).toBeInTheDocument();
  });

  it("replaces the download by the error when verification fails after it, never saying it is done", async () => {
    const seen: string[] = [];
    updaterBridge([update], [{ event: "Started", data: {} }, { event: "Finished" }, "fail"], seen);
    render(<UpdatesRow />);
    await press("Проверить");
    await screen.findByText("Доступна Talvo 1.0.3");
    const install = screen.getByRole("button", { name: "Обновить" });
    install.focus();
    await press("Обновить");
    await waitFor(() =>
      expect(screen.getByRole("status")).toHaveTextContent(
        "signature: the update does not match its signature",
      ),
    );
    expect(seen.join(" | ")).not.toMatch(/Готово|установлена/);
    // The focus went with the banner to the row's button, not to the page.
    const check = await screen.findByRole("button", { name: "Проверить" });
    await waitFor(() => expect(check).toHaveFocus());
  });

  it("starts one install per press: the button is disabled while the check and download run", async () => {
    const bridge = updaterBridge([update]);
    render(<UpdatesRow />);
    await press("Проверить");
    await screen.findByText("Доступна Talvo 1.0.3");
    // The second check and the install answer only when let go.
    let finish = () => {};
    const held = new Promise<void>((r) => (finish = r));
    bridge.on("plugin:updater|check", async () => {
      await held;
      return update;
    });
    bridge.on("plugin:updater|download_and_install", async () => {
      await held;
      return null;
    });
    await press("Обновить");
    expect(screen.getByRole("button", { name: "Обновить" })).toBeDisabled();
    await press("Обновить");
    await act(async () => finish());
    await waitFor(() =>
      expect(bridge.callsOf("plugin:updater|download_and_install")).toHaveLength(1),
    );
    expect(bridge.callsOf("plugin:updater|check")).toHaveLength(2);
  });

  it("says so instead of offering the update when this copy cannot install it", async () => {
    const bridge = updaterBridge([{ ...update, installable: false }]);
    render(<UpdatesRow />);
    await press("Проверить");
    expect(await screen.findByText(notInstallableMessage("1.0.3"))).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Обновить" })).toBeNull();
    expect(bridge.callsOf("plugin:updater|download_and_install")).toHaveLength(0);
  });

  it("says the updater works only in the desktop build outside the shell", async () => {
    render(<UpdatesRow />);
    expect(await screen.findByText("Проверить наличие обновлений")).toBeInTheDocument();
    await press("Проверить");
    expect(await screen.findByText(notInShellMessage)).toBeInTheDocument();
  });
});

function AutostartSwitch() {
  const { on, toggle } = useAutostart();
  return (
    <button type="button" onClick={toggle}>
      {on ? "on" : "off"}
    </button>
  );
}

describe("useAutostart", () => {
  it("starts from the plug-in's answer and follows the switch", async () => {
    const bridge = new FakeBridge("main").on("plugin:autostart|is_enabled", () => true).install();
    render(<AutostartSwitch />);
    expect(await screen.findByText("on")).toBeInTheDocument();
    await press("on");
    expect(await screen.findByText("off")).toBeInTheDocument();
    expect(bridge.callsOf("plugin:autostart|disable")).toHaveLength(1);
  });

  it("falls back to what the plug-in reports when a switch fails", async () => {
    const bridge = new FakeBridge("main")
      .on("plugin:autostart|is_enabled", () => false)
      .on("plugin:autostart|enable", () => {
        throw "cannot write the entry";
      })
      .install();
    render(<AutostartSwitch />);
    await press("off");
    expect(await screen.findByText("off")).toBeInTheDocument();
    expect(bridge.callsOf("plugin:autostart|is_enabled")).toHaveLength(2);
  });
});
