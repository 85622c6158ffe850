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
import { test, before, after } from "node:test";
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
import { idleCost, peerBin, pssByRole, pssText, startPeer, stopPeer } from "./probe.mjs";

const dictations = Number(process.env.TALVO_BENCH_DICTATIONS ?? 20);
const idleSeconds = Number(process.env.TALVO_BENCH_IDLE_S ?? 60);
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
    hideIdleOverlay: true,
  });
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

test("tray idle", { timeout: 3600 * 1000 }, async () => {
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
  }
  const windows = await control(sock, "shell.windows");
  const shown = Object.fromEntries(windows.map((w) => [w.label, w.visible]));
  if (!shown.main || shown.overlay)
    throw new Error(`windows not as expected: ${JSON.stringify(shown)}`);
  const peer = await startPeer(peerBin(process.env.TALVO_BIN), []);
  await sleep(5000);
  const [a, p] = await idleCost([app.pid, peer.pid], idleSeconds * 1000);
  const pss = [pssByRole(app.pid), pssByRole(peer.pid)];
  stopPeer(peer);
  const load = os
    .loadavg()
    .map((l) => l.toFixed(2))
    .join(" ");
  console.log(
    `tray idle after ${dictations} dictations, ${idleSeconds} s, main window shown, overlay hidden; load ${load}`,
  );
  const line = (name, x) =>
    console.log(
      `  ${name.padEnd(8)} CPU ${x.cpu.toFixed(3).padStart(6)} %  wake-ups ${x.wakes.toFixed(2).padStart(6)} /s`,
    );
  line("talvo", a);
  line("peer", p);
  console.log(
    `  ratio    CPU ${(a.cpu / p.cpu).toFixed(2)}x  wake-ups ${(a.wakes / p.wakes).toFixed(2)}x`,
  );
  for (const [name, x] of [
    ["talvo", a],
    ["peer", p],
  ]) {
    console.log(`  ${name} busiest threads:`);
    for (const [thread, n] of x.busiest) console.log(`    ${thread.padEnd(40)} ${n.toFixed(2)} /s`);
  }
  console.log(
    `  PSS talvo ${pss[0].total.toFixed(1)} MiB (${pssText(pss[0])}), peer ${pss[1].total.toFixed(1)} MiB (${pssText(pss[1])}), ratio ${(pss[0].total / pss[1].total).toFixed(2)}x`,
  );
});
