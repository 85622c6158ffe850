// The main road, end to end: a signed-in user holds the push-to-talk hot key while the
// simulated microphone plays, releases it, and the recognised text lands in the focused field
// of another application, with a history row, a transcript line and the overlay back at rest.
// Then a dictation lost to the network is kept and resent, and Command Mode rewrites a
// selection in place.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Session, control, sleep, startStandIns, waitFor, writeToneWav } from "./harness.mjs";

const pttHotkey = "CmdOrCtrl+Alt+Space";
const commandHotkey = "CmdOrCtrl+Alt+K";
// How long the "user" holds a hot key while speaking.
const speakMs = 1200;

let s;
let standIns;
let notes;

async function sql(query) {
  const r = await s.invoke("plugin:sql|select", { db: "sqlite:talvo.db", query, values: [] });
  assert.equal(r.ok, true, r.error);
  return r.value;
}

// The overlay pill's state as its page shows it.
async function overlayState() {
  await s.use("overlay");
  const state = await s.exec(
    `const el = document.querySelector('[data-slot="overlay"]'); return el && el.dataset.state;`,
  );
  await s.use("main");
  return state;
}

async function holdAndSpeak(shortcut) {
  // The registration follows the sign-in; until then a press reaches nobody and starts nothing.
  await waitFor(async () => (await control(s.sock, "hotkeys.press", { shortcut })).delivered, {
    what: `${shortcut} registered`,
  });
  await sleep(speakMs);
  assert.deepEqual(await control(s.sock, "hotkeys.release", { shortcut }), { delivered: true });
}

// Signs in with these persisted settings (past onboarding, Command Mode on its accelerator).
// Both windows share the stored settings and each reads them only when its page loads, and a
// page that loaded before they were stored may write its own over them; so both pages are
// reloaded, and the seeding repeated until the stored settings hold.
async function signInWith(tokens, settings) {
  await waitFor(async () => {
    await s.use("main");
    await s.exec(
      `const item = JSON.parse(localStorage.getItem("talvo-app-store") || '{"state":{},"version":25}');
       Object.assign(item.state, arguments[0]);
       localStorage.setItem("talvo-app-store", JSON.stringify(item));`,
      [settings],
    );
    await s.use("overlay");
    await s.exec("setTimeout(() => location.reload(), 0)");
    await s.signIn(tokens);
    await s.use("overlay");
    await s.use("main");
    const item = JSON.parse(await s.exec(`return localStorage.getItem("talvo-app-store")`));
    return Object.entries(settings).every(([k, v]) => item?.state?.[k] === v);
  }, { timeout: 60000, what: "the stored settings" });
}

before(async () => {
  standIns = await startStandIns();
  s = await Session.start();
  const wav = path.join(process.env.TALVO_E2E_WORK, "tone.wav");
  writeToneWav(wav);
  await control(s.sock, "mic.add", { name: "Simulated microphone", wav });
  ({ pid: notes } = await control(s.sock, "desktop.app", {
    bundleId: "com.example.notes",
    name: "Notes",
    role: "AXTextArea",
    value: "",
  }));
  await signInWith(await standIns.session(), { onboarded: true, commandHotkeyMode: "command-combo" });
});

after(async () => {
  if (s) await s.end();
  if (standIns) await standIns.stop();
});

test("hold, speak, release: the text lands in the focused field, the history and the transcript", async () => {
  await standIns.script("product", "/api/dictate", [{ text: "Привет из Talvo" }]);
  await holdAndSpeak(pttHotkey);

  await waitFor(async () => (await control(s.sock, "desktop.value", { pid: notes })) === "Привет из Talvo ", {
    what: "the dictated text in the Notes field",
  });

  const rows = await waitFor(async () => {
    const r = await sql("SELECT polished, app_bundle_id, app_name, audio_path FROM history");
    return r.length > 0 ? r : null;
  }, { what: "the history row" });
  assert.equal(rows.length, 1);
  assert.deepEqual(rows[0], {
    polished: "Привет из Talvo",
    app_bundle_id: "com.example.notes",
    app_name: "Notes",
    audio_path: null,
  });

  const r = await s.invoke("read_recent_transcripts", { days: 1 });
  assert.equal(r.ok, true, r.error);
  assert.equal(r.value.length, 1);
  assert.match(r.value[0], /^## \d\d:\d\d:\d\d · Notes\nПривет из Talvo\n\n$/);

  await waitFor(async () => (await overlayState()) === "idle", { what: "the overlay at rest" });
  const [dictate] = await standIns.requests("product", { path: "/api/dictate" });
  assert.equal(dictate.form.audio.filename, "audio.pcm");
  assert.ok(dictate.audio_bytes > 0, "the recording went as PCM bytes");
});

test("a dictation lost to the network is kept and resent when the server is back", async () => {
  // Every attempt (three in all) loses its connection.
  await standIns.script("product", "/api/dictate", [{ close: true }, { close: true }, { close: true }]);
  await control(s.sock, "desktop.app", { pid: notes, role: "AXTextArea", value: "" });
  await holdAndSpeak(pttHotkey);

  const banner = await waitFor(
    () => s.exec(`return document.body.innerText.includes("Нет сети") ? document.body.innerText : null;`),
    { what: "the no-network banner" },
  );
  assert.match(banner, /error sending request/);
  const saved = await waitFor(async () => {
    const r = await s.invoke("read_recent_transcripts", { days: 1 });
    return r.ok ? r : null;
  });
  assert.equal(saved.value[0].split("## ").length - 1, 1, "nothing new in the transcript yet");

  // The network is back: the page hears it and resends the kept dictation.
  await standIns.script("product", "/api/dictate", [{ text: "Отправлено позже" }]);
  await s.exec(`window.dispatchEvent(new Event("online"));`);
  const rows = await waitFor(async () => {
    const r = await sql("SELECT polished, audio_path FROM history ORDER BY id");
    return r.length === 2 ? r : null;
  }, { what: "the resent dictation's history row" });
  assert.equal(rows[1].polished, "Отправлено позже");
  assert.match(rows[1].audio_path, /recordings\/\d+\.wav$/);
  assert.ok(fs.statSync(rows[1].audio_path).size > 44, "the kept recording's WAV file");
  const r = await s.invoke("read_recent_transcripts", { days: 1 });
  assert.match(r.value[0], /\nОтправлено позже\n\n$/);
  // A resent text goes to the history and the transcript, never into the focused field.
  assert.equal(await control(s.sock, "desktop.value", { pid: notes }), "");
});

test("Command Mode rewrites the selected text in place", async () => {
  await control(s.sock, "desktop.app", {
    pid: notes,
    role: "AXTextArea",
    value: "Встреча в пятницу",
    selectionStart: 0,
    selectionLength: Buffer.byteLength("Встреча в пятницу"),
  });
  await standIns.script("product", "/api/command", [{ result: "Meeting on Friday" }]);
  await holdAndSpeak(commandHotkey);

  await waitFor(async () => (await control(s.sock, "desktop.value", { pid: notes })) === "Meeting on Friday", {
    what: "the rewritten selection",
  });
  const [req] = await standIns.requests("product", { path: "/api/command" });
  assert.equal(req.form.selection, "Встреча в пятницу");
});
