// The overlay pill in the real application on the simulated desktop: the page's own
// push-to-talk registration receives the hot key, the overlay comes out under the cursor's
// monitor in its recording state with a wave that follows the simulated microphone, shows each
// pipeline state the main window sends it, and hides again. A screenshot of each state is kept
// in the run's artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Session, control, waitFor, windows } from "./harness.mjs";

const artefacts = process.env.TALVO_E2E_ARTEFACTS;
const screen = { width: 1920, height: 1080 }; // the Xvfb screen of tests/e2e/run

let s;
before(async () => {
  s = await Session.start();
});
after(async () => s && (await s.end()));

// What the overlay page shows: the pill's state, its badges and the wave bars' heights.
function pill() {
  return s.exec(`const q = (n) => document.querySelector('[data-slot="' + n + '"]');
    const row = q("overlay");
    return row && {
      state: row.getAttribute("data-state"),
      latched: !!document.querySelector('[aria-label="Запись зафиксирована (toggle)"]'),
      language: q("language-label") && q("language-label").textContent,
      hint: !!q("paste-hint"),
      toast: q("overlay-toast") && q("overlay-toast").textContent,
      bars: [...document.querySelectorAll('[data-slot="wave-bar"]')].map((b) => parseInt(b.style.height, 10)),
      // Every badge has finished coming in (or going).
      settled: [...row.children].slice(1).every((b) => getComputedStyle(b).opacity === "1"),
    };`);
}

// A spoken-like signal: a 220 Hz tone whose loudness swells and fades twice a second, 20 s long.
function swellingWav() {
  const rate = 16000;
  const n = rate * 20;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write("RIFF", 0);
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write("WAVEfmt ", 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20); // PCM
  buf.writeUInt16LE(1, 22); // mono
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write("data", 36);
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) {
    const t = i / rate;
    const loudness = 0.03 + 0.6 * Math.abs(Math.sin(2 * Math.PI * 1 * t));
    buf.writeInt16LE(Math.round(32767 * loudness * Math.sin(2 * Math.PI * 220 * t)), 44 + i * 2);
  }
  const file = path.join(process.env.TALVO_E2E_WORK, "swelling.wav");
  fs.writeFileSync(file, buf);
  return file;
}

// Sends one of the main window's events to the overlay, as the pipelines do.
async function fromMain(event, payload) {
  await s.use("main");
  const r = await s.invoke("plugin:event|emit_to", { target: "overlay", event, payload });
  assert.equal(r.ok, true, r.error);
}

async function shot(name) {
  if (!artefacts) return;
  const png = await s.cmd("GET", "/screenshot");
  fs.mkdirSync(artefacts, { recursive: true });
  fs.writeFileSync(path.join(artefacts, `overlay-${name}.png`), Buffer.from(png, "base64"));
}

// Waits in the overlay window until the pill matches, then keeps its picture.
async function expectPill(name, check) {
  await s.use("overlay");
  const seen = await waitFor(async () => {
    const p = await pill();
    return p && p.settled && check(p) ? p : null;
  }, { what: `overlay ${name}` });
  await shot(name);
  return seen;
}

test("push-to-talk shows the recording pill with a live wave under the cursor's monitor; release hides it", async () => {
  // The main window shows the idle pill at start (the overlay is always shown by default).
  await waitFor(async () => (await windows(s.sock)).overlay.visible, { what: "overlay shown" });
  await expectPill("idle", (p) => p.state === "idle");

  await s.use("main");
  await s.exec(`window.__hotkeys = [];
    window.__TALVO_BRIDGE__.listen((n, p) => { if (n === "talvo://hotkey") window.__hotkeys.push(p.state); });`);
  const hotkeys = (n) =>
    waitFor(async () => {
      const seen = await s.exec("return window.__hotkeys");
      return seen.length >= n ? seen : null;
    }, { what: `${n} hot-key events` });

  // The page registered the default push-to-talk accelerator itself.
  assert.deepEqual(await control(s.sock, "hotkeys.press", { shortcut: "CmdOrCtrl+Alt+Space" }), { delivered: true });
  assert.deepEqual(await hotkeys(1), ["pressed"]);

  // What the dictation pipeline does on "pressed": recording state, recorder on, and (in
  // hide-idle mode) the overlay placed under the cursor.
  await control(s.sock, "mic.add", { name: "Sim Mic", wav: swellingWav() });
  const start = await s.invoke("start_recording");
  assert.equal(start.ok, true, start.error);
  await fromMain("talvo://pipeline-state", "recording");
  const bottomMargin = 150;
  const shown = await s.invoke("set_overlay_visible", { visible: true, reposition: true, bottomMargin });
  assert.equal(shown.ok, true, shown.error);

  const first = await expectPill("recording", (p) => p.state === "recording" && Math.max(...p.bars) > 3);
  assert.equal(first.language, "RU");
  // The wave keeps moving with the microphone.
  await s.use("overlay");
  const samples = [];
  await waitFor(async () => {
    samples.push((await pill()).bars.join(","));
    return new Set(samples).size >= 3;
  }, { interval: 60, what: "a moving wave" });

  // Centred on the cursor's (only) monitor, its bottom edge the margin above the screen's.
  const w = (await windows(s.sock)).overlay;
  assert.equal(w.visible, true);
  assert.equal(w.innerSize.width, 116);
  assert.equal(w.position.y, screen.height - 56 - bottomMargin);
  assert.ok(Math.abs(w.position.x + w.innerSize.width / 2 - screen.width / 2) <= 36, JSON.stringify(w));

  await fromMain("talvo://latched", true);
  await expectPill("recording-latched", (p) => p.latched);
  await fromMain("talvo://latched", false);

  assert.deepEqual(await control(s.sock, "hotkeys.release", { shortcut: "CmdOrCtrl+Alt+Space" }), { delivered: true });
  assert.deepEqual(await hotkeys(2), ["pressed", "released"]);
  await fromMain("talvo://pipeline-state", "transcribing");
  const stop = await s.invoke("stop_recording");
  assert.equal(stop.ok, true, stop.error);
  assert.ok(stop.value.duration_ms > 0);
  const busy = await expectPill("transcribing", (p) => p.state === "transcribing" && p.bars.length === 0);
  assert.equal(busy.latched, false);

  await fromMain("talvo://pipeline-state", "pasting");
  await fromMain("talvo://paste-hint", true);
  await expectPill("pasting-paste-hint", (p) => p.state === "pasting" && p.hint);
  await fromMain("talvo://paste-hint", false);
  await fromMain("talvo://pipeline-state", "error");
  await expectPill("error", (p) => p.state === "error" && !p.hint);
  await fromMain("talvo://pipeline-state", "idle");
  await fromMain("talvo://overlay-toast", "Скопировано");
  await expectPill("idle-toast", (p) => p.state === "idle" && p.toast === "Скопировано");
  await waitFor(async () => (await windows(s.sock)).overlay.innerSize.width === 155, { what: "the toast's width" });
  await fromMain("talvo://overlay-toast", null);

  // Back to idle in hide-idle mode: the main window hides the overlay.
  await s.use("main");
  const hidden = await s.invoke("set_overlay_visible", { visible: false, reposition: false, bottomMargin });
  assert.equal(hidden.ok, true, hidden.error);
  await waitFor(async () => !(await windows(s.sock)).overlay.visible, { what: "overlay hidden" });
});
