// Helpers of the end-to-end suites: WebDriver over plain HTTP, the control channel, and
// launching the application directly.
import { spawn, spawnSync } from "node:child_process";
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
  return waitFor(
    async () => {
      const w = await windows(sock);
      return w.main && w.overlay ? w : null;
    },
    // A start on a loaded machine (two web processes) can take longer than other waits.
    { timeout: 30000, what: "both windows" },
  );
}

// Starts the application directly (not through the driver).
export function launch(args) {
  const child = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"] });
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  child.exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => resolve({ code, signal })),
  );
  return child;
}

async function wd(method, url, body, timeoutMs = undefined) {
  const res = await fetch(driver + url, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: timeoutMs ? AbortSignal.timeout(timeoutMs) : undefined,
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
  return json.value;
}

// WebKitWebDriver takes a window's picture once the page has presented its next frame. A page
// painted without GPU compositing (the main window's) presents a frame only when something in
// it is repainted, and WebKitGTK 2.50 asks for that frame without marking anything to repaint,
// so on a still page the picture would wait for ever. While it waits, the whole page is
// repainted unchanged: a layer over it, of no colour, changes between two fully transparent
// colours (a small repaint is not enough there), and goes once the picture is taken.
const repaintNudge = `
  let d = document.getElementById("e2e-repaint");
  if (!d) {
    d = document.createElement("div");
    d.id = "e2e-repaint";
    d.setAttribute("aria-hidden", "true");
    d.style.cssText = "position:fixed;inset:0;pointer-events:none;background:rgba(0,0,0,0)";
    document.documentElement.append(d);
  }
  d.style.background =
    d.style.background === "rgba(0, 0, 0, 0)" ? "rgba(255, 255, 255, 0)" : "rgba(0, 0, 0, 0)";`;

async function screenshot(session) {
  let done = false;
  const png = session.cmd("GET", "/screenshot").finally(() => (done = true));
  while (!done) {
    await Promise.race([png.catch(() => {}), sleep(100)]);
    if (!done) await session.exec(repaintNudge).catch(() => {});
  }
  await session.exec(`document.getElementById("e2e-repaint")?.remove()`).catch(() => {});
  return png;
}

// Keeps the current window's picture in the run's artefacts folder (TALVO_E2E_ARTEFACTS) as
// <name>.png; without the folder nothing is kept.
export async function keepScreenshot(session, name) {
  const dir = process.env.TALVO_E2E_ARTEFACTS;
  if (!dir) return;
  // The window's picture trails the page by a frame or two.
  await sleep(300);
  const png = await screenshot(session);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${name}.png`), Buffer.from(png, "base64"));
}

// The X root window's picture as the screen shows it (the display of `env`, this process's by
// default), kept as a PNG among the artefacts when named (only the rectangle `crop`
// {x, y, width, height}, when given); pixel(x, y) reads it as [r, g, b]. Read with ImageMagick's
// import, not xwd: for a window whose colormap differs from the root's (GTK gives its windows a
// visual of its own, the one it can draw with GL) xwd -root copies the window's whole rectangle,
// ignoring its shape, so its picture shows the cut-away pixels black although the screen shows
// the desktop there.
export function screenPicture(env = process.env, name = null, crop = null) {
  const ppm = spawnSync("import", ["-window", "root", "-depth", "8", "ppm:-"], {
    env,
    maxBuffer: 64 << 20,
  });
  if (ppm.status !== 0) throw new Error(`import failed: ${ppm.stderr}`);
  const dir = process.env.TALVO_E2E_ARTEFACTS;
  if (name && dir) {
    fs.mkdirSync(dir, { recursive: true });
    const cut = crop
      ? ["-crop", `${crop.width}x${crop.height}+${crop.x}+${crop.y}`, "+repage"]
      : [];
    spawnSync("convert", ["ppm:-", ...cut, path.join(dir, `${name}.png`)], { input: ppm.stdout });
  }
  // P6, comment lines, <width> <height> <max>, then the RGB bytes.
  const header = /^P6\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s/.exec(
    ppm.stdout.subarray(0, 128).toString("latin1"),
  );
  const width = Number(header[1]);
  const data = ppm.stdout.subarray(header[0].length);
  return { pixel: (x, y) => [...data.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)] };
}

// Made-up tokens for suites that only need the signed-in screens.
export const testTokens = { access_token: "e2e-access-token", refresh_token: "e2e-refresh-token" };

const sessionTimeoutMs = 90000;

// The suite's processes of that executable: each thread's name and what it waits on in the
// kernel (and its stack, where gdb is installed) on standard error, then they are killed.
function endHungStarts(name) {
  const tag = `TALVO_E2E_WORK=${process.env.TALVO_E2E_WORK}`;
  for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    let comm, environ;
    try {
      comm = fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      environ = fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
    } catch {
      continue;
    }
    if (comm !== name.slice(0, 15) || !environ.includes(tag)) continue;
    for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
      const read = (f) => {
        try {
          return fs.readFileSync(`/proc/${pid}/task/${tid}/${f}`, "utf8").trim();
        } catch {
          return "?";
        }
      };
      console.error(`  ${pid}/${tid} ${read("comm")}: ${read("wchan")}`);
    }
    const gdb = spawnSync("gdb", ["-p", pid, "-batch", "-ex", "thread apply all bt 30"], {
      encoding: "utf8",
      timeout: 30000,
    });
    if (gdb.stdout) console.error(gdb.stdout);
    try {
      process.kill(Number(pid), "SIGKILL");
    } catch {
      // gone meanwhile
    }
  }
}

export class Session {
  // `desktop`: null for the simulated desktop (--sim), or the environment (DISPLAY, session bus)
  // of a desktop on which the application runs on its real backends.
  // `env`: further environment variables of the application (on either desktop). `output`: a
  // file that receives the application's standard output and error (else the driver's log).
  // `binary`: the executable to start (else the build's).
  static async start(
    extraArgs = [],
    { desktop = null, env = {}, output = null, binary = bin } = {},
  ) {
    const sock = socketPath("control");
    const args = desktop
      ? ["--test-automation", "--control", sock, ...extraArgs]
      : ["--sim", "--test-automation", "--control", sock, ...extraArgs];
    // The driver starts the binary with its own environment; env(1) hands the desktop's over.
    const vars = Object.entries({ ...desktop, ...env }).map(([k, v]) => `${k}=${v}`);
    let command = vars.length ? ["/usr/bin/env", ...vars, binary, ...args] : [binary, ...args];
    if (output)
      command = ["/bin/sh", "-c", 'f=$1; shift; exec "$@" >>"$f" 2>&1', "sh", output, ...command];
    const browserOptions = { binary: command[0], args: command.slice(1) };
    const capabilities = { alwaysMatch: { "webkitgtk:browserOptions": browserOptions } };
    // Now and then, on a loaded machine, the application starts and the driver's session never
    // comes: what its threads wait on is printed, it is ended, and the start is tried once more.
    let value;
    try {
      value = await wd("POST", "/session", { capabilities }, sessionTimeoutMs);
    } catch (e) {
      if (e.name !== "TimeoutError") throw e;
      console.error(`e2e: no driver session after ${sessionTimeoutMs / 1000} s; the application:`);
      endHungStarts(path.basename(binary));
      value = await wd("POST", "/session", { capabilities }, sessionTimeoutMs);
    }
    const s = new Session(value.sessionId, sock);
    await waitForWindows(sock);
    return s;
  }
  // Starts the application signed in: the main window shows its screens (onboarding or home)
  // instead of the sign-in view. `tokens` defaults to made-up ones, which are enough for screens
  // that send nothing to the servers; against the stand-ins pass `await standIns.session()`.
  static async startSignedIn(extraArgs = [], tokens = testTokens) {
    const s = await Session.start(extraArgs);
    await s.signIn(tokens);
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
    return waitFor(
      async () => {
        for (const h of await this.handles()) {
          await this.cmd("POST", "/window", { handle: h });
          const l = await this.exec(
            "return window.__TALVO_BRIDGE__ ? window.__TALVO_BRIDGE__.label : null",
          );
          if (l === label) return h;
        }
        return null;
      },
      { what: `window ${label}` },
    );
  }
  exec(script, args = []) {
    return this.cmd("POST", "/execute/sync", { script, args });
  }
  execAsync(script, args = []) {
    return this.cmd("POST", "/execute/async", { script, args });
  }
  // The current page's text (textContent: captions upper-cased by style read as written).
  pageText() {
    return this.exec("return document.body.textContent");
  }
  waitText(pattern, what = String(pattern)) {
    return waitFor(async () => pattern.test(await this.pageText()), { what });
  }
  // Clicks the first enabled element matching `selector` outside an inert layer whose text,
  // label or one of its spans reads `label`; false when there is none.
  click(label, selector = "button") {
    return this.exec(
      `const b = [...document.querySelectorAll(arguments[1])]
         .filter((x) => !x.disabled && !x.closest("[inert]"))
         .find((x) => x.textContent.trim() === arguments[0] || x.getAttribute("aria-label") === arguments[0] ||
           [...x.querySelectorAll("span")].some((t) => t.textContent.trim() === arguments[0]));
       if (!b) return false; b.click(); return true;`,
      [label, selector],
    );
  }
  clickWhenShown(label, selector) {
    return waitFor(() => this.click(label, selector), { what: `the button ${label}` });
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
  // A segmented control's option as shown: { disabled, pressed } or null.
  segment(label) {
    return this.exec(
      `const b = [...document.querySelectorAll('[data-slot="segmented-control"] button')].find((x) => x.textContent === arguments[0]);
       return b && { disabled: b.disabled, pressed: b.getAttribute("aria-pressed") };`,
      [label],
    );
  }
  // The persisted settings as the page stored them.
  async stored() {
    return (
      JSON.parse((await this.exec(`return localStorage.getItem("talvo-app-store")`)) ?? "{}")
        .state ?? {}
    );
  }
  // One statement on the application's database through the SQL plug-in: the rows of a SELECT.
  async sql(query, values = []) {
    const verb = /^\s*SELECT/i.test(query) ? "plugin:sql|select" : "plugin:sql|execute";
    const r = await this.invoke(verb, { db: "sqlite:talvo.db", query, values });
    if (!r.ok) throw new Error(`${query}: ${r.error}`);
    return r.value;
  }
  // Today's transcript file as one text.
  async transcripts() {
    const r = await this.invoke("read_recent_transcripts", { days: 1 });
    if (!r.ok) throw new Error(`read_recent_transcripts: ${r.error}`);
    return r.value.join("");
  }
  // Signs the main window in without the browser: stores the tokens in the (simulated) keychain
  // through the bridge, as a sign-in does, and reloads the page so the sign-in gate reads them.
  // Leaves the main window current.
  async signIn({ access_token, refresh_token, expires_at } = testTokens) {
    await this.use("main");
    const entries = {
      norik_access: access_token,
      norik_refresh: refresh_token,
      norik_expires_at: expires_at,
    };
    for (const [key, value] of Object.entries(entries)) {
      if (typeof value !== "string") continue;
      const r = await this.invoke("secret_set", { name: `talvo:norik:${key}`, value });
      if (!r.ok) throw new Error(`secret_set ${key}: ${r.error}`);
    }
    await this.cmd("POST", "/refresh", {});
    await waitFor(
      () =>
        this.exec(`return !!document.querySelector('[data-slot="main-window"]') &&
                   !document.querySelector('[data-slot="sign-in-gate"]')`),
      { what: "the signed-in screens" },
    );
  }
  // Stores these persisted settings and signs in. Both windows read the stored settings only
  // when their page loads, and a page that loaded earlier may write its own over them; so both
  // are reloaded, and the seeding repeated, until the stored settings hold.
  async signInWith(tokens, settings) {
    await waitFor(
      async () => {
        await this.use("main");
        await this.exec(
          `const item = JSON.parse(localStorage.getItem("talvo-app-store") || '{"state":{},"version":25}');
         Object.assign(item.state, arguments[0]);
         localStorage.setItem("talvo-app-store", JSON.stringify(item));`,
          [settings],
        );
        await this.use("overlay");
        await this.exec("setTimeout(() => location.reload(), 0)");
        await this.signIn(tokens);
        await this.use("overlay");
        await this.use("main");
        const item = JSON.parse(await this.exec(`return localStorage.getItem("talvo-app-store")`));
        return Object.entries(settings).every(([k, v]) => item?.state?.[k] === v);
      },
      { timeout: 60000, what: "the stored settings" },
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
    } catch {
      // the socket may never have been made
    }
  }
}

// The local stand-ins of the product API server and the identity platform (tools/services),
// started in test mode for one suite: `const standIns = await startStandIns()` before,
// `await standIns.stop()` after. They listen on the fixed loopback ports of the build's
// deployment; a run of them elsewhere on this machine (another suite, another checkout) is
// waited for.
export const standInsBin =
  process.env.TALVO_STAND_INS_BIN ||
  (bin ? path.resolve(path.dirname(bin), "../tools/services/talvo-stand-ins") : "");

export async function startStandIns({ lockWaitSeconds = 900 } = {}) {
  // Their lock in the user's runtime folder as tests/e2e/run found it, not in the suite's own.
  const env = { ...process.env };
  const userRuntime = process.env.TALVO_E2E_USER_RUNTIME_DIR;
  if (userRuntime) env.XDG_RUNTIME_DIR = userRuntime;
  else if (userRuntime === "") delete env.XDG_RUNTIME_DIR;
  const child = spawn(standInsBin, ["--test-control", "--lock-wait", String(lockWaitSeconds)], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.output = "";
  const ready = new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => {
      child.output += d;
      if (child.output.includes("stand-ins ready\n")) resolve();
    });
    child.stderr.on("data", (d) => (child.output += d));
    child.on("error", reject);
    child.on("exit", (code, signal) =>
      reject(
        new Error(`stand-ins exited (${code ?? signal}) before they were ready:\n${child.output}`),
      ),
    );
  });
  child.exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => resolve({ code, signal })),
  );
  await ready;
  const product = /product API stand-in: (\S+)/.exec(child.output)[1];
  const [, identity, identityApi] = /identity stand-in: (\S+) \(API base (\S+)\)/.exec(
    child.output,
  );
  // None when the build's updater endpoint is not a loopback one.
  const updates = /updates stand-in: (http\S+)/.exec(child.output)?.[1];
  const updateKey = /update key: (\S+)/.exec(child.output)?.[1];
  return new StandIns(child, { product, identity, identityApi, updates, updateKey });
}

export class StandIns {
  constructor(child, urls) {
    this.child = child;
    this.productUrl = urls.product; // product API base
    this.identityUrl = urls.identity; // identity base URL
    this.identityApi = urls.identityApi; // identity API base (paths go under it)
    this.updatesUrl = urls.updates; // the update manifest's URL
    this.updateKey = urls.updateKey; // the public half of this run's throwaway signing key
  }
  base(service) {
    if (service === "product") return this.productUrl;
    if (service === "identity") return this.identityUrl;
    if (service === "updates") return new URL(this.updatesUrl).origin;
    throw new Error(`unknown stand-in ${service}: "product", "identity" or "updates"`);
  }
  // Writes the application's --update-settings file (the update stand-in's endpoint and this
  // run's key) and answers its path.
  writeUpdateSettings(file) {
    fs.writeFileSync(
      file,
      JSON.stringify({ updater_endpoint: this.updatesUrl, updater_pubkey: this.updateKey }),
    );
    return file;
  }
  // Changes the update offered: {tamper: "none" | "bad-signature" | "wrong-key" |
  // "edited-comment" | "truncated" | "older" | "relabelled", version}; answers the offer.
  setUpdate(offer) {
    return this.control("updates", "update", offer);
  }
  // One test-control request: control("product", "script", {...}) posts to /_stand-in/script.
  async control(service, verb, body, method = body === undefined ? "GET" : "POST") {
    const res = await fetch(`${this.base(service)}/_stand-in/${verb}`, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`stand-in ${service} ${verb}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }
  // Queues answers for the next calls of an endpoint, e.g.
  // script("product", "/api/dictate", [{ status: 503 }, { text: "привет" }]).
  // An answer: status, body (text or JSON), content_type, headers, delay_ms, close (drop the
  // connection), text (recognised text), result (command output), fields (merged into the JSON).
  script(service, path, answers, { method } = {}) {
    return this.control(service, "script", { path, answers, ...(method ? { method } : {}) });
  }
  // Every request received (secrets shown as labels such as "access-3"), oldest first.
  requests(service, { path, method } = {}) {
    const q = new URLSearchParams();
    if (path) q.set("path", path);
    if (method) q.set("method", method);
    return this.control(service, `requests?${q}`);
  }
  async reset() {
    const services = this.updatesUrl ? ["product", "identity", "updates"] : ["product", "identity"];
    await Promise.all(services.map((service) => this.control(service, "reset", {})));
  }
  // A signed-in session without the browser: {access_token, refresh_token, expires_in, expires_at}.
  session({ provider = "google" } = {}) {
    return this.control("identity", "session", { provider });
  }
  // The browser's part of a sign-in: opens the authorisation URL, chooses a provider (or
  // "deny"), and follows the redirect to the application's loopback callback. Answers the
  // redirect location and the callback page's status.
  async browserSignIn(authorizeUrl, choice = "google") {
    const page = await fetch(authorizeUrl);
    const html = await page.text();
    if (page.status !== 200) throw new Error(`authorize: ${page.status} ${html}`);
    const request = /name="request" value="([^"]+)"/.exec(html)[1];
    const decision = await fetch(`${this.identityApi}/oauth/authorize/decision`, {
      method: "POST",
      headers: { "content-type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({ request, choice }),
      redirect: "manual",
    });
    const location = decision.headers.get("location");
    if (!location)
      throw new Error(`authorize decision: ${decision.status} ${await decision.text()}`);
    let callbackStatus = null;
    try {
      callbackStatus = (await fetch(location)).status;
    } catch {
      // nothing listens at the callback (a test that only wants the location)
    }
    return { location, callbackStatus };
  }
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
    return this.child.exited;
  }
}

// The core looks for its local backend ("talvo-backend") beside its executable; a suite that
// needs one links the backend test double there (linkFakeBackend) and removes the link after
// (the answered function; it leaves alone a file that was there before).
export const backendPath = bin ? path.join(path.dirname(bin), "talvo-backend") : "";
export function linkFakeBackend() {
  if (fs.existsSync(backendPath)) return () => {};
  fs.symlinkSync(
    path.resolve(path.dirname(bin), "../tools/fake_backend/fake_backend"),
    backendPath,
  );
  return () => fs.unlinkSync(backendPath);
}

// The simulated desktop: a microphone playing a steady tone from a WAV file of this suite
// (answers its id and file), and an application with an empty focused text area, brought to
// the front (answers its pid).
export async function addSimMicrophone(session, { name = "Simulated microphone", seconds } = {}) {
  const wav = path.join(process.env.TALVO_E2E_WORK, `mic-${++counter}.wav`);
  writeToneWav(wav, seconds ? { seconds } : {});
  const { id } = await control(session.sock, "mic.add", { name, wav });
  return { id, wav };
}
export async function addSimApp(session, { bundleId = "com.example.notes", name = "Notes" } = {}) {
  const { pid } = await control(session.sock, "desktop.app", {
    bundleId,
    name,
    role: "AXTextArea",
    value: "",
  });
  return pid;
}

// The test control of the local backend test double (tools/fake_backend), reached on its own
// port with its bearer token (both from `backend_info`).
export async function backendControl(port, token, verb, body) {
  const res = await fetch(`http://127.0.0.1:${port}/_stand-in/${verb}`, {
    method: body === undefined ? "GET" : "POST",
    headers: {
      authorization: `Bearer ${token}`,
      ...(body === undefined ? {} : { "content-type": "application/json" }),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`backend ${verb}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// Writes a mono 16-bit WAV file of a steady 440 Hz tone for the simulated microphone (the
// recorder keeps only recordings with sound in them).
export function writeToneWav(file, { seconds = 3, rate = 48000 } = {}) {
  const frames = seconds * rate;
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) {
    data.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 0.3 * 32767), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([header, data]));
}
