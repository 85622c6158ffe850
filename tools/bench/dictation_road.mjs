// Dictation-road benchmark (run by tools/bench/dictation_road, not a test): the real
// application on the simulated desktop with the product API stand-in answering at once. For
// each recording length (TALVO_BENCH_SECONDS, a comma-separated list, 1 by default) and each of
// its dictations it measures
//   press → capture: from the push-to-talk press on the desktop to the recorder's
//                    "audio: recording started" log line;
//   release → text:  from the release to the text in the focused field, less the pipeline's
//                    600 ms tail (the stand-in's own time included);
//   the page's parts: the stop_recording call, the request from its building to the answer's
//                    head, and the paste, as the page timed them (its history row);
//   direct upload:   the same request (the body the stand-in received, rebuilt with the same
//                    parts and sizes) posted straight to the stand-in from this process, from
//                    the send to the whole answer;
// and prints the medians and the worst, and release → text beyond the direct upload. Press to
// capture covers the hot-key event, the page's pipeline and the recorder's start together.
// TALVO_BENCH_ROUNDS sets the dictations per length (else 20 at 1 s, fewer for longer ones).
import { test, before, after } from "node:test";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Session, control, sleep, startStandIns, waitFor } from "../../tests/e2e/harness.mjs";

const lengths = (process.env.TALVO_BENCH_SECONDS ?? "1").split(",").map(Number);
const roundsFor = (seconds) =>
  Number(process.env.TALVO_BENCH_ROUNDS ?? (seconds <= 1 ? 20 : seconds <= 30 ? 5 : seconds <= 90 ? 3 : 2));
const ptt = "CmdOrCtrl+Alt+Space";
const tailMs = 600;
let s;
let standIns;
let notes;
let session;

const logFile = () => path.join(process.env.HOME, ".local/state/app.talvo.desktop/logs/Talvo.log");

// The wall-clock times (ms) of the recorder's start lines in the application's log.
function recordingStarts() {
  const text = fs.existsSync(logFile()) ? fs.readFileSync(logFile(), "utf8") : "";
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
  return a.length % 2 ? a[(a.length - 1) / 2] : (a[a.length / 2 - 1] + a[a.length / 2]) / 2;
};

// The request the stand-in last received on /api/dictate, rebuilt as the page encodes it
// (parts in the page's order, the audio part's size, a boundary of the page's length) and
// posted straight to the stand-in: the milliseconds from the send to the whole answer.
async function directUpload() {
  const [last] = (await standIns.requests("product", { path: "/api/dictate" })).slice(-1);
  const boundary = `----TalvoFormBoundary${crypto.randomUUID().replace(/-/g, "")}`;
  const chunks = [];
  chunks.push(
    Buffer.from(
      `--${boundary}\r\nContent-Disposition: form-data; name="audio"; filename="audio.pcm"\r\n` +
        `Content-Type: application/octet-stream\r\n\r\n`,
    ),
    crypto.randomBytes(last.audio_bytes),
    Buffer.from("\r\n"),
  );
  for (const name of ["language", "polish", "prompt", "dictionary"]) {
    if (typeof last.form[name] !== "string") continue;
    chunks.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${last.form[name]}\r\n`));
  }
  chunks.push(Buffer.from(`--${boundary}--\r\n`));
  const body = Buffer.concat(chunks);
  const started = performance.now();
  const res = await fetch(`${standIns.productUrl}/api/dictate`, {
    method: "POST",
    headers: {
      authorization: `Bearer ${session.access_token}`,
      "content-type": `multipart/form-data; boundary=${boundary}`,
    },
    body,
  });
  await res.text();
  const ms = performance.now() - started;
  if (!res.ok) throw new Error(`direct upload: ${res.status}`);
  return { ms, bytes: body.length };
}

before(async () => {
  standIns = await startStandIns();
  s = await Session.start();
  await s.use("main");
  await s.exec(
    `localStorage.setItem("talvo-app-store", JSON.stringify({ state: { onboarded: true }, version: 25 }));`,
  );
  // A steady tone for as long as any recording lasts.
  await control(s.sock, "mic.add", { name: "Simulated microphone", hz: 440 });
  ({ pid: notes } = await control(s.sock, "desktop.app", {
    bundleId: "com.example.notes",
    name: "Notes",
    role: "AXTextArea",
    value: "",
  }));
  session = await standIns.session();
  await s.signIn(session);
  // The overlay shows the pipeline's state; each round waits there for idle before the next
  // press (a press while the last dictation is still finishing is ignored).
  await s.use("overlay");
});

const pipelineIdle = () =>
  waitFor(
    async () => (await s.exec(`return document.querySelector('[data-slot="overlay"]')?.dataset.state`)) === "idle",
    { interval: 20, timeout: 60000, what: "the pipeline back to idle" },
  );

after(async () => {
  if (s) await s.end();
  if (standIns) await standIns.stop();
});

async function dictation(i, holdMs) {
  const text = `Раз ${i}`;
  await standIns.script("product", "/api/dictate", [{ text }]);
  await control(s.sock, "desktop.app", { pid: notes, role: "AXTextArea", value: "" });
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
  await sleep(holdMs - (Date.now() - pressed));
  const released = performance.now();
  await control(s.sock, "hotkeys.release", { shortcut: ptt });
  await waitFor(async () => (await control(s.sock, "desktop.value", { pid: notes })).startsWith(text), {
    interval: 2,
    timeout: 120000,
    what: "the dictated text",
  });
  const releaseToText = performance.now() - released - tailMs;
  await pipelineIdle();
  // The page's own timings of the dictation (its history row): the stop_recording call, the
  // request (from building it to the answer's head) and the paste.
  await s.use("main");
  const [row] = await s.sql("SELECT finalize_ms, roundtrip_ms, paste_ms FROM history ORDER BY id DESC LIMIT 1");
  await s.use("overlay");
  return { pressToCapture: started - pressed, releaseToText, row };
}

test("dictation road", { timeout: 4 * 3600 * 1000 }, async () => {
  await waitFor(async () => (await control(s.sock, "hotkeys.press", { shortcut: ptt })).delivered, {
    what: "the hot key registered",
  });
  await sleep(800);
  await control(s.sock, "hotkeys.release", { shortcut: ptt });
  await sleep(2500); // a first dictation warms the path; not counted
  await pipelineIdle();
  const row = (name, xs) =>
    console.log(
      `  ${name.padEnd(30)} median ${median(xs).toFixed(1).padStart(7)} ms   worst ${Math.max(...xs)
        .toFixed(1)
        .padStart(7)} ms`,
    );
  console.log(`dictation road (simulated desktop, stand-in answering at once); load: ${os.loadavg().map((l) => l.toFixed(2)).join(" ")}`);
  for (const seconds of lengths) {
    const rounds = roundsFor(seconds);
    const pressToCapture = [];
    const releaseToText = [];
    const direct = [];
    const beyond = [];
    const stopCall = [];
    const request = [];
    const paste = [];
    let bytes = 0;
    for (let i = 0; i < rounds; i++) {
      const r = await dictation(i, Math.max(800, seconds * 1000));
      pressToCapture.push(r.pressToCapture);
      releaseToText.push(r.releaseToText);
      const d = await directUpload();
      direct.push(d.ms);
      beyond.push(r.releaseToText - d.ms);
      stopCall.push(r.row.finalize_ms);
      request.push(r.row.roundtrip_ms);
      paste.push(r.row.paste_ms);
      bytes = d.bytes;
      await sleep(300);
    }
    console.log(`${seconds} s recordings, ${rounds} dictations, request body ${(bytes / 1e6).toFixed(2)} MB`);
    row("press -> capture running", pressToCapture);
    row("release -> text, less 600 ms", releaseToText);
    row("direct upload of the body", direct);
    row("release -> text beyond direct", beyond);
    row("  page: stop_recording call", stopCall);
    row("  page: request to answer", request);
    row("  page: paste", paste);
  }
  console.log(`load after: ${os.loadavg().map((l) => l.toFixed(2)).join(" ")}`);
});
