// Upload-parts benchmark (run by tools/bench/upload_parts, not a test): where the time from
// the stop of a recording to the answer of its upload goes, in the real application's main
// window on the simulated desktop, the product API stand-in answering at once. For each
// recording length (TALVO_BENCH_SECONDS, comma-separated, 90 by default) it records, stops and
// sends TALVO_BENCH_ROUNDS recordings (6 by default), alternately
//   held:   the recording's text stays in the shell and the request body names it;
//   string: the page reads the text, decodes it and sends the body's bytes (as before);
// and prints each part's median and every round's figure:
//   stop→native done  from the stop_recording call to the recorder's "recording stopped" line
//                     (the log's wall-clock milliseconds), native done→page from there to the
//                     answer on the page; decode and encode the page's own work on the body;
//   body to native    the plugin:http|fetch call with the body, until its request id is back;
//   send→head, head→body the plug-in's transfer to the stand-in and the answer's body.
// The modes share one page, so what one round leaves for the garbage collector may be collected
// in the next. With TALVO_BENCH_TRACE=1 each mode adds the native points of the stop (@...,
// milliseconds from the call; shell/trace.h).
import { test, before, after } from "node:test";
import fs from "node:fs";
import path from "node:path";
import { Session, control, sleep, startStandIns } from "../../tests/e2e/harness.mjs";
import { median } from "./probe.mjs";
import { traceOptions, traceSplit } from "./trace.mjs";

const lengths = (process.env.TALVO_BENCH_SECONDS ?? "90").split(",").map(Number);
const rounds = Number(process.env.TALVO_BENCH_ROUNDS ?? 6);
let s;
let standIns;
let session;

before(async () => {
  standIns = await startStandIns();
  s = await Session.start([], traceOptions());
  await s.use("main");
  await control(s.sock, "mic.add", { name: "Simulated microphone", hz: 440 });
  session = await standIns.session();
});
after(async () => {
  if (s) await s.end();
  if (standIns) await standIns.stop();
});

const logFile = () => path.join(process.env.HOME, ".local/state/app.talvo.desktop/logs/Talvo.log");

test("upload parts", { timeout: 4 * 3600 * 1000 }, async () => {
  for (const seconds of lengths) {
    const rows = [];
    for (let i = 0; i < rounds; i++) {
      await standIns.script("product", "/api/dictate", [{ text: "x" }]);
      const r0 = await s.invoke("start_recording");
      if (!r0.ok) throw new Error(r0.error);
      await sleep(seconds * 1000);
      const mode = i % 2 ? "string" : "held";
      const r = await s.execAsync(
        `const done = arguments[arguments.length - 1];
        const B = window.__TALVO_BRIDGE__;
        const [url, token, mode] = [arguments[0], arguments[1], arguments[2]];
        (async () => {
          const T = [performance.timeOrigin + performance.now()];
          const mark = () => T.push(performance.timeOrigin + performance.now());
          const rec = await B.invoke("stop_recording", {}); mark();
          const held = B.held(rec, "pcm_base64");
          const enc = new TextEncoder();
          const head = enc.encode('--b\\r\\nContent-Disposition: form-data; name="audio"; filename="audio.pcm"\\r\\nContent-Type: application/octet-stream\\r\\n\\r\\n');
          const tail = enc.encode('\\r\\n--b\\r\\nContent-Disposition: form-data; name="polish"\\r\\n\\r\\nfalse\\r\\n--b--\\r\\n');
          let body;
          if (mode === "held" && held) {
            mark();
            body = [head, { held, as: "base64" }, tail];
            mark();
          } else {
            const pcm = Uint8Array.fromBase64(rec.pcm_base64); mark();
            body = new Uint8Array(head.length + pcm.length + tail.length);
            body.set(head, 0); body.set(pcm, head.length); body.set(tail, head.length + pcm.length); mark();
          }
          const rid = await B.invokeBytes("plugin:http|fetch", { clientConfig: { method: "POST", url,
            headers: [["authorization", "Bearer " + token], ["content-type", "multipart/form-data; boundary=b"]], data: null } }, body); mark();
          const sending = B.invoke("plugin:http|fetch_send", { rid });
          const reading = B.invoke("plugin:http|fetch_read_body", { rid });
          const a = await sending; mark();
          await reading; mark();
          done({ T, status: a.status, held: !!held });
        })().catch((e) => done({ error: String(e) }));`,
        [`${standIns.productUrl}/api/dictate`, session.access_token, mode],
      );
      if (r.error) throw new Error(r.error);
      const log = fs.readFileSync(logFile(), "utf8");
      const stops = [
        ...log.matchAll(
          /^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\][^\n]*recording stopped[^\n]*resample_ms=(\d+) encode_ms=(\d+)/gm,
        ),
      ];
      const last = stops.at(-1);
      const stopped = Date.parse(last[1].replace(" ", "T"));
      const t = r.T;
      // With TALVO_BENCH_TRACE=1, the native points of the stop, from the call on.
      const split = Object.fromEntries(
        Object.entries(traceSplit(t[0])).filter(([, ms]) => ms <= t[1] - t[0] + 1),
      );
      rows.push({
        mode: `${mode}${r.held ? "" : " (nothing held)"}`,
        "stop→native done": stopped - t[0],
        "native done→page": t[1] - stopped,
        "stop call": t[1] - t[0],
        decode: t[2] - t[1],
        encode: t[3] - t[2],
        "body to native": t[4] - t[3],
        "send→head": t[5] - t[4],
        "head→body": t[6] - t[5],
        total: t[6] - t[0],
        "native resample": Number(last[2]),
        "native Base64": Number(last[3]),
        ...Object.fromEntries(Object.entries(split).map(([k, v]) => [`@${k}`, v])),
      });
      await sleep(300);
    }
    console.log(`${seconds} s, ${rounds} rounds`);
    for (const mode of [...new Set(rows.map((x) => x.mode))]) {
      const mine = rows.filter((x) => x.mode === mode);
      console.log(` ${mode}:`);
      const keys = [...new Set(mine.flatMap((x) => Object.keys(x)))].filter((k) => k !== "mode");
      // The trace's points (@...) in the order of their median times.
      const at = (k) => median(mine.filter((x) => k in x).map((x) => x[k]));
      const points = keys.filter((k) => k.startsWith("@")).sort((a, b) => at(a) - at(b));
      for (const k of [...keys.filter((k) => !k.startsWith("@")), ...points]) {
        const have = mine.filter((x) => k in x);
        const xs = have.map((x) => x[k]).sort((a, b) => a - b);
        console.log(
          `  ${k.padEnd(20)} median ${median(xs).toFixed(1).padStart(7)}  all ${have.map((x) => x[k].toFixed(1)).join(" ")}`,
        );
      }
    }
    const total = (mode) => median(rows.filter((x) => x.mode === mode).map((x) => x.total));
    if (rows.some((x) => x.mode === "string") && rows.some((x) => x.mode === "held"))
      console.log(`  total, held / string: ${(total("held") / total("string")).toFixed(2)}x`);
  }
});
