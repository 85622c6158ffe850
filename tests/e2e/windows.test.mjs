import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Session, windows, sleep, waitFor } from "./harness.mjs";

let s;
before(async () => {
  s = await Session.start();
});
after(async () => s && (await s.end()));

test("the main window is shown at 480 x 740 and cannot be resized", async () => {
  const w = await windows(s.sock);
  assert.equal(w.main.visible, true);
  assert.deepEqual(w.main.innerSize, { width: 480, height: 740 });
  await s.use("main");
  await s.cmd("POST", "/window/rect", { width: 900, height: 900 }).catch(() => {});
  await sleep(300);
  const after = await windows(s.sock);
  assert.deepEqual(after.main.innerSize, { width: 480, height: 740 });
});

test("the overlay is shown by the main window's page without taking the focus", async () => {
  const w = await waitFor(
    async () => {
      const all = await windows(s.sock);
      return all.overlay.visible ? all : null;
    },
    { what: "overlay shown" },
  );
  assert.equal(w.overlay.focused, false);
});
