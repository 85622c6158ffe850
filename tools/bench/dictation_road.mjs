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
// With TALVO_BENCH_TRACE=1 the application writes its timing trace (shell/trace.h) and each
// length adds the stop's native points, from the stop's message reaching the shell to its
// answer's script (tools/bench/trace.mjs); TALVO_BENCH_APP_ENV ("NAME=value ...") adds to the
// application's environment.
//
// Memory: the PSS of the application's processes (the UI process, the main window's and the
// overlay's web processes) at rest signed in beside the peer's, and after the 10th dictation,
// every 50th and the last. Idle: after the last dictation, TALVO_BENCH_IDLE_S seconds (60 by
// default, 0 skips it) in the tray with the overlay shown and sounds on, beside the peer
// program showing the same breathing mark, then as long with the overlay hidden beside the
// plain peer: CPU and wake-ups over all processes of each, measured over the same span, and
// their ratios. Last, the latency of resuming a suspended audio context in the main window's
// page (what the first tone after an idle spell waits for).
import { test, before, after } from "node:test";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Session, control, sleep, startStandIns, waitFor } from "../../tests/e2e/harness.mjs";
import {
  findProcess,
  idleCost,
  median,
  peerBin,
  pssByRole,
  pssText,
  startPeer,
  stopPeer,
} from "./probe.mjs";
import { traceOptions, tracePoints, tracing } from "./trace.mjs";

const lengths = (process.env.TALVO_BENCH_SECONDS ?? "1").split(",").map(Number);
const roundsFor = (seconds) =>
  Number(
    process.env.TALVO_BENCH_ROUNDS ??
      (seconds <= 1 ? 20 : seconds <= 30 ? 5 : seconds <= 90 ? 3 : 2),
  );
const idleSeconds = Number(process.env.TALVO_BENCH_IDLE_S ?? 60);
let dictations = 0; // counted over every length, for the PSS samples and the idle phase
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
    chunks.push(
      Buffer.from(
        `--${boundary}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${last.form[name]}\r\n`,
      ),
    );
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
  s = await Session.start([], traceOptions());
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
    async () =>
      (await s.exec(`return document.querySelector('[data-slot="overlay"]')?.dataset.state`)) ===
      "idle",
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
  const releasedWall = Date.now();
  await control(s.sock, "hotkeys.release", { shortcut: ptt });
  await waitFor(
    async () => (await control(s.sock, "desktop.value", { pid: notes })).startsWith(text),
    {
      interval: 2,
      timeout: 120000,
      what: "the dictated text",
    },
  );
  const releaseToText = performance.now() - released - tailMs;
  const textWall = Date.now();
  await pipelineIdle();
  // The page's own timings of the dictation (its history row): the stop_recording call, the
  // request (from building it to the answer's head) and the paste.
  await s.use("main");
  const [row] = await s.sql(
    "SELECT finalize_ms, roundtrip_ms, paste_ms FROM history ORDER BY id DESC LIMIT 1",
  );
  await s.use("overlay");
  // With TALVO_BENCH_TRACE=1: the native points of the stop after the release, as
  // milliseconds from the stop's message reaching the shell to its answer's script.
  let trace = null;
  let timeline = null;
  if (tracing) {
    const points = tracePoints(releasedWall);
    const first = points.find((p) => p.point === "stop_recording");
    // Every point's first time from the stop's call until the text was seen (or, for a point
    // only before it, from the release), less the tail: a fetch during the tail does not
    // stand for the dictation's.
    timeline = {};
    for (const after of [true, false])
      for (const p of points)
        if (p.ms <= textWall && !(p.point in timeline) && (!after || (first && p.ms >= first.ms)))
          timeline[p.point] = p.ms - releasedWall - tailMs;
    const last = first && points.find((p) => p.point === "answer_script" && p.ms >= first.ms);
    if (last) {
      trace = {};
      for (const p of points)
        if (p.ms >= first.ms && p.ms <= last.ms && !(p.point in trace))
          trace[p.point] = p.ms - first.ms;
    }
  }
  return { pressToCapture: started - pressed, releaseToText, row, trace, timeline };
}

test("dictation road", { timeout: 4 * 3600 * 1000 }, async () => {
  await atRest();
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
  console.log(
    `dictation road (simulated desktop, stand-in answering at once); load: ${os
      .loadavg()
      .map((l) => l.toFixed(2))
      .join(" ")}`,
  );
  const pss = [];
  for (const seconds of lengths) {
    const rounds = roundsFor(seconds);
    const pressToCapture = [];
    const releaseToText = [];
    const direct = [];
    const beyond = [];
    const stopCall = [];
    const request = [];
    const paste = [];
    const traces = [];
    const timelines = [];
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
      if (r.trace) traces.push(r.trace);
      if (r.timeline) timelines.push(r.timeline);
      bytes = d.bytes;
      await sleep(300);
      dictations += 1;
      if (dictations === 10 || dictations % 50 === 0) pss.push([dictations, await settledPss()]);
    }
    console.log(
      `${seconds} s recordings, ${rounds} dictations, request body ${(bytes / 1e6).toFixed(2)} MB`,
    );
    row("press -> capture running", pressToCapture);
    row("release -> text, less 600 ms", releaseToText);
    row("direct upload of the body", direct);
    row("release -> text beyond direct", beyond);
    row("  page: stop_recording call", stopCall);
    row("  page: request to answer", request);
    row("  page: paste", paste);
    const table = (list, label) => {
      const points = [...new Set(list.flatMap((t) => Object.keys(t)))];
      const at = (k) => list.filter((t) => k in t).map((t) => t[k]);
      points.sort((a, b) => median(at(a)) - median(at(b)));
      for (const k of points) row(`${label}${k}`, at(k));
    };
    if (traces.length) table(traces, "  native: ");
    // The release's road through both sides: each call (by command), its answer ("answered"
    // when the command is done, "answer" when it goes to the page) and event, in ms after the
    // release less the tail; "text" is when the text was seen in the field.
    if (timelines.length) {
      console.log("  after the release, less the tail (first of each after the stop's call):");
      table(
        timelines.map((t, i) => ({ ...t, text: releaseToText[i] })),
        "    ",
      );
    }
  }
  if (pss.at(-1)?.[0] !== dictations) pss.push([dictations, await settledPss()]);
  printPss(pss);
  if (idleSeconds > 0) await idlePhase();
  console.log(
    `load after: ${os
      .loadavg()
      .map((l) => l.toFixed(2))
      .join(" ")}`,
  );
});

// PSS at rest, signed in, before the first dictation, beside the peer with its overlay shown
// (the overlay stays shown at idle by default). Both run while they are sampled, in turns, so
// that the libraries they share are split alike: medians of five samples of each, a second
// apart; and their anonymous memory, which nothing else running moves.
async function atRest() {
  await sleep(3000);
  const peer = await startPeer(peerBin(process.env.TALVO_BIN), ["--overlay-shown"]);
  await sleep(2000);
  const out = { app: [], peer: [] };
  for (let i = 0; i < 5; i++) {
    for (const [who, root] of [
      ["app", appPid()],
      ["peer", peer.pid],
    ])
      out[who].push({ pss: pssByRole(root), anon: pssByRole(root, "anon") });
    await sleep(1000);
  }
  stopPeer(peer);
  const medians = (list) => {
    const roles = [...new Set(list.flatMap((p) => Object.keys(p)))];
    return Object.fromEntries(roles.map((r) => [r, median(list.map((p) => p[r] ?? 0))]));
  };
  for (const key of ["pss", "anon"]) {
    const app = medians(out.app.map((x) => x[key]));
    const other = medians(out.peer.map((x) => x[key]));
    const what = key === "pss" ? "PSS" : "anonymous";
    console.log(
      `  ${what} at rest, signed in: talvo ${app.total.toFixed(1)} MiB, peer (overlay shown) ${other.total.toFixed(1)} MiB, ratio ${(app.total / other.total).toFixed(2)}x`,
    );
    console.log(`    talvo: ${pssText(app)}`);
    console.log(`    peer:  ${pssText(other)}`);
  }
}

// The application's UI process: the one started with this session's control socket.
const appPid = () => findProcess(s.sock, "talvo");

// PSS once the last dictation's garbage has had a moment to be collected.
async function settledPss() {
  await sleep(2000);
  return pssByRole(appPid());
}

function printPss(samples) {
  if (!samples.length) return;
  const roles = ["ui", "web main", "web overlay", "total"];
  console.log(`  PSS (MiB)      ${roles.map((r) => r.padStart(11)).join("")}`);
  for (const [n, p] of samples) {
    console.log(
      `    after ${String(n).padStart(4)} ${roles.map((r) => (p[r] ?? 0).toFixed(1).padStart(11)).join("")}`,
    );
  }
  if (samples.length >= 2) {
    const [n, a] = samples[0];
    const [m, b] = samples[samples.length - 1];
    console.log(
      `    ${`${n} -> ${m}`.padEnd(13)}${roles.map((r) => `${(((b[r] ?? 0) / (a[r] || 1) - 1) * 100).toFixed(1)} %`.padStart(11)).join("")}`,
    );
  }
}

async function idlePhase() {
  const ms = idleSeconds * 1000;
  const bin = peerBin(process.env.TALVO_BIN);
  const line = (name, x, peer) =>
    console.log(
      `    ${name.padEnd(24)} CPU ${x.cpu.toFixed(2).padStart(5)} %  wake-ups ${x.wakes.toFixed(1).padStart(7)} /s` +
        (peer
          ? `   (${(x.cpu / peer.cpu).toFixed(2)}x, ${(x.wakes / peer.wakes).toFixed(2)}x the peer)`
          : ""),
    );
  // The threads that wake most, with TALVO_BENCH_THREADS=1.
  const threads = (x) => {
    if (process.env.TALVO_BENCH_THREADS !== "1") return;
    for (const [name, n] of x.busiest) console.log(`      ${name.padEnd(40)} ${n.toFixed(1)} /s`);
  };
  console.log(`  idle after ${dictations} dictations, ${idleSeconds} s each (sounds on)`);
  // The overlay as it stays in the tray by default: shown, its mark breathing.
  let peer = await startPeer(bin, ["--overlay-shown", "--breathing"]);
  await sleep(2000);
  let [app, other] = await idleCost([appPid(), peer.pid], ms);
  stopPeer(peer);
  line("talvo, overlay shown", app, other);
  threads(app);
  line("peer, breathing mark", other);
  threads(other);
  // The overlay hidden (as in the hide-idle mode).
  await s.use("main");
  const hidden = await s.invoke("set_overlay_visible", {
    visible: false,
    reposition: false,
    bottomMargin: 80,
  });
  if (!hidden.ok) throw new Error(`hiding the overlay: ${hidden.error}`);
  peer = await startPeer(bin, []);
  await sleep(2000);
  [app, other] = await idleCost([appPid(), peer.pid], ms);
  stopPeer(peer);
  line("talvo, overlay hidden", app, other);
  threads(app);
  line("peer, plain", other);
  threads(other);
  // Resuming a suspended audio context, as a tone after an idle spell does, in the main
  // window's web process: from the call until the context runs again. WebKit starts an audio
  // context only within a user gesture (the shell's event deliveries count as one), so a click
  // in the page's corner starts it here.
  await s.exec(
    `window.__resumeMs = null;
     document.addEventListener("click", async () => {
       const c = new AudioContext();
       await c.resume();
       const out = [];
       for (let i = 0; i < 15; i++) {
         await c.suspend();
         await new Promise((r) => setTimeout(r, 200));
         const t = performance.now();
         const clock = c.currentTime;
         await c.resume();
         const resumed = performance.now() - t;
         // and until the context's clock moves: its first rendered block
         while (c.currentTime === clock) await new Promise((r) => setTimeout(r, 1));
         out.push([resumed, performance.now() - t]);
       }
       await c.close();
       window.__resumeMs = out;
     }, { once: true, capture: true });`,
  );
  await s.cmd("POST", "/actions", {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", x: 2, y: 2, origin: "viewport" },
          { type: "pointerDown", button: 0 },
          { type: "pointerUp", button: 0 },
        ],
      },
    ],
  });
  const resumeMs = await waitFor(() => s.exec("return window.__resumeMs"), {
    what: "the audio context's resumes",
  });
  const [resolved, moving] = [0, 1].map((k) => resumeMs.map((x) => x[k]));
  console.log(
    `  audio context resume, 15 times: resumed in median ${median(resolved).toFixed(1)} ms (worst ${Math.max(...resolved).toFixed(1)}), clock moving in median ${median(moving).toFixed(1)} ms (worst ${Math.max(...moving).toFixed(1)})`,
  );
}
