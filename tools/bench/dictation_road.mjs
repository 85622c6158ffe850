// Dictation-road benchmark (run by tools/bench/dictation_road, not a test): the real
// application on the simulated desktop with the product API stand-in answering at once. For
// each of 20 dictations it measures
//   press → capture: from the push-to-talk press on the desktop to the recorder's
//                    "audio: recording started" log line;
//   release → text:  from the release to the text in the focused field, less the pipeline's
//                    600 ms tail (the stand-in's own time, well under a millisecond, included);
// and prints the medians and the worst. Press to capture covers the hot-key event, the page's
// pipeline and the recorder's start together.
import { test, before, after } from "node:test";
import fs from "node:fs";
import path from "node:path";
import {
  Session,
  control,
  sleep,
  startStandIns,
  waitFor,
  writeToneWav,
} from "../../tests/e2e/harness.mjs";

const rounds = Number(process.env.TALVO_BENCH_ROUNDS ?? 20);
const ptt = "CmdOrCtrl+Alt+Space";
const tailMs = 600;
let s;
let standIns;
let notes;

const logFile = () =>
  path.join(process.env.HOME, ".local/state/app.talvo.desktop/logs/Talvo.log");

// The wall-clock times (ms) of the recorder's start lines in the application's log.
function recordingStarts() {
  const text = fs.existsSync(logFile())
    ? fs.readFileSync(logFile(), "utf8")
    : "";
  const out = [];
  for (const m of text.matchAll(
    /^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\][^\n]*audio: recording started/gm,
  )) {
    out.push(Date.parse(m[1].replace(" ", "T"))); // local time, as the log writes it
  }
  return out;
}

const median = (xs) => {
  const a = [...xs].sort((x, y) => x - y);
  return a.length % 2
    ? a[(a.length - 1) / 2]
    : (a[a.length / 2 - 1] + a[a.length / 2]) / 2;
};

before(async () => {
  standIns = await startStandIns();
  s = await Session.start();
  await s.use("main");
  await s.exec(
    `localStorage.setItem("talvo-app-store", JSON.stringify({ state: { onboarded: true }, version: 25 }));`,
  );
  const wav = path.join(process.env.TALVO_E2E_WORK, "tone.wav");
  writeToneWav(wav, { seconds: 8 });
  await control(s.sock, "mic.add", { name: "Simulated microphone", wav });
  ({ pid: notes } = await control(s.sock, "desktop.app", {
    bundleId: "com.example.notes",
    name: "Notes",
    role: "AXTextArea",
    value: "",
  }));
  await s.signIn(await standIns.session());
  // The overlay shows the pipeline's state; each round waits there for idle before the next
  // press (a press while the last dictation is still finishing is ignored).
  await s.use("overlay");
});

const pipelineIdle = () =>
  waitFor(
    async () =>
      (await s.exec(
        `return document.querySelector('[data-slot="overlay"]')?.dataset.state`,
      )) === "idle",
    { interval: 20, what: "the pipeline back to idle" },
  );

after(async () => {
  if (s) await s.end();
  if (standIns) await standIns.stop();
});

test("dictation road", async () => {
  const pressToCapture = [];
  const releaseToText = [];
  await waitFor(
    async () =>
      (await control(s.sock, "hotkeys.press", { shortcut: ptt })).delivered,
    {
      what: "the hot key registered",
    },
  );
  await sleep(800);
  await control(s.sock, "hotkeys.release", { shortcut: ptt });
  await sleep(2500); // a first dictation warms the path; not counted
  await pipelineIdle();
  for (let i = 0; i < rounds; i++) {
    const text = `Раз ${i}`;
    await standIns.script("product", "/api/dictate", [{ text }]);
    await control(s.sock, "desktop.app", {
      pid: notes,
      role: "AXTextArea",
      value: "",
    });
    const before = recordingStarts().length;
    const pressed = Date.now();
    await control(s.sock, "hotkeys.press", { shortcut: ptt });
    const started = await waitFor(
      () => {
        const starts = recordingStarts();
        return starts.length > before ? starts[starts.length - 1] : null;
      },
      { interval: 5, what: "the recording's start" },
    );
    pressToCapture.push(started - pressed);
    await sleep(800);
    const released = performance.now();
    await control(s.sock, "hotkeys.release", { shortcut: ptt });
    await waitFor(
      async () =>
        (await control(s.sock, "desktop.value", { pid: notes })).startsWith(
          text,
        ),
      {
        interval: 2,
        what: "the dictated text",
      },
    );
    releaseToText.push(performance.now() - released - tailMs);
    await pipelineIdle();
    await sleep(300);
  }
  const row = (name, xs) =>
    console.log(
      `  ${name.padEnd(28)} median ${median(xs).toFixed(1).padStart(7)} ms   worst ${Math.max(
        ...xs,
      )
        .toFixed(1)
        .padStart(7)} ms`,
    );
  console.log(
    `dictation road, ${rounds} dictations (simulated desktop, stand-in answering at once)`,
  );
  row("press -> capture running", pressToCapture);
  row("release -> text, less 600 ms", releaseToText);
});
