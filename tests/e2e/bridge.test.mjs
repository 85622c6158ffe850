import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { Session, addSimMicrophone, control, sleep } from "./harness.mjs";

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
  const r = await s.invoke("plugin:sql|select", {
    db: "sqlite:talvo.db",
    query: "select 1",
    values: [],
  });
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
  await s.exec(
    `window.__seen = []; window.__TALVO_BRIDGE__.listen((n, p) => window.__seen.push([n, p]));`,
  );
  await s.use("main");
  const r = await s.invoke("plugin:event|emit_to", {
    target: "overlay",
    event: "ping",
    payload: { n: 1 },
  });
  assert.equal(r.ok, true);
  await s.use("overlay");
  const seen = await s.execAsync(`const done = arguments[arguments.length - 1];
    setTimeout(() => done(window.__seen), 200);`);
  assert.deepEqual(seen, [["ping", { n: 1 }]]);
});

test("moving a window reports its position and sends window://moved to its page", async () => {
  await s.use("main");
  await s.exec(
    `window.__moved = []; window.__TALVO_BRIDGE__.listen((n, p) => { if (n === "window://moved") window.__moved.push(p); });`,
  );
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

// Large payloads cross without their value as script source: answers as their JSON text in a
// string (a large text member held in the shell), bytes through the page origin's endpoint.
test("a large answer comes with its large member held, with the command's own result", async () => {
  await s.use("main");
  const { id: mic } = await addSimMicrophone(s, { seconds: 3 });
  assert.equal((await s.invoke("start_recording")).ok, true);
  await sleep(2000);
  // The recording's text stays in the shell until it is read; a call's bytes can name it.
  const r = await s.execAsync(`const done = arguments[arguments.length - 1];
    const bridge = window.__TALVO_BRIDGE__;
    bridge.invoke("stop_recording", {}).then(async (value) => {
      const keys = Object.keys(value);
      const held = bridge.held(value, "pcm_base64");
      const piece = (as) => bridge.invokeBytes("plugin:http|fetch", { clientConfig: { url: "http://127.0.0.1:9/" } },
        [new Uint8Array([1]), { held, as }]).then((v) => "fetched " + typeof v, String);
      const other = await piece("hex");
      const unheld = !!held && (await piece("base64"));
      done({ value, keys, held: held !== null, other, unheld });
    }, (error) => done({ error: String(error) }));`);
  await control(s.sock, "mic.vanish", { id: mic });
  assert.equal(r.error, undefined);
  assert.deepEqual(r.keys, [
    "pcm_base64",
    "sample_rate",
    "channels",
    "frames",
    "duration_ms",
    "source_rate",
    "source_channels",
  ]);
  assert.equal(r.held, true);
  assert.match(r.other, /neither bytes nor a held text/);
  assert.equal(r.unheld, "fetched number", "a held recording makes a request body");
  const pcm = Buffer.from(r.value.pcm_base64, "base64");
  assert.equal(pcm.toString("base64"), r.value.pcm_base64, "standard padded Base64");
  assert.equal(pcm.length, r.value.frames * 2);
  // Larger than an answer that goes inline as script.
  assert.ok(r.value.pcm_base64.length > 32 * 1024);
  // The page hands the same text back (a kept recording): the file holds the same PCM.
  const saved = await s.invoke("save_recording_wav", {
    pcmBase64: r.value.pcm_base64,
    sampleRate: 16000,
    channels: 1,
  });
  assert.equal(saved.ok, true, saved.error);
  assert.deepEqual(fs.readFileSync(saved.value).subarray(44), pcm);
});

test("a large answer that is no object, and one with text that needs escaping, arrive whole", async () => {
  await s.use("main");
  const text = '«Привет»\t"кавычки" \\ '.repeat(2000) + "конец";
  const appended = await s.invoke("append_transcript", {
    dateStr: new Date().toLocaleDateString("sv-SE"),
    timeStr: "10:11:12",
    appName: "Notes",
    text,
  });
  assert.equal(appended.ok, true, appended.error);
  const r = await s.invoke("read_recent_transcripts", { days: 1 });
  assert.equal(r.ok, true, r.error);
  assert.ok(JSON.stringify(r.value).length > 32 * 1024);
  assert.ok(r.value.join("").includes(`${text}\n`));
});

test("the endpoints refuse what the bridge refuses and serve what it serves", async () => {
  await s.use("main");
  const status = (path, init) =>
    s.execAsync(
      `const done = arguments[arguments.length - 1];
      fetch(arguments[0], arguments[1]).then(async (r) => done([r.status, await r.text()]), (e) => done(String(e)));`,
      [path, init],
    );
  assert.deepEqual(await status("/__talvo__/invoke", { method: "GET" }), [405, "a call is posted"]);
  assert.deepEqual(await status("/__talvo__/other", { method: "POST", body: "x" }), [
    404,
    "no such bridge endpoint",
  ]);
  const withBytes = (cmd, args) =>
    s.execAsync(
      `const done = arguments[arguments.length - 1];
      window.__TALVO_BRIDGE__.invokeBytes(arguments[0], arguments[1], new Uint8Array([0, 10, 255])).then(
        (value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
      [cmd, args],
    );
  assert.deepEqual(await withBytes("plugin:app|version", {}), { ok: true, value: "1.0.2" });
  await s.use("overlay");
  assert.deepEqual(
    await withBytes("plugin:http|fetch", { clientConfig: { url: "http://127.0.0.1:9/" } }),
    {
      ok: false,
      error: 'http.fetch not allowed on window "overlay"',
    },
  );
  const own = await withBytes("backend_info", {});
  assert.equal(own.ok, true, own.error);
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
