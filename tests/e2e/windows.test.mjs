import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { Session, windows, sleep, waitFor } from "./harness.mjs";

let s;
before(async () => {
  s = await Session.start();
});
after(async () => s && (await s.end()));

test("the main window is shown at 480 x 740 and cannot be resized", async () => {
  const w = await windows(s.sock);
  assert.equal(w.main.visible, true);
  assert.deepEqual(w.main.innerSize, { width: 480, height: 740 });
  await s.use("main");
  await s.cmd("POST", "/window/rect", { width: 900, height: 900 }).catch(() => {});
  await sleep(300);
  const after = await windows(s.sock);
  assert.deepEqual(after.main.innerSize, { width: 480, height: 740 });
});

test("the overlay is shown by the main window's page without taking the focus", async () => {
  const w = await waitFor(
    async () => {
      const all = await windows(s.sock);
      return all.overlay.visible ? all : null;
    },
    { what: "overlay shown" },
  );
  assert.equal(w.overlay.focused, false);
});

// The application's web processes (children of the process that holds the control socket).
function webProcesses(sock) {
  const pids = fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d));
  const read = (pid, file) => {
    try {
      return fs.readFileSync(`/proc/${pid}/${file}`, "utf8");
    } catch {
      return "";
    }
  };
  const app = pids.find((pid) => read(pid, "cmdline").split("\0").includes(sock));
  assert.ok(app, "the application's process");
  return pids.filter((pid) => {
    const stat = read(pid, "stat");
    const ppid = stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1];
    return ppid === app && read(pid, "comm").startsWith("WebKitWebProc");
  });
}

test("both web processes run the pages' scripts without the engine's optimising tiers", async () => {
  const web = webProcesses(s.sock);
  assert.equal(web.length, 2, "the main window's and the overlay's");
  for (const pid of web) {
    const env = fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
    for (const tier of ["JSC_useFTLJIT=0", "JSC_useDFGJIT=0"])
      assert.ok(env.includes(tier), `web process ${pid}: ${tier}`);
  }
});
