// The native side's timing trace (TALVO_TRACE set in the application's environment): lines
// "trace <wall-clock seconds with microseconds> <point> <number>" in the application's output,
// which the benchmarks send to a file of their own when TALVO_BENCH_TRACE=1.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const tracing = process.env.TALVO_BENCH_TRACE === "1";
const file = path.join(os.tmpdir(), `talvo-trace-${process.pid}.log`);

/** The options of Session.start that turn the trace on, when the benchmark traces. */
export const traceOptions = () => {
  const env = Object.fromEntries(
    (process.env.TALVO_BENCH_APP_ENV ?? "")
      .split(" ")
      .filter(Boolean)
      .map((kv) => [kv.slice(0, kv.indexOf("=")), kv.slice(kv.indexOf("=") + 1)]),
  );
  return tracing ? { env: { ...env, TALVO_TRACE: "1" }, output: file } : { env };
};

/** The trace's points from `from` (wall-clock ms) on, in order: [{ ms, point, n }]. */
export function tracePoints(from) {
  if (!tracing || !fs.existsSync(file)) return [];
  const out = [];
  for (const m of fs.readFileSync(file, "utf8").matchAll(/^trace (\d+\.\d{6}) (\S+) (-?\d+)$/gm)) {
    const ms = Number(m[1]) * 1000;
    if (ms >= from) out.push({ ms, point: m[2], n: Number(m[3]) });
  }
  return out;
}

/** Each point's first time at or after `from`, as milliseconds since `from`. */
export function traceSplit(from) {
  const split = {};
  for (const p of tracePoints(from)) if (!(p.point in split)) split[p.point] = p.ms - from;
  return split;
}
