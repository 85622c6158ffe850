// Database benchmark (run by tools/bench/db_insert, not a test): the history insert with its trim
// on a full table (500 rows) as a dictation makes it, by the web database module
// (web/src/db, `db.addHistoryEntry`) inside the main window's page of the running application,
// through the real bridge and the SQL plug-in, into the application's own database. The module is
// bundled from its sources for the run and loaded into the page, where it takes the same path
// as the page's own copy (its SQL calls to the shell's bridge); the page times each insert
// itself, 25 inserts at a time (its clock counts whole milliseconds). Beside it, in the same
// run, its peers (tools/bench/db_peer.cpp): the same two statements through SQLite alone, and
// through the SQL plug-in without the bridge. The peers run before and after the application,
// each prints the median per insert; the ratios are to the peers' medians. TALVO_BENCH_INSERTS
// sets the timed inserts (2000 by default), TALVO_BENCH_RUNS the rounds of the page (3).
import { test, before, after } from "node:test";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { Session } from "../../tests/e2e/harness.mjs";
import { median } from "./probe.mjs";

const inserts = Number(process.env.TALVO_BENCH_INSERTS ?? 2000);
const runs = Number(process.env.TALVO_BENCH_RUNS ?? 3);
const block = 25; // inserts timed together
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const web = path.join(root, "web");
const peerBin = path.join(path.dirname(process.env.TALVO_BIN), "..", "tools", "bench", "db_peer");
let s;

// The row of db_peer.cpp, as a dictation's history entry.
const row = {
  raw: "отправь релиз в Slack сегодня вечером",
  polished: "Отправь релиз в Slack сегодня вечером.",
  language: "ru",
  app_bundle_id: "com.tinyspeck.slackmacgap",
  app_name: "Slack",
  duration_ms: 2400,
  stt_ms: 310,
  llm_ms: 220,
  total_ms: 560,
  finalize_ms: 12,
  roundtrip_ms: 640,
  network_ms: 80,
  paste_ms: 95,
  e2e_ms: 1400,
};

// web/src/db as one script that sets the variable `talvoDbBench` to the module.
async function dbModuleScript() {
  const vite = await import(
    pathToFileURL(createRequire(path.join(web, "package.json")).resolve("vite"))
  );
  const out = await vite.build({
    configFile: false,
    root: web,
    logLevel: "silent",
    resolve: { alias: { "@": path.join(web, "src") } },
    build: {
      write: false,
      minify: false,
      lib: { entry: path.join(web, "src/db/index.ts"), formats: ["iife"], name: "talvoDbBench" },
    },
  });
  return (Array.isArray(out) ? out[0] : out).output[0].code;
}

function peers() {
  const out = execFileSync(peerBin, [String(inserts)], { encoding: "utf8" });
  const medians = {};
  for (const m of out.matchAll(/^(\S+): median ([\d.]+) ms/gm)) medians[m[1]] = Number(m[2]);
  console.log(out.trim().replace(/^/gm, "  peer "));
  return medians;
}

before(async () => {
  s = await Session.start();
  await s.use("main");
  await s.cmd("POST", "/timeouts", { script: 600000 });
  await s.exec(`${await dbModuleScript()}\nwindow.talvoDbBench = talvoDbBench;`);
});

after(async () => {
  await s?.end();
});

test("history insert through the bridge", { timeout: 3600 * 1000 }, async () => {
  const load = () =>
    os
      .loadavg()
      .map((l) => l.toFixed(2))
      .join(" ");
  console.log(`db_insert: ${inserts} inserts a round; load ${load()}`);
  const before = peers();
  const page = [];
  for (let r = 0; r < runs; r++) {
    const result = await s.execAsync(
      `const done = arguments[arguments.length - 1];
       const [row, inserts, fill, block] = arguments;
       const { db } = window.talvoDbBench;
       (async () => {
         for (let i = 0; i < fill; i++) await db.addHistoryEntry(row);
         // The page's clock counts whole milliseconds: each figure is the mean of a block.
         const ms = [];
         for (let i = 0; i < inserts; i += block) {
           const t0 = performance.now();
           for (let k = 0; k < block; k++) await db.addHistoryEntry(row);
           ms.push((performance.now() - t0) / block);
         }
         return { ms, kept: (await db.listHistory({ limit: 1000 })).length };
       })().then(done, (e) => done({ error: String(e) }));`,
      [row, inserts, r === 0 ? 500 : 0, block],
    );
    if (result.error) throw new Error(`the page's inserts failed: ${result.error}`);
    const ms = [...result.ms].sort((a, b) => a - b);
    const at = (q) => ms[Math.floor(ms.length * q)];
    page.push(median(ms));
    console.log(
      `  page round ${r + 1}: median ${median(ms).toFixed(3)} ms per insert over ${ms.length * block} inserts in blocks of ${block} (p10 ${at(0.1).toFixed(3)} ms, p90 ${at(0.9).toFixed(3)} ms); ${result.kept} rows kept`,
    );
  }
  const afterPeers = peers();
  const pageMs = median(page);
  const peer = (name) => median([before[name], afterPeers[name]]);
  console.log(
    `db.addHistoryEntry in the application's page: median ${pageMs.toFixed(3)} ms per insert; ` +
      `SQLite alone ${peer("sqlite").toFixed(3)} ms (${(pageMs / peer("sqlite")).toFixed(2)}x), ` +
      `the SQL plug-in without the bridge ${peer("plug-in").toFixed(3)} ms (${(pageMs / peer("plug-in")).toFixed(2)}x); load ${load()}`,
  );
});
