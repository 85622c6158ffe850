// What the benchmarks read about a running program from /proc: its process tree (the program
// and its WebKit helpers), their CPU time and context switches over a span, and their PSS; and
// the peer program (tools/bench/startup_peer.c) started beside the application on the same
// display, so that every figure comes with the peer's from the same moment.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const ticks = 100; // USER_HZ: /proc/<pid>/stat counts CPU time in 1/100 s on Linux

function readProc(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch {
    return null;
  }
}

// The fields of /proc/<pid>/stat after the command name (field 3 onwards).
function statFields(pid) {
  const stat = readProc(`/proc/${pid}/stat`);
  return stat ? stat.slice(stat.lastIndexOf(")") + 2).split(" ") : null;
}

/** The process and all its descendants, the root first. */
export function descendants(root) {
  const children = new Map();
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    const f = statFields(d);
    if (!f) continue;
    const ppid = Number(f[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(d));
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) ?? []));
  return out;
}

/** The pid of the running process whose command line holds `needle` (the first found). */
export function findProcess(needle, exe) {
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    const cmd = readProc(`/proc/${d}/cmdline`);
    if (!cmd || !cmd.includes(needle)) continue;
    if (exe && !cmd.split("\0")[0].endsWith(exe)) continue;
    return Number(d);
  }
  return null;
}

const comm = (pid) => (readProc(`/proc/${pid}/comm`) ?? "?").trim();

// CPU ticks of each process (all its threads, live and ended) and context switches of each
// live thread, keyed by pid and by tid.
function sample(root) {
  const cpu = new Map();
  const switches = new Map();
  const threadCpu = new Map();
  const names = new Map();
  for (const pid of descendants(root)) {
    const f = statFields(pid);
    if (!f) continue;
    cpu.set(pid, Number(f[11]) + Number(f[12]));
    let tids = [];
    try {
      tids = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      // the process has ended
    }
    for (const tid of tids) {
      const status = readProc(`/proc/${pid}/task/${tid}/status`);
      if (!status) continue;
      const v = status.match(/^voluntary_ctxt_switches:\s+(\d+)/m);
      const n = status.match(/^nonvoluntary_ctxt_switches:\s+(\d+)/m);
      if (!v || !n) continue;
      switches.set(`${pid}/${tid}`, Number(v[1]) + Number(n[1]));
      const t = statFields(`${pid}/task/${tid}`);
      if (t) threadCpu.set(`${pid}/${tid}`, Number(t[11]) + Number(t[12]));
      names.set(
        `${pid}/${tid}`,
        `${comm(pid)}/${(readProc(`/proc/${pid}/task/${tid}/comm`) ?? "?").trim()}`,
      );
    }
  }
  return { at: performance.now(), cpu, switches, threadCpu, names };
}

/**
 * CPU (% of one core) and wake-ups per second (voluntary and involuntary context switches of
 * every thread) of the whole tree over `ms`, for several trees measured over the same span.
 */
export async function idleCost(roots, ms) {
  const first = roots.map(sample);
  await new Promise((r) => setTimeout(r, ms));
  return roots.map((root, i) => {
    const a = first[i];
    const b = sample(root);
    const s = (b.at - a.at) / 1000;
    let cpu = 0;
    for (const [pid, t] of b.cpu) cpu += t - (a.cpu.get(pid) ?? 0);
    let wakes = 0;
    const byThread = new Map();
    for (const [tid, n] of b.switches) {
      const d = n - (a.switches.get(tid) ?? 0);
      wakes += d;
      const name = b.names.get(tid);
      byThread.set(name, (byThread.get(name) ?? 0) + d / s);
    }
    const busiest = [...byThread].sort((x, y) => y[1] - x[1]).slice(0, 6);
    // CPU (% of one core) by thread name, of the threads that lived through the span.
    const cpuByThread = new Map();
    for (const [tid, t] of b.threadCpu) {
      if (!a.threadCpu.has(tid)) continue;
      const name = b.names.get(tid);
      const pct = ((t - a.threadCpu.get(tid)) / ticks / s) * 100;
      cpuByThread.set(name, (cpuByThread.get(name) ?? 0) + pct);
    }
    const busiestCpu = [...cpuByThread]
      .filter(([, pct]) => pct > 0)
      .sort((x, y) => y[1] - x[1])
      .slice(0, 6);
    return { cpu: (cpu / ticks / s) * 100, wakes: wakes / s, busiest, busiestCpu };
  });
}

/**
 * PSS and anonymous memory (MiB) of each process of the tree: [{pid, name, mib, anon, started}],
 * by start time. The anonymous part (heaps, stacks) is the process's own; the libraries' share in
 * the PSS moves with whatever else maps them.
 */
export function pssOf(root) {
  const out = [];
  for (const pid of descendants(root)) {
    const rollup = readProc(`/proc/${pid}/smaps_rollup`) ?? "";
    const m = rollup.match(/^Pss:\s+(\d+) kB/m);
    const a = rollup.match(/^Anonymous:\s+(\d+) kB/m);
    const f = statFields(pid);
    if (m && f)
      out.push({
        pid,
        name: comm(pid),
        mib: Number(m[1]) / 1024,
        anon: Number(a?.[1] ?? 0) / 1024,
        started: Number(f[19]),
      });
  }
  return out.sort((x, y) => x.started - y.started || x.pid - y.pid);
}

/**
 * PSS by role: the UI process, its web processes in the order they started (the main window's
 * page first, then the overlay's: the shell makes the windows in that order), the network
 * process and the rest. With key "anon", their anonymous memory instead.
 */
export function pssByRole(root, key = "mib") {
  const out = { total: 0 };
  for (const p of processRoles(root)) {
    out.total += p[key];
    out[p.role] = (out[p.role] ?? 0) + p[key];
  }
  return out;
}

/** The processes of the tree with their roles as pssByRole names them: [{pid, role, mib}]. */
export function processRoles(root) {
  let web = 0;
  return pssOf(root).map((p) => {
    let role = p.name;
    if (p.pid === root) role = "ui";
    else if (p.name.startsWith("WebKitWebProc"))
      role = ["web main", "web overlay"][web++] ?? "web other";
    else if (p.name.startsWith("WebKitNetwork")) role = "network";
    return { pid: p.pid, role, mib: p.mib, anon: p.anon };
  });
}

/**
 * PSS (kB) of one process by mapping: the file's path, or the kernel's name ("[heap]",
 * "[stack]", "/memfd:…"), or "[anon]" for unnamed anonymous mappings; with the count of
 * mappings under each name.
 */
export function pssByMapping(pid) {
  const out = new Map();
  let name = null;
  for (const line of (readProc(`/proc/${pid}/smaps`) ?? "").split("\n")) {
    const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/);
    if (head) {
      name = head[1].replace(/ \(deleted\)$/, "") || "[anon]";
      const e = out.get(name) ?? { kb: 0, count: 0 };
      e.count++;
      out.set(name, e);
      continue;
    }
    const pss = line.match(/^Pss:\s+(\d+) kB/);
    if (pss && name) out.get(name).kb += Number(pss[1]);
  }
  return out;
}

/** PSS by role (pssByRole) as one line, "ui 50.9, network 17.6, …" in MiB, without the total. */
export const pssText = (p) =>
  Object.entries(p)
    .filter(([r]) => r !== "total")
    .map(([r, v]) => `${r} ${v.toFixed(1)}`)
    .join(", ");

/**
 * Starts the peer program with these arguments on the current display and resolves with the
 * child once both its pages have loaded.
 */
export async function startPeer(bin, args) {
  const child = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const seen = new Set();
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`peer: pages not loaded\n${output}`)), 30000);
    const onData = (d) => {
      output += d;
      for (const m of output.matchAll(/peer: page (main|overlay) loaded/g)) seen.add(m[1]);
      if (seen.size === 2) {
        clearTimeout(timer);
        resolve();
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => reject(new Error(`peer exited (${code})\n${output}`)));
  });
  return child;
}

/** Ends the peer and its helpers. */
export function stopPeer(child) {
  const tree = descendants(child.pid);
  child.removeAllListeners("exit");
  for (const pid of tree.reverse()) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
}

export const peerBin = (talvoBin) =>
  path.join(path.dirname(talvoBin), "..", "tools", "bench", "startup_peer");

export const median = (xs) => {
  const a = [...xs].sort((x, y) => x - y);
  return a.length % 2 ? a[(a.length - 1) / 2] : (a[a.length / 2 - 1] + a[a.length / 2]) / 2;
};
