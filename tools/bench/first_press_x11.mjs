// First-press benchmark (run by tools/bench/first_press_app, not a test): the real application
// on a private X11 desktop with its real backends, recording from the sound server of the
// caller's session (PULSE_SERVER; a PulseAudio null source will do). For a few fresh starts it
// measures press → capture (from the hot-key press to the recorder's "audio: recording started"
// log line) of the first dictation after the start and of the later ones, and prints them with
// the first against the later ones' median. TALVO_BENCH_SOUNDS=off turns the cue tones off;
// TALVO_BENCH_KEEP_LOG=<path> keeps each start's application log as <path>.<start>.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { Session, sleep, startStandIns, waitFor } from "../../tests/e2e/harness.mjs";
import { hotkeys } from "../../tests/e2e/road.mjs";
import { X11Desktop } from "../../tests/e2e/x11_desktop.mjs";
import { median } from "./probe.mjs";

const starts = Number(process.env.TALVO_BENCH_STARTS ?? 3);
const presses = Number(process.env.TALVO_BENCH_PRESSES ?? 4);
const soundsEnabled = process.env.TALVO_BENCH_SOUNDS !== "off";
const sound = Object.fromEntries(
  ["PULSE_SERVER", "PULSE_COOKIE", "XDG_RUNTIME_DIR"]
    .filter((k) => process.env[k])
    .map((k) => [k, process.env[k]]),
);

function recordingStarts(log) {
  const text = fs.existsSync(log) ? fs.readFileSync(log, "utf8") : "";
  return [
    ...text.matchAll(
      /^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\][^\n]*audio: recording started/gm,
    ),
  ].map((m) => Date.parse(m[1].replace(" ", "T")));
}

async function oneStart(standIns, run) {
  const x11 = await X11Desktop.start({ secrets: true });
  const log = path.join(x11.work, "talvo.log");
  let s;
  try {
    const hands = await x11.hands();
    s = await Session.start([], { desktop: x11.env, env: sound, output: log });
    await s.signInWith(await standIns.session(), { onboarded: true, soundsEnabled });
    await s.waitText(/Слов всего/);
    await sleep(1500); // the rest of the start-up settles
    const times = [];
    for (let i = 0; i < presses; i++) {
      await standIns.script("product", "/api/dictate", [{ text: `Раз ${i}` }]);
      const before = recordingStarts(log).length;
      const pressed = Date.now();
      await hands.press(hotkeys.ptt);
      const started = await waitFor(
        () => {
          const all = recordingStarts(log);
          return all.length > before ? all[before] : null;
        },
        { interval: 5, timeout: 20000, what: "the recording's start" },
      );
      times.push(started - pressed);
      await sleep(Math.max(0, 1000 - (Date.now() - pressed)));
      await hands.release(hotkeys.ptt);
      await sleep(2500);
    }
    console.log(`  start ${run}: first ${times[0]} ms, later ${times.slice(1).join(" ")} ms`);
    return times;
  } finally {
    await s?.end();
    if (process.env.TALVO_BENCH_KEEP_LOG)
      fs.copyFileSync(log, `${process.env.TALVO_BENCH_KEEP_LOG}.${run}`);
    await x11.stop();
  }
}

test("first press", { timeout: 3600 * 1000 }, async () => {
  const standIns = await startStandIns();
  try {
    console.log(
      `first press (X11 desktop, real audio); load: ${os
        .loadavg()
        .map((l) => l.toFixed(2))
        .join(" ")}`,
    );
    const first = [];
    const later = [];
    for (let r = 1; r <= starts; r++) {
      const t = await oneStart(standIns, r);
      first.push(t[0]);
      later.push(...t.slice(1));
    }
    console.log(
      `  median: first ${median(first)} ms, later ${median(later)} ms, first/later ${(median(first) / median(later)).toFixed(2)}`,
    );
    console.log(
      `load after: ${os
        .loadavg()
        .map((l) => l.toFixed(2))
        .join(" ")}`,
    );
  } finally {
    await standIns.stop();
  }
});
