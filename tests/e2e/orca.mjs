// Debian's Orca screen reader beside the application, with no synthesizer and braille off: what it
// would have said is read back from its debug log (tests/e2e/orca_run.py writes it line by line).
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { sleep, waitFor } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const python = "/usr/bin/python3";

export function orcaMissing() {
  if (!fs.existsSync("/usr/bin/orca")) return "orca";
  const r = spawnSync(python, ["-c", "import pyatspi"]);
  return r.status === 0 ? null : "python3-pyatspi";
}

const spokenLine = / - SPEECH OUTPUT: '(.*)'(?: voice=\S+)?\{.*\}$/;

export class ScreenReader {
  // Starts Orca on a desktop (its environment: DISPLAY and the session bus) with preferences of
  // its own under `work`; resolves once it is running.
  static async start(env, work) {
    const prefs = path.join(work, "orca-prefs");
    fs.mkdirSync(prefs, { recursive: true });
    const log = path.join(work, "orca.log");
    const child = spawn(
      python,
      [path.join(here, "orca_run.py"), log, "-d", "braille,key-echo", "-u", prefs],
      { env: { ...env, LANG: "C.UTF-8", LC_ALL: "C.UTF-8" }, stdio: ["ignore", "pipe", "pipe"] },
    );
    const reader = new ScreenReader(child, log);
    let output = "";
    child.stdout.on("data", (d) => (output += d));
    child.stderr.on("data", (d) => (output += d));
    try {
      await waitFor(
        () => {
          if (child.exitCode !== null) throw new Error(`Orca ended (${child.exitCode}): ${output}`);
          return reader.log().includes("ORCA: Startup complete");
        },
        { timeout: 30000, what: "Orca to start" },
      );
    } catch (e) {
      await reader.stop();
      throw new Error(`${e.message}; its log ends: ${reader.log().slice(-2000)}`, { cause: e });
    }
    return reader;
  }

  constructor(child, log) {
    this.child = child;
    this.file = log;
    this.seen = 0;
  }

  log() {
    try {
      return fs.readFileSync(this.file, "utf8");
    } catch {
      return "";
    }
  }

  // Everything Orca said, in order.
  spoken() {
    return this.log()
      .split("\n")
      .map((l) => spokenLine.exec(l)?.[1])
      .filter((t) => t !== undefined);
  }

  // Forgets what was said so far: the next waits look only at what comes after.
  mark() {
    this.seen = this.spoken().length;
  }

  // Waits until Orca says something matching `pattern` (after the last mark) and answers it;
  // the mark moves past it.
  async says(pattern, what = String(pattern), { timeout = 8000 } = {}) {
    let heard = [];
    try {
      return await waitFor(
        () => {
          heard = this.spoken().slice(this.seen);
          const i = heard.findIndex((t) => pattern.test(t));
          if (i < 0) return null;
          this.seen += i + 1;
          return heard[i];
        },
        { timeout, interval: 100, what },
      );
    } catch {
      throw new Error(`Orca did not say ${what}; it said: ${JSON.stringify(heard)}`);
    }
  }

  // Waits until Orca has said something matching each of `patterns` after the last mark (in any
  // order, in one message or several); the mark moves past the last of them.
  async saysAll(patterns, what) {
    let heard = [];
    try {
      return await waitFor(
        () => {
          heard = this.spoken().slice(this.seen);
          const at = patterns.map((p) => heard.findIndex((t) => p.test(t)));
          if (at.some((i) => i < 0)) return null;
          this.seen += Math.max(...at) + 1;
          return heard.slice(0, Math.max(...at) + 1);
        },
        { timeout: 8000, interval: 100, what },
      );
    } catch {
      throw new Error(`Orca did not say ${what}; it said: ${JSON.stringify(heard)}`);
    }
  }

  // What Orca says within `ms` after the mark (for checking that something is not said).
  async saysWithin(ms) {
    await sleep(ms);
    const heard = this.spoken().slice(this.seen);
    this.seen += heard.length;
    return heard;
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill("SIGTERM");
    await Promise.race([new Promise((r) => this.child.once("exit", r)), sleep(5000)]);
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGKILL");
  }
}
