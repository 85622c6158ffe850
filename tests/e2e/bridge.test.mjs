import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Session } from "./harness.mjs";

let s;
before(async () => {
  s = await Session.start();
});
after(async () => s && (await s.end()));

for (const label of ["main", "overlay"]) {
  test(`an own command answers from ${label} without any grant`, async () => {
    await s.use(label);
    const r = await s.invoke("frontmost_app");
    // Resolved, or rejected by the command itself: never refused for a missing grant.
    if (!r.ok) assert.doesNotMatch(r.error, /not allowed/);
  });

  test(`a granted shell command answers from ${label}`, async () => {
    await s.use(label);
    assert.deepEqual(await s.invoke("plugin:app|version"), { ok: true, value: "1.0.2" });
    const size = await s.invoke("plugin:window|outer_size");
    assert.equal(size.ok, true);
  });
}

test("the overlay calling the database is refused", async () => {
  await s.use("overlay");
  const r = await s.invoke("plugin:sql|select", { db: "sqlite:talvo.db", query: "select 1", values: [] });
  assert.equal(r.ok, false);
  assert.match(r.error, /not allowed on window "overlay"/);
});

test("the main window calling set_size is refused", async () => {
  await s.use("main");
  const r = await s.invoke("plugin:window|set_size", { width: 100, height: 100 });
  assert.equal(r.ok, false);
  assert.match(r.error, /not allowed on window "main"/);
});

test("an event emitted from one window reaches the other", async () => {
  await s.use("overlay");
  await s.exec(`window.__seen = []; window.__TALVO_BRIDGE__.listen((n, p) => window.__seen.push([n, p]));`);
  await s.use("main");
  const r = await s.invoke("plugin:event|emit_to", { target: "overlay", event: "ping", payload: { n: 1 } });
  assert.equal(r.ok, true);
  await s.use("overlay");
  const seen = await s.execAsync(`const done = arguments[arguments.length - 1];
    setTimeout(() => done(window.__seen), 200);`);
  assert.deepEqual(seen, [["ping", { n: 1 }]]);
});

test("moving a window reports its position and sends window://moved to its page", async () => {
  await s.use("main");
  await s.exec(`window.__moved = []; window.__TALVO_BRIDGE__.listen((n, p) => { if (n === "window://moved") window.__moved.push(p); });`);
  const r = await s.invoke("plugin:window|set_position", { x: 140, y: 90 });
  assert.equal(r.ok, true, r.error);
  const moved = await s.execAsync(`const done = arguments[arguments.length - 1];
    const start = Date.now();
    (function poll() {
      if (window.__moved.length || Date.now() - start > 3000) return done(window.__moved);
      setTimeout(poll, 50);
    })();`);
  assert.deepEqual(moved.at(-1), { x: 140, y: 90 });
  const pos = await s.invoke("plugin:window|outer_position");
  assert.deepEqual(pos, { ok: true, value: { x: 140, y: 90 } });
  const inner = await s.invoke("plugin:window|inner_position");
  assert.equal(inner.ok, true);
});

test("a text with a lone surrogate is kept with U+FFFD in its place", async () => {
  await s.use("main");
  const r = await s.execAsync(`const done = arguments[arguments.length - 1];
    const d = new Date(), p = (n) => String(n).padStart(2, "0");
    window.__TALVO_BRIDGE__.invoke("append_transcript", {
      dateStr: d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate()), timeStr: "10:11:12",
      appName: "Notes", text: "a" + String.fromCharCode(0xd800) + "b",
    }).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`);
  assert.deepEqual(r, { ok: true, value: null });
  assert.match(await s.transcripts(), /\na\uFFFDb\n/);
});
