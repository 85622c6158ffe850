// Helpers of the end-to-end suites: WebDriver over plain HTTP, the control channel, and
// launching the application directly.
import { spawn } from "node:child_process";
import net from "node:net";
import path from "node:path";
import fs from "node:fs";

export const bin = process.env.TALVO_BIN;
const driver = process.env.TALVO_DRIVER_URL;
let counter = 0;

export function socketPath(name) {
  return path.join(process.env.TALVO_E2E_WORK, `${name}-${process.pid}-${++counter}.sock`);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(fn, { timeout = 15000, interval = 100, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

// One request on the control channel.
export function control(sock, verb, params = {}) {
  return new Promise((resolve, reject) => {
    const c = net.createConnection(sock);
    let buf = "";
    c.on("error", reject);
    c.on("connect", () => c.write(JSON.stringify({ id: 1, verb, params }) + "\n"));
    c.on("data", (d) => {
      buf += d;
      const nl = buf.indexOf("\n");
      if (nl >= 0) {
        c.end();
        const reply = JSON.parse(buf.slice(0, nl));
        if (reply.ok) resolve(reply.result);
        else reject(new Error(reply.error));
      }
    });
  });
}

export async function windows(sock) {
  const list = await control(sock, "shell.windows");
  return Object.fromEntries(list.map((w) => [w.label, w]));
}

export function waitForWindows(sock) {
  return waitFor(async () => {
    const w = await windows(sock);
    return w.main && w.overlay ? w : null;
  }, { what: "both windows" });
}

// Starts the application directly (not through the driver).
export function launch(args) {
  const child = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"] });
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return child;
}

async function wd(method, url, body) {
  const res = await fetch(driver + url, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
  return json.value;
}

export class Session {
  // `desktop`: null for the simulated desktop (--sim), or the environment (DISPLAY, session bus)
  // of a desktop on which the application runs on its real backends.
  static async start(extraArgs = [], { desktop = null } = {}) {
    const sock = socketPath("control");
    const args = ["--test-automation", "--control", sock, ...extraArgs];
    // The driver starts the binary with its own environment; env(1) hands the desktop's over.
    const browserOptions = desktop
      ? { binary: "/usr/bin/env", args: [...Object.entries(desktop).map(([k, v]) => `${k}=${v}`), bin, ...args] }
      : { binary: bin, args: ["--sim", ...args] };
    const value = await wd("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": browserOptions } },
    });
    const s = new Session(value.sessionId, sock);
    await waitForWindows(sock);
    return s;
  }
  constructor(id, sock) {
    this.id = id;
    this.sock = sock;
  }
  cmd(method, rel, body) {
    return wd(method, `/session/${this.id}${rel}`, body);
  }
  async handles() {
    return this.cmd("GET", "/window/handles");
  }
  // Switches to the window whose bridge carries this label.
  async use(label) {
    return waitFor(async () => {
      for (const h of await this.handles()) {
        await this.cmd("POST", "/window", { handle: h });
        const l = await this.exec("return window.__TALVO_BRIDGE__ ? window.__TALVO_BRIDGE__.label : null");
        if (l === label) return h;
      }
      return null;
    }, { what: `window ${label}` });
  }
  exec(script, args = []) {
    return this.cmd("POST", "/execute/sync", { script, args });
  }
  execAsync(script, args = []) {
    return this.cmd("POST", "/execute/async", { script, args });
  }
  // Calls the bridge from the current window: {ok, value} or {ok: false, error}.
  invoke(cmd, args = {}) {
    return this.execAsync(
      `const done = arguments[arguments.length - 1];
       window.__TALVO_BRIDGE__.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
      [cmd, args],
    );
  }
  async end() {
    try {
      await wd("DELETE", `/session/${this.id}`);
    } catch {
      // the application may already be gone
    }
    try {
      fs.unlinkSync(this.sock);
    } catch {}
  }
}
