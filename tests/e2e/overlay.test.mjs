// The overlay pill in the real application on the simulated desktop, signed in against the
// service stand-ins: the push-to-talk hot key that the page registered starts the dictation
// pipeline, and the overlay comes out under the cursor's monitor in its recording state with a
// wave that follows the simulated microphone; releasing it transcribes, pastes and hides the
// overlay again. The pill's other states are then driven by the main window's events. A
// screenshot of each state is kept in the run's artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  Session,
  addSimApp,
  control,
  keepScreenshot,
  screenPicture,
  startStandIns,
  waitFor,
  windows,
} from "./harness.mjs";

const screen = { width: 1920, height: 1080 }; // the Xvfb screen of tests/e2e/run
const bottomMargin = 150; // the default overlayBottomMargin

let standIns;
let s;
before(async () => {
  standIns = await startStandIns();
  s = await Session.start();
  // Hide-idle mode, so the overlay comes out for a dictation and goes away after it.
  await s.signInWith(await standIns.session(), { onboarded: true, hideIdleOverlay: true });
});
after(async () => {
  // The settings live in the run's shared home: leave the next suite the defaults.
  await s?.use("main");
  await s?.exec(`localStorage.removeItem("talvo-app-store")`);
  await s?.end();
  await standIns?.stop();
});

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

const shot = (name) => keepScreenshot(s, `overlay-${name}`);

// Waits in the overlay window until the pill matches, then keeps its picture.
async function expectPill(name, check) {
  await s.use("overlay");
  const seen = await waitFor(
    async () => {
      const p = await pill();
      return p && p.settled && check(p) ? p : null;
    },
    { what: `overlay ${name}` },
  );
  await shot(name);
  return seen;
}

const overlayWindow = async () => (await windows(s.sock)).overlay;

// The brightest pixel of the idle mark on the screen (the pill's centre is 22 px from the
// overlay's left, in the middle of its height).
const markPeak = (picture, at) => {
  let peak = 0;
  for (let y = at.y + 19; y <= at.y + 37; y++)
    for (let x = at.x + 13; x <= at.x + 31; x++) peak = Math.max(peak, picture.pixel(x, y)[0]);
  return peak;
};

test("the idle mark breathes from the start, before any dictation, drawn by the shell", async () => {
  await s.use("main");
  const shown = await s.invoke("set_overlay_visible", {
    visible: true,
    reposition: true,
    bottomMargin,
  });
  assert.equal(shown.ok, true, shown.error);
  try {
    await s.use("overlay");
    // The page's mark stands at the breath's rest and asks the shell for the breath.
    const mark = () =>
      s.exec(`const m = document.querySelector('[data-slot="idle-mark"] > span');
        return m && { opacity: getComputedStyle(m).opacity, breath: m.getAttribute("data-native-breath") };`);
    const asked = await waitFor(async () => (await mark())?.breath && mark(), {
      what: "the breath asked of the shell",
    });
    assert.equal(Number(asked.opacity), 0.78);
    assert.deepEqual(JSON.parse(asked.breath), {
      periodMs: 2600,
      opacity: [0.78, 1],
      scale: [1, 1.08],
      ease: [0.42, 0, 0.58, 1],
    });
    const at = (await overlayWindow()).position;
    // The pill comes in over 0.2 s once its window is mapped: the period is sampled from when
    // the mark stands on the screen.
    await waitFor(() => markPeak(screenPicture(), at) >= 195, { what: "the mark on the screen" });
    // The screen over a little more than one 2.6 s breath: white at 0.78 over the pill's colour
    // (about 202) at rest, full white at the peak. It stays within that range and moves.
    const peaks = [];
    const t0 = Date.now();
    for (let i = 0; Date.now() - t0 < 2900; i++) {
      const picture = screenPicture(
        process.env,
        `overlay-idle-breath-${String(i).padStart(2, "0")}`,
        {
          ...at,
          width: 44,
          height: 56,
        },
      );
      peaks.push(markPeak(picture, at));
      await new Promise((r) => setTimeout(r, 150));
    }
    assert.ok(
      peaks.every((p) => p >= 195 && p <= 255),
      `the mark's brightest pixel ${peaks}`,
    );
    assert.ok(Math.max(...peaks) - Math.min(...peaks) >= 30, `the mark stands still: ${peaks}`);
    // The page itself draws nothing meanwhile: its copy of the mark has not moved.
    assert.equal(Number((await mark()).opacity), 0.78);
    await shot("idle-breathing");
  } finally {
    // Hide-idle mode again for the next case.
    await s.use("main");
    await s.invoke("set_overlay_visible", { visible: false, reposition: false, bottomMargin });
  }
});

test("push-to-talk shows the recording pill with a live wave under the cursor's monitor; release pastes and hides it", async () => {
  // Idle in hide-idle mode: the main window has hidden the overlay.
  await waitFor(async () => !(await overlayWindow()).visible, {
    what: "overlay hidden while idle",
  });

  const pid = await addSimApp(s);
  await control(s.sock, "mic.add", { name: "Sim Mic", wav: swellingWav() });
  // The answer waits a little, so the transcribing state can be seen.
  await standIns.script("product", "/api/dictate", [{ text: "привет из оверлея", delay_ms: 1500 }]);

  // The page registered the default push-to-talk accelerator itself once signed in.
  await waitFor(
    async () =>
      (await control(s.sock, "hotkeys.press", { shortcut: "CmdOrCtrl+Alt+Space" })).delivered,
    {
      what: "the page's push-to-talk registration",
    },
  );

  const first = await expectPill(
    "recording",
    (p) => p.state === "recording" && Math.max(...p.bars) > 3,
  );
  assert.equal(first.language, "RU");
  assert.equal(first.latched, false);
  // The wave keeps moving with the microphone.
  const samples = [];
  await waitFor(
    async () => {
      samples.push((await pill()).bars.join(","));
      return new Set(samples).size >= 3;
    },
    { interval: 60, what: "a moving wave" },
  );

  // Placed under the cursor: centred on its (only) monitor, the bottom margin above its bottom.
  const w = await overlayWindow();
  assert.equal(w.visible, true);
  assert.equal(w.innerSize.width, 116);
  assert.equal(w.position.y, screen.height - 56 - bottomMargin);
  assert.ok(
    Math.abs(w.position.x + w.innerSize.width / 2 - screen.width / 2) <= 36,
    JSON.stringify(w),
  );

  assert.deepEqual(await control(s.sock, "hotkeys.release", { shortcut: "CmdOrCtrl+Alt+Space" }), {
    delivered: true,
  });
  await expectPill("transcribing", (p) => p.state === "transcribing" && p.bars.length === 0);

  let value;
  await waitFor(
    async () => (value = await control(s.sock, "desktop.value", { pid })) === "привет из оверлея ",
    {
      what: "the text pasted into Notes",
    },
  ).catch(async (e) => {
    await s.use("main");
    const text = await s.exec("return document.body.innerText");
    const reqs = await standIns.requests("product");
    throw new Error(
      `${e.message}: ${JSON.stringify(value)}; page: ${text}; requests: ${JSON.stringify(reqs).slice(0, 600)}`,
    );
  });
  await waitFor(async () => !(await overlayWindow()).visible, {
    what: "overlay hidden after the dictation",
  });
});

test("the pill shows each state the main window sends it", async () => {
  await s.use("main");
  const shown = await s.invoke("set_overlay_visible", {
    visible: true,
    reposition: true,
    bottomMargin,
  });
  assert.equal(shown.ok, true, shown.error);
  await expectPill("idle", (p) => p.state === "idle");

  await fromMain("talvo://pipeline-state", "recording");
  await fromMain("talvo://latched", true);
  await expectPill("recording-latched", (p) => p.state === "recording" && p.latched);
  await fromMain("talvo://latched", false);
  await fromMain("talvo://pipeline-state", "pasting");
  await fromMain("talvo://paste-hint", true);
  await expectPill("pasting-paste-hint", (p) => p.state === "pasting" && p.hint && !p.latched);
  await fromMain("talvo://paste-hint", false);
  await fromMain("talvo://pipeline-state", "error");
  await expectPill("error", (p) => p.state === "error" && !p.hint);
  await fromMain("talvo://pipeline-state", "idle");
  await fromMain("talvo://overlay-toast", "Скопировано");
  await expectPill("idle-toast", (p) => p.state === "idle" && p.toast === "Скопировано");
  await waitFor(async () => (await overlayWindow()).innerSize.width === 155, {
    what: "the toast's width",
  });
  await fromMain("talvo://overlay-toast", null);
  await waitFor(async () => (await overlayWindow()).innerSize.width === 44, {
    what: "the idle width",
  });
});
