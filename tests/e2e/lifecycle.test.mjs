import { test } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import path from "node:path";
import { launch, socketPath, control, windows, waitFor, waitForWindows } from "./harness.mjs";

// Connections to a socket that say nothing, as a stuck or hostile client of this user holds them.
async function holdIdle(sock, n) {
  const held = [];
  for (let i = 0; i < n; i++) {
    const c = net.createConnection(sock);
    await new Promise((resolve, reject) => {
      c.once("connect", resolve);
      c.once("error", reject);
    });
    c.on("error", () => {}); // the instance may end a connection that says nothing
    held.push(c);
  }
  return { release: () => held.forEach((c) => c.destroy()) };
}

test("close hides main, a second launch with a link or bare brings it back, Quit ends with 0", async (t) => {
  const sock = socketPath("life");
  const app = launch(["--sim", "--control", sock]);
  t.after(() => app.exitCode === null && app.kill("SIGKILL"));
  await waitForWindows(sock);

  await control(sock, "window.request_close", { label: "main" });
  await waitFor(async () => (await windows(sock)).main.visible === false, { what: "main hidden" });
  assert.equal(app.exitCode, null, "the process goes on");

  const second = launch(["talvo://auth/complete"]);
  const ended = await second.exited;
  assert.deepEqual(ended, { code: 0, signal: null });
  await waitFor(async () => (await windows(sock)).main.visible === true, {
    what: "main shown again",
  });
  assert.match(
    app.output,
    /single-instance deep link: \["[^"]*talvo", "talvo:\/\/auth\/complete"\]/,
  );

  // A bare launch, as a desktop's menu entry starts it, brings the hidden window back too.
  await control(sock, "window.request_close", { label: "main" });
  await waitFor(async () => (await windows(sock)).main.visible === false, {
    what: "main hidden again",
  });
  assert.deepEqual(await launch([]).exited, { code: 0, signal: null });
  await waitFor(async () => (await windows(sock)).main.visible === true, {
    what: "main shown by a bare launch",
  });

  await control(sock, "tray.choose", { id: "quit" });
  const result = await app.exited;
  assert.deepEqual(result, { code: 0, signal: null });
  assert.match(app.output, /Talvo exited with code 0/);
});

test("a second launch with only options changes nothing and ends", async (t) => {
  const sock = socketPath("opts");
  const app = launch(["--sim", "--control", sock]);
  t.after(() => app.exitCode === null && app.kill("SIGKILL"));
  await waitForWindows(sock);
  await control(sock, "window.request_close", { label: "main" });
  await waitFor(async () => (await windows(sock)).main.visible === false, { what: "main hidden" });
  for (const arg of ["--verbose", "talvo:/single-slash", "TALVO://upper"]) {
    assert.deepEqual(await launch([arg]).exited, { code: 0, signal: null });
  }
  assert.equal((await windows(sock)).main.visible, false);
  app.kill("SIGTERM");
  assert.equal((await app.exited).code, 0);
});

test("idle connections hold up neither a second launch nor the control channel", async (t) => {
  const sock = socketPath("idle");
  const app = launch(["--sim", "--control", sock]);
  t.after(() => app.exitCode === null && app.kill("SIGKILL"));
  await waitForWindows(sock);
  const instance = path.join(
    process.env.XDG_RUNTIME_DIR,
    "app_talvo_desktop",
    "app_talvo_desktop_si.sock",
  );
  for (const held of [0, 8, 32]) {
    await control(sock, "window.request_close", { label: "main" });
    await waitFor(async () => (await windows(sock)).main.visible === false, {
      what: "main hidden",
    });
    const idle = await holdIdle(instance, held);
    const idleControl = await holdIdle(sock, held);
    const start = Date.now();
    const second = launch([]);
    // Within a second where a listener serving one connection at a time spends 5 s on each.
    await waitFor(async () => (await windows(sock)).main.visible === true, {
      what: `main shown with ${held} idle connections held`,
      timeout: 4000,
      interval: 20,
    });
    console.log(`hand-over with ${held} idle connections held: ${Date.now() - start} ms`);
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    idle.release();
    idleControl.release();
  }
  app.kill("SIGTERM");
  assert.equal((await app.exited).code, 0);
});
