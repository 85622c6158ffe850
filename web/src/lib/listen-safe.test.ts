import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, FakeBridge, removeBridge } from "@/test/fake-bridge";
import { listenSafe } from "./listen-safe";

afterEach(removeBridge);

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("listenSafe", () => {
  it("disposed before the subscription stands: undone once it stands, nothing delivered", async () => {
    const b = new FakeBridge().install();
    const stands = deferred<null>();
    b.on("plugin:event|listen", () => stands.promise);
    const handler = vi.fn();
    const dispose = listenSafe("talvo://hotkey", handler);
    dispose();
    stands.resolve(null);
    await flush();
    b.emit("talvo://hotkey", { state: "Pressed" });
    expect(handler).not.toHaveBeenCalled();
    expect(b.callsOf("plugin:event|unlisten")).toHaveLength(1);
  });

  it("disposed afterwards: undone at once", async () => {
    const b = new FakeBridge().install();
    const handler = vi.fn();
    const dispose = listenSafe("talvo://copy-last", handler);
    await flush();
    b.emit("talvo://copy-last", null);
    dispose();
    b.emit("talvo://copy-last", null);
    expect(handler).toHaveBeenCalledTimes(1);
    expect(b.callsOf("plugin:event|unlisten")).toHaveLength(1);
  });

  it("a failed subscription warns with its label and the disposer does nothing", async () => {
    const b = new FakeBridge().install();
    b.on("plugin:event|listen", () => Promise.reject("not allowed"));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const dispose = listenSafe("talvo://cancel", () => {}, "cancel");
    await flush();
    expect(warn).toHaveBeenCalledWith("listen failed (cancel):", "not allowed");
    dispose();
    expect(b.callsOf("plugin:event|unlisten")).toHaveLength(0);
  });
});
