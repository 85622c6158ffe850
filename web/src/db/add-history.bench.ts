// @vitest-environment jsdom
// db.addHistoryEntry with its trim on a full table (500 rows), through the SQL plug-in behind
// its pipe. Run with tools/bench/db_insert; prints the median time per insert.
import { bench, describe } from "vitest";
import { isInShell } from "@/shell/bridge";
import { FakeBridge } from "@/test/fake-bridge";
import { SqlPipe, sqlPipePath } from "@/test/sql-pipe";
import { db, maxHistoryEntries } from ".";

const inserts = Number(process.env.TALVO_BENCH_INSERTS ?? 2000);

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

const pipe = new SqlPipe();
const bridge = new FakeBridge("main");
pipe.serve(bridge);
bridge.install();
if (!isInShell()) throw new Error("the benchmark must run inside the fake shell");
for (let i = 0; i < maxHistoryEntries; i++) await db.addHistoryEntry(row);

const times: number[] = [];

async function report() {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.floor(sorted.length * q)].toFixed(3);
  const rows = await pipe.select<{ n: number }[]>("SELECT count(*) AS n FROM history");
  console.log(
    `db.addHistoryEntry: median ${at(0.5)} ms per insert over ${sorted.length} inserts ` +
      `(p10 ${at(0.1)} ms, p90 ${at(0.9)} ms); ${rows[0].n} rows kept`,
  );
  await pipe.close();
}

describe(`db.addHistoryEntry over ${sqlPipePath}`, () => {
  bench(
    "insert and trim at 500 rows",
    async () => {
      const t0 = performance.now();
      await db.addHistoryEntry(row);
      times.push(performance.now() - t0);
      if (times.length === inserts) await report();
    },
    { iterations: inserts, time: 0, warmupIterations: 0, warmupTime: 0 },
  );
});
