// Tray-idle benchmark (run by tools/bench/tray_idle, not a test): the application as a user
// leaves it, without the test driver attached (WebDriver's automation session wakes the
// application's processes on its own, which the peer program never has). The driver only
// prepares the profile: signed in against the stand-ins (the simulated keychain kept in a file),
// onboarding done, the overlay hidden at idle ("hideIdleOverlay"). The application is then
// started directly on the simulated desktop, dictates TALVO_BENCH_DICTATIONS times (20 by
// default) through the control channel's push-to-talk, and sits idle with its main window shown
// and its overlay hidden for TALVO_BENCH_IDLE_S seconds (60 by default) beside the plain peer
// program (tools/bench/startup_peer.c): CPU and wake-ups of every process and thread of each,
// measured over the same span, their ratios, and the busiest threads; then the PSS of each.
//
// Growth: with TALVO_BENCH_PSS_AT (dictation counts, "10,50,100,200"; the dictations default
// to the largest) it prints the PSS of each process (the UI process, the main window's and the
// overlay's web processes, the network process) after each of those dictations, with its
// anonymous part (its heaps: unlike the libraries' share, not moved by whatever else runs on the
// machine), its private and resident memory, the last over the first per process, and the
// mappings (/proc/<pid>/smaps, by name) that grew the most between them. TALVO_BENCH_OVERLAY=shown keeps the overlay shown at idle
// (the default setting), measured beside two peers at once: one whose overlay is shown and
// still, and one whose overlay shows the idle mark breathing by a keyframe animation.
// TALVO_BENCH_IDLE_S=0 skips the idle phase. TALVO_BENCH_HISTORY=N stores N older
// dictations in the history first (500, its cap, makes every read after a dictation as large as
// it gets from the start).
import { test, before, after } from "node:test";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  Session,
  control,
  launch,
  sleep,
  socketPath,
  startStandIns,
  waitFor,
  waitForWindows,
} from "../../tests/e2e/harness.mjs";
import {
  idleCost,
  peerBin,
  processRoles,
  pssByMapping,
  pssByRole,
  pssText,
  startPeer,
  stopPeer,
} from "./probe.mjs";

const pssAt = (process.env.TALVO_BENCH_PSS_AT ?? "").split(",").filter(Boolean).map(Number);
const dictations = Number(process.env.TALVO_BENCH_DICTATIONS ?? Math.max(20, ...pssAt));
const overlayShown = process.env.TALVO_BENCH_OVERLAY === "shown";
const idleSeconds = Number(process.env.TALVO_BENCH_IDLE_S ?? 60);
const seededHistory = Number(process.env.TALVO_BENCH_HISTORY ?? 0);
const ptt = "CmdOrCtrl+Alt+Space";
let standIns;
let app;
let sock;

before(async () => {
  standIns = await startStandIns();
  const keychain = path.join(process.env.TALVO_E2E_WORK, "keychain");
  process.env.TALVO_SIM_KEYCHAIN_FILE = keychain; // inherited by the directly started application
  const s = await Session.start([], {
    env: { TALVO_SIM_KEYCHAIN_FILE: keychain },
  });
  await s.signInWith(await standIns.session(), {
    onboarded: true,
    hideIdleOverlay: !overlayShown,
  });
  if (seededHistory > 0) {
    // Rows like the stand-in's answers, a day old and older, so a trim drops them first.
    await s.sql(
      `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1)
       INSERT INTO history (raw, polished, language, app_name, duration_ms, stt_ms, total_ms, created_at)
       SELECT '[0.90 s of audio, level -9.0 dBFS]', '[0.90 s of audio, level -9.0 dBFS]', 'ru',
              'Notes', 900, 3, 5, unixepoch() - 86400 - i FROM n`,
      [seededHistory],
    );
  }
  await s.end();
  sock = socketPath("tray");
  app = launch(["--sim", "--control", sock]);
  await waitForWindows(sock);
});

after(async () => {
  app?.kill();
  await app?.exited;
  if (standIns) await standIns.stop();
});

// About 4 s a dictation: a thousand of them take more than an hour.
test("tray idle", { timeout: (3600 + dictations * 10 + idleSeconds) * 1000 }, async () => {
  await control(sock, "mic.add", { name: "Simulated microphone", hz: 440 });
  const { pid: notes } = await control(sock, "desktop.app", {
    bundleId: "com.example.notes",
    name: "Notes",
    role: "AXTextArea",
    value: "",
  });
  await waitFor(async () => (await control(sock, "hotkeys.press", { shortcut: ptt })).delivered, {
    timeout: 30000,
    what: "the hot key registered",
  });
  await sleep(800);
  await control(sock, "hotkeys.release", { shortcut: ptt });
  await sleep(3000);
  const samples = [];
  for (let i = 0; i < dictations; i++) {
    await control(sock, "desktop.app", {
      pid: notes,
      role: "AXTextArea",
      value: "",
    });
    await control(sock, "hotkeys.press", { shortcut: ptt });
    await sleep(900);
    await control(sock, "hotkeys.release", { shortcut: ptt });
    // The stand-in answers with a description of the audio it received.
    await waitFor(
      async () => (await control(sock, "desktop.value", { pid: notes })).includes("audio"),
      {
        interval: 20,
        timeout: 60000,
        what: `dictation ${i + 1}'s text`,
      },
    );
    await sleep(2500); // the error/paste hints and the pipeline back to idle
    if (pssAt.includes(i + 1)) samples.push(growthSample(i + 1));
  }
  if (samples.length) growthReport(samples);
  if (!idleSeconds) return;
  const windows = await control(sock, "shell.windows");
  const shown = Object.fromEntries(windows.map((w) => [w.label, w.visible]));
  if (!shown.main || shown.overlay !== overlayShown)
    throw new Error(`windows not as expected: ${JSON.stringify(shown)}`);
  // Overlay shown: beside the peer with its overlay shown and still, and the peer whose overlay
  // breathes by a keyframe animation, all three over the same span. Hidden: the plain peer.
  const bin = peerBin(process.env.TALVO_BIN);
  const peers = overlayShown
    ? [
        ["static", await startPeer(bin, ["--overlay-shown"])],
        ["breathing", await startPeer(bin, ["--overlay-shown", "--breathing"])],
      ]
    : [["peer", await startPeer(bin, [])]];
  await sleep(5000);
  const [a, ...p] = await idleCost([app.pid, ...peers.map(([, c]) => c.pid)], idleSeconds * 1000);
  const pss = [pssByRole(app.pid), ...peers.map(([, c]) => pssByRole(c.pid))];
  for (const [, c] of peers) stopPeer(c);
  const load = loadText();
  console.log(
    `tray idle after ${dictations} dictations, ${idleSeconds} s, main window shown, overlay ${overlayShown ? "shown" : "hidden"}; load ${load}`,
  );
  const line = (name, x) =>
    console.log(
      `  ${name.padEnd(10)} CPU ${x.cpu.toFixed(3).padStart(6)} %  wake-ups ${x.wakes.toFixed(2).padStart(7)} /s`,
    );
  line("talvo", a);
  peers.forEach(([name], i) => line(name, p[i]));
  peers.forEach(([name], i) =>
    console.log(
      `  ratio to ${name}: CPU ${(a.cpu / p[i].cpu).toFixed(2)}x  wake-ups ${(a.wakes / p[i].wakes).toFixed(2)}x`,
    ),
  );
  for (const [name, x] of [["talvo", a], ...peers.map(([n], i) => [n, p[i]])]) {
    console.log(`  ${name} busiest threads:`);
    for (const [thread, n] of x.busiest) console.log(`    ${thread.padEnd(40)} ${n.toFixed(2)} /s`);
    for (const [thread, pct] of x.busiestCpu)
      console.log(`    ${thread.padEnd(40)} ${pct.toFixed(3)} % CPU`);
  }
  peers.forEach(([name], i) =>
    console.log(
      `  PSS talvo ${pss[0].total.toFixed(1)} MiB (${pssText(pss[0])}), ${name} ${pss[i + 1].total.toFixed(1)} MiB (${pssText(pss[i + 1])}), ratio ${(pss[0].total / pss[i + 1].total).toFixed(2)}x`,
    ),
  );
});

const loadText = () =>
  os
    .loadavg()
    .map((l) => l.toFixed(2))
    .join(" ");

// The PSS of each process of the application after `n` dictations, with its mappings.
function growthSample(n) {
  const procs = processRoles(app.pid).map((p) => {
    const maps = pssByMapping(p.pid);
    // Anonymous memory (the heaps, JavaScript's included) is the process's own; what it shares
    // of the libraries moves with whatever else runs on the machine.
    let anon = 0;
    let mappings = 0;
    for (const [name, e] of maps) {
      if (!name.startsWith("/")) anon += e.kb;
      mappings += e.count;
    }
    return { ...p, maps, anon: anon / 1024, mappings, ...ownMemory(p.pid) };
  });
  const sample = { n, procs, load: loadText() };
  const each = (f) => procs.map((p) => `${p.role} ${f(p)}`).join(", ");
  console.log(
    `after ${String(n).padStart(4)} dictations: PSS ${each((p) => p.mib.toFixed(1))} MiB; anonymous ${each((p) => p.anon.toFixed(1))} MiB; private ${each((p) => p.own.toFixed(1))} MiB; resident ${each((p) => p.rss.toFixed(1))} MiB; mappings ${each((p) => p.mappings)}; load ${sample.load}`,
  );
  return sample;
}

// The memory only this process holds (its private pages, file-backed ones included), and all it
// has resident: unlike its PSS, neither moves with what else on the machine maps the same
// libraries (another WebKit program starting moves the PSS of a web process by tens of MiB).
function ownMemory(pid) {
  let rollup = "";
  try {
    rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  } catch {
    return { own: 0, rss: 0 };
  }
  const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, "m").exec(rollup)?.[1] ?? 0);
  return { own: (kb("Private_Clean") + kb("Private_Dirty")) / 1024, rss: kb("Rss") / 1024 };
}

function growthReport(samples) {
  const [first, last] = [samples[0], samples.at(-1)];
  console.log(
    `PSS growth from ${first.n} to ${last.n} dictations (overlay ${overlayShown ? "shown" : "hidden"} at idle):`,
  );
  for (const p of last.procs) {
    const q = first.procs.find((x) => x.role === p.role);
    if (!q) continue;
    if (q.pid !== p.pid) console.log(`  ${p.role}: a new process (pid ${q.pid} then ${p.pid})`);
    const perDictation = (x, y) => (((x - y) * 1024) / (last.n - first.n)).toFixed(0).padStart(5);
    const percent = (x, y) => ((x / y - 1) * 100).toFixed(1).padStart(5);
    console.log(
      `  ${p.role.padEnd(12)} PSS ${q.mib.toFixed(1).padStart(6)} → ${p.mib.toFixed(1).padStart(6)} MiB ${percent(p.mib, q.mib)} % ${perDictation(p.mib, q.mib)} kB per dictation; anonymous ${q.anon.toFixed(1).padStart(6)} → ${p.anon.toFixed(1).padStart(6)} MiB ${percent(p.anon, q.anon)} % ${perDictation(p.anon, q.anon)} kB per dictation`,
    );
    console.log(
      `  ${"".padEnd(12)} private ${q.own.toFixed(1).padStart(6)} → ${p.own.toFixed(1).padStart(6)} MiB ${percent(p.own, q.own)} %; resident ${q.rss.toFixed(1).padStart(6)} → ${p.rss.toFixed(1).padStart(6)} MiB ${percent(p.rss, q.rss)} %; mappings ${q.mappings} → ${p.mappings}`,
    );
    const grew = [...p.maps]
      .map(([name, e]) => {
        const b = q.maps.get(name) ?? { kb: 0, count: 0 };
        return { name, kb: e.kb - b.kb, count: `${b.count}→${e.count}` };
      })
      .filter((g) => Math.abs(g.kb) >= 256)
      .sort((x, y) => Math.abs(y.kb) - Math.abs(x.kb))
      .slice(0, 6);
    for (const g of grew)
      console.log(
        `      ${(g.kb / 1024).toFixed(1).padStart(6)} MiB  ${g.name} (${g.count} mappings)`,
      );
  }
}
