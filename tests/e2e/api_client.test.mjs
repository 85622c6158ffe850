// The page's API client in the running application: every `api` method through the shell's
// HTTP plug-in, against the product API stand-in and the local backend test double.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import { fileURLToPath } from "node:url";
import {
  Session,
  backendControl,
  control,
  keepScreenshot,
  linkFakeBackend,
  startStandIns,
  waitFor,
} from "./harness.mjs";

// The client's entry chunk of the built page (its exports are kept for this suite, `api` among
// them); a chunk the bundler shares between pages may carry the same name.
const assets = fileURLToPath(new URL("../../web/dist/assets/", import.meta.url));
const apiChunk =
  "/assets/" +
  fs
    .readdirSync(assets)
    .find(
      (f) => /^api-.*\.js$/.test(f) && /\bas api[,}]/.test(fs.readFileSync(assets + f, "utf8")),
    );

// The backend test double stands in for the local backend for this suite only.
let unlinkBackend;

let s;
let standIns;

before(async () => {
  unlinkBackend = linkFakeBackend();
  standIns = await startStandIns();
  s = await Session.start();
  await s.signIn(await standIns.session());
});

after(async () => {
  if (s) await s.end();
  if (standIns) await standIns.stop();
  unlinkBackend?.();
});

// Calls `api.<method>(...args)` (or another export of the client) in the main window:
// {ok, value} or {ok: false, error} with the failure's message.
function call(name, ...args) {
  return s.execAsync(
    `const [chunk, name, args, done] = arguments;
     import(chunk)
       .then((m) => (name.includes(".") ? m.api[name.slice(4)](...args) : m[name](...args)))
       .then((value) => done({ ok: true, value: value === undefined ? null : value }),
             (e) => done({ ok: false, error: String(e && e.message !== undefined ? e.message : e) }));`,
    [apiChunk, name, args],
  );
}

async function ok(name, ...args) {
  const r = await call(name, ...args);
  assert.equal(r.ok, true, `${name}: ${r.error}`);
  return r.value;
}

// 0.25 s of 16 kHz mono 16-bit PCM.
const pcmBase64 = Buffer.alloc(8000, 0x11).toString("base64");

test("the local model operations reach the backend test double with its bearer token", async () => {
  await s.use("main");
  await waitFor(() => call("api.modelStatus").then((r) => r.ok), { what: "the backend hand-off" });
  assert.equal((await ok("api.modelStatus")).phase, "none");
  assert.equal((await ok("api.modelInstall")).phase, "downloading");
  assert.equal((await ok("api.modelPause")).paused, true);
  assert.equal((await ok("api.modelCancel")).phase, "none");
  const pause = await call("api.modelPause");
  assert.deepEqual(pause, { ok: false, error: "/api/model/pause: 409 no download in progress" });

  assert.equal((await ok("api.modelInstall", "small")).model, "small");
  const phases = [];
  for (let i = 0; i < 4; i++) phases.push((await ok("api.modelStatus")).phase);
  assert.deepEqual(phases, ["downloading", "downloading", "testing", "installed"]);
  assert.equal((await ok("api.modelDelete")).phase, "none");
});

test("the product API methods with the user's token, the 401 repeat and the dictation retries", async () => {
  // Only the product side: the identity stand-in keeps the signed-in session.
  await standIns.control("product", "reset", {});
  await s.use("main");
  assert.equal((await call("api.health")).ok, true);

  await standIns.script("product", "/api/dictate", [{ text: "привет мир" }]);
  const d = await ok("api.dictate", {
    pcmBase64,
    language: "ru",
    polish: false,
    prompt: "Talvo Norik",
    dictionary: '[{"term":"Talvo"}]',
  });
  assert.equal(d.raw, "привет мир");
  assert.equal(typeof d.roundtrip_ms, "number");
  const [sent] = await standIns.requests("product", { path: "/api/dictate" });
  assert.match(sent.headers.authorization, /^Bearer access-\d+$/);
  assert.deepEqual(sent.form, {
    audio: { filename: "audio.pcm", content_type: "application/octet-stream", bytes: 8000 },
    dictionary: '[{"term":"Talvo"}]',
    language: "ru",
    polish: "false",
    prompt: "Talvo Norik",
  });

  // 503, 503, then an answer: three attempts; other statuses are not retried.
  await standIns.script("product", "/api/dictate", [
    { status: 503, body: "busy" },
    { status: 503, body: "busy" },
    { text: "третья попытка" },
  ]);
  assert.equal((await ok("dictateWithRetry", { pcmBase64 })).raw, "третья попытка");
  await standIns.script("product", "/api/dictate", [{ status: 500, body: "boom" }]);
  assert.deepEqual(await call("dictateWithRetry", { pcmBase64 }), {
    ok: false,
    error: "/api/dictate: 500 boom",
  });
  assert.equal((await standIns.requests("product", { path: "/api/dictate" })).length, 5);

  const c = await ok("api.command", { selection: "", pcmBase64 });
  assert.deepEqual(Object.keys(c).sort(), [
    "language",
    "llm_ms",
    "raw_instruction",
    "stt_ms",
    "text",
    "total_ms",
  ]);
  const [cmd] = await standIns.requests("product", { path: "/api/command" });
  assert.equal(cmd.form.selection, "");

  // A refused token: the identity client renews once and the request goes again.
  await standIns.script("product", "/api/polish", [{ status: 401, body: "expired" }]);
  const p = await ok("api.polish", { raw: "привет мир", language: "ru" });
  assert.equal(typeof p.text, "string");
  const polishes = await standIns.requests("product", { path: "/api/polish" });
  assert.deepEqual(
    polishes.map((r) => r.status),
    [401, 200],
  );
  assert.notEqual(polishes[0].headers.authorization, polishes[1].headers.authorization);
  assert.deepEqual(polishes[1].json, { raw: "привет мир", language: "ru", dictionary: "" });

  const suggest = await ok("api.suggestDictionary", {
    term: "Talvo",
    existingReplaces: [],
    history: [{ raw: "talvo talva", language: "ru" }],
  });
  assert.ok(Array.isArray(suggest.suggestions));
  assert.ok(
    Array.isArray(
      (await ok("api.predictDictionary", { term: "Talvo", existingReplaces: ["talva"] }))
        .suggestions,
    ),
  );

  const before = await ok("api.usageTotals");
  assert.equal(await ok("api.backfillUsage", { words: 7, dictations: 2 }), null);
  const afterBackfill = await ok("api.usageTotals");
  assert.equal(afterBackfill.total_words, before.total_words + 7);
  assert.equal(afterBackfill.total_dictations, before.total_dictations + 2);
});

const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");

test("bodies reach the server byte for byte, a recording's as bytes beside the call", async () => {
  await s.use("main");
  // Larger than the page sends as Base64: the form goes to the shell as bytes.
  const pcm = Buffer.from(Array.from({ length: 100000 }, (_, i) => (i * 7) % 256));
  await standIns.script("product", "/api/dictate", [{ text: "длинная запись" }]);
  const before = (await standIns.requests("product", { path: "/api/dictate" })).length;
  const d = await ok("api.dictate", {
    pcmBase64: pcm.toString("base64"),
    language: "ru",
    polish: false,
  });
  assert.equal(d.raw, "длинная запись");
  const [sent] = (await standIns.requests("product", { path: "/api/dictate" })).slice(before);
  assert.deepEqual(sent.form, {
    audio: { filename: "audio.pcm", content_type: "application/octet-stream", bytes: 100000 },
    language: "ru",
    polish: "false",
  });
  assert.equal(sent.file_sha256.audio, sha256(pcm));

  // Any body, every byte value in it, through either door of the bridge.
  const { access_token } = await standIns.session();
  for (const [size, asBytes] of [
    [1000, false],
    [300000, true],
  ]) {
    const r = await s.execAsync(
      `const [url, token, size, asBytes, done] = arguments;
       const bytes = Uint8Array.from({ length: size }, (_, i) => (i * 13) % 256);
       const b = window.__TALVO_BRIDGE__;
       const clientConfig = { method: "POST", url, data: null,
         headers: [["content-type", "application/octet-stream"], ["authorization", "Bearer " + token]] };
       const rid = asBytes
         ? b.invokeBytes("plugin:http|fetch", { clientConfig }, bytes)
         : b.invoke("plugin:http|fetch", { clientConfig: { ...clientConfig, data: btoa(String.fromCharCode(...bytes)) } });
       rid.then(async (rid) => {
         const head = await b.invoke("plugin:http|fetch_send", { rid });
         await b.invoke("plugin:http|fetch_read_body", { rid });
         done({ status: head.status });
       }).catch((e) => done({ error: String(e) }));`,
      [`${standIns.productUrl}/api/dictate`, access_token, size, asBytes],
    );
    assert.equal(r.error, undefined);
    const [req] = (await standIns.requests("product", { path: "/api/dictate" })).slice(-1);
    const bytes = Buffer.from(Array.from({ length: size }, (_, i) => (i * 13) % 256));
    assert.equal(req.body_bytes, size);
    assert.equal(req.body_sha256, sha256(bytes), `${size} bytes`);
  }
});

test("local dictation goes to the backend and is polished on the product API server; the banner shows a failure with its actions", async () => {
  // Only the product side: the identity stand-in keeps the signed-in session.
  await standIns.control("product", "reset", {});
  await s.use("main");
  // The modifier-only listener fails without Input Monitoring: its failure fills the banner.
  await control(s.sock, "permissions.set", { inputMonitoring: false });
  // Persisted settings (past onboarding, so the panel shows): store them and load the page again.
  await s.exec(`const item = JSON.parse(localStorage.getItem("talvo-app-store")) ?? { state: {}, version: 25 };
    Object.assign(item.state, { sttMode: "local", hotkeyMode: "fn-hold", onboarded: true });
    localStorage.setItem("talvo-app-store", JSON.stringify(item));`);
  // The start-up check keeps a stored "local" only while the backend reports an installed model.
  const info = await s.invoke("backend_info");
  const backend = (verb, body) =>
    backendControl(info.value.port, info.value.bearer_token, verb, body);
  await backend("reset", {});
  await backend("model", { phase: "installed", model: "small-q8_0" });
  await s.cmd("POST", "/refresh", {});
  await waitFor(() => call("api.modelStatus").then((r) => r.ok), { what: "the backend hand-off" });

  await backend("script", { path: "/api/dictate", answers: [{ text: "локальный текст" }] });
  const plain = await ok("api.dictate", { pcmBase64, language: "ru", polish: false });
  assert.equal(plain.raw, "локальный текст");
  assert.equal(plain.polished, false);
  const [local] = await backend("requests?path=/api/dictate");
  assert.equal(local.audio_bytes, 8000);
  assert.deepEqual(Object.fromEntries(Object.entries(local.form).filter(([k]) => k !== "audio")), {
    language: "ru",
    polish: "false",
    stt: "local",
  });

  const polished = await ok("api.dictate", { pcmBase64, polish: true, dictionary: "[]" });
  const [p] = await standIns.requests("product", { path: "/api/polish" });
  assert.deepEqual(p.json, { raw: polished.raw, language: "", dictionary: "[]" });
  assert.equal(polished.total_ms, 250 + polished.llm_ms);
  assert.equal((await standIns.requests("product", { path: "/api/dictate" })).length, 0);

  const banner = await waitFor(
    () =>
      s.exec(`const b = document.querySelector('[data-slot="error-banner"]');
      return b && { kind: b.dataset.kind, text: b.textContent,
        buttons: [...b.querySelectorAll("button")].map((x) => x.textContent || x.getAttribute("aria-label")) };`),
    { what: "the error banner" },
  );
  assert.equal(banner.kind, "macos_permission");
  assert.match(banner.text, /macOS permission не выдан/);
  assert.deepEqual(banner.buttons, ["Input Monitoring", "Accessibility", "Скрыть"]);
  await keepScreenshot(s, "error-banner");
  await s.exec(
    `[...document.querySelectorAll('[data-slot="error-banner"] button')].find((b) => b.textContent === "Input Monitoring").click();`,
  );
  const opened = await waitFor(
    async () => {
      const list = await control(s.sock, "opener.opened");
      return list.length > 0 && list;
    },
    { what: "the System Settings pane" },
  );
  assert.match(JSON.stringify(opened), /Privacy_ListenEvent/);
});
