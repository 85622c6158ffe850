// A private X11 desktop for the end-to-end cases that run the application on its real Linux
// backends: an Xvfb server of its own, the openbox window manager, an XEmbed system tray
// (trayer: the tray icon's fall-back path), a private session bus (the accessibility bus starts
// on it on demand) and a us,ru keyboard layout, plus the GTK test application
// (tools/gtk_test_app) driven line by line. On request it also has a Secret Service
// (gnome-keyring-daemon, unlocked) for the keychain, or none at all, a compositing manager
// (xcompmgr) and a microphone: the default ALSA capture device reads a pipe that plays a steady
// tone in real time.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { bin, sleep, waitFor } from "./harness.mjs";

export const gtkTestApp = path.resolve(
  path.dirname(bin),
  "../tools/gtk_test_app/talvo_gtk_test_app",
);

export function desktopToolsMissing({ secrets = false, sound = false } = {}) {
  const tools = [
    ...(sound ? ["pulseaudio", "pactl"] : []),
    "Xvfb",
    "openbox",
    "trayer",
    "dbus-daemon",
    "setxkbmap",
    ...(secrets ? ["gnome-keyring-daemon", "dbus-send"] : []),
  ];
  for (const tool of tools) {
    if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) return tool;
  }
  return fs.existsSync(gtkTestApp) ? null : gtkTestApp;
}

// Reads lines of a child's stdout one request at a time.
function lineReader(child) {
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    const w = waiters.shift();
    if (w) w(line);
    else lines.push(line);
  });
  return () =>
    new Promise((resolve, reject) => {
      if (lines.length) return resolve(lines.shift());
      const timer = setTimeout(() => reject(new Error("no answer")), 15000);
      waiters.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
}

// The format PortAudio opens the default ALSA device in for the recorder: 32-bit float, two
// channels, at the rate the device offers first (44,100 Hz for a plain file device).
const micRate = 44100;
const micChannels = 2;

// The X keysyms of an accelerator such as "CmdOrCtrl+Alt+Space".
const modifierKeysyms = {
  cmdorctrl: "Control_L",
  ctrl: "Control_L",
  control: "Control_L",
  alt: "Alt_L",
  shift: "Shift_L",
  super: "Super_L",
};
function keysyms(accelerator) {
  return accelerator.split("+").map((part) => {
    const lower = part.toLowerCase();
    if (modifierKeysyms[lower]) return modifierKeysyms[lower];
    if (lower === "space") return "space";
    if (lower === "escape" || lower === "esc") return "Escape";
    return part.length === 1 ? lower : part;
  });
}

// The clipboard as a GTK test application sees it: its text (or null) and a text put on it.
function clipboardOf(gtk) {
  return {
    clipboard: () =>
      gtk
        .request("clipboard-text")
        .then((a) =>
          a.startsWith("text ") ? Buffer.from(a.slice(5), "hex").toString("utf8") : null,
        ),
    setClipboard: (text) => gtk.request(`copy-text ${Buffer.from(text).toString("hex")}`),
  };
}

// Firefox ESR's fresh profiles (launchFirefox): they reach no network and ask nothing at start.
const firefoxPrefs = {
  "browser.shell.checkDefaultBrowser": false,
  "browser.startup.homepage_override.mstone": "ignore",
  "startup.homepage_welcome_url": "",
  "browser.aboutwelcome.enabled": false,
  "datareporting.policy.dataSubmissionEnabled": false,
  "datareporting.healthreport.uploadEnabled": false,
  "toolkit.telemetry.reportingpolicy.firstRun": false,
  "app.update.auto": false,
  "app.normandy.enabled": false,
  "extensions.update.enabled": false,
  "browser.safebrowsing.malware.enabled": false,
  "browser.safebrowsing.phishing.enabled": false,
  "network.captive-portal-service.enabled": false,
  "network.connectivity-service.enabled": false,
  "browser.search.suggest.enabled": false,
  "network.proxy.type": 1,
  "network.proxy.http": "127.0.0.1",
  "network.proxy.http_port": 9,
  "network.proxy.ssl": "127.0.0.1",
  "network.proxy.ssl_port": 9,
  "network.proxy.no_proxies_on": "",
  "network.trr.mode": 5,
  "network.dns.disablePrefetch": true,
  "network.prefetch-next": false,
  // A lone Alt shows the menu bar and gives it the keys, as on a default Linux desktop.
  "ui.key.menuAccessKeyFocuses": true,
};

// How long the desktop's own processes may take to come up on a busy two-core machine.
const startTimeout = 60000;
function within(promise, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} did not start`)), startTimeout);
    }),
  ]).finally(() => clearTimeout(timer));
}

export class X11Desktop {
  // `secrets`: start an unlocked Secret Service on the session bus. `microphone`: give the
  // desktop's processes (HOME) an ALSA configuration whose default capture device plays a tone.
  // `secretService: false`: a session bus that cannot start one on demand either (it starts
  // only the accessibility bus), as on a desktop without a keyring.
  // `compositor`: run xcompmgr, before any application starts (GTK picks a window's visual once).
  // A start that fails ends what it started (its processes would keep the suite running).
  static async start(options = {}) {
    const d = new X11Desktop();
    try {
      await d.setUp(options);
      return d;
    } catch (e) {
      await d.stop();
      throw e;
    }
  }

  async setUp({ secrets = false, microphone = false, secretService = true, compositor = false }) {
    const d = this;
    const work = fs.mkdtempSync(path.join(process.env.TALVO_E2E_WORK, "x11-"));
    d.work = work;
    const xvfb = spawn(
      "Xvfb",
      ["-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
      {
        stdio: ["ignore", "pipe", "ignore"],
      },
    );
    d.children.push(xvfb);
    const display = await within(
      new Promise((resolve, reject) => {
        xvfb.stdout.once("data", (b) => resolve(":" + String(b).trim()));
        xvfb.once("exit", () => reject(new Error("Xvfb did not start")));
      }),
      "Xvfb",
    );
    // The bus starts the accessibility services on demand with its own environment.
    const busArgs = ["--session"];
    if (!secretService) {
      const services = path.join(work, "bus-services");
      fs.mkdirSync(services);
      fs.copyFileSync(
        "/usr/share/dbus-1/services/org.a11y.Bus.service",
        path.join(services, "org.a11y.Bus.service"),
      );
      const config = path.join(work, "bus.conf");
      fs.writeFileSync(
        config,
        `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>${services}</servicedir>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`,
      );
      busArgs[0] = `--config-file=${config}`;
    }
    const bus = spawn("dbus-daemon", [...busArgs, "--nofork", "--print-address=1"], {
      env: { ...process.env, DISPLAY: display },
      stdio: ["ignore", "pipe", "ignore"],
    });
    d.children.push(bus);
    const address = await within(
      new Promise((resolve, reject) => {
        bus.stdout.once("data", (b) => resolve(String(b).trim()));
        bus.once("exit", () => reject(new Error("the session bus did not start")));
      }),
      "the session bus",
    );
    d.env = {
      DISPLAY: display,
      DBUS_SESSION_BUS_ADDRESS: address,
      XDG_DATA_HOME: path.join(work, "data"),
    };
    const env = { ...process.env, ...d.env };
    delete env.WAYLAND_DISPLAY;
    delete env.AT_SPI_BUS_ADDRESS;
    d.childEnv = env;
    const ready = path.join(work, "openbox-ready");
    d.children.push(
      spawn("openbox", ["--startup", `touch ${ready}`], {
        env,
        stdio: "ignore",
      }),
    );
    await waitFor(() => fs.existsSync(ready), { timeout: startTimeout, what: "openbox" });
    // Once a client stays connected: Xvfb resets its keyboard map when its last client leaves,
    // so a layout set before would be gone.
    if (spawnSync("setxkbmap", ["-layout", "us,ru"], { env }).status !== 0)
      throw new Error("setxkbmap failed");
    if (compositor) {
      d.children.push(spawn("xcompmgr", [], { env, stdio: "ignore" }));
      // Its window comes with its ownership of the screen's compositing selection.
      await waitFor(
        () => spawnSync("xwininfo", ["-name", "xcompmgr"], { env, stdio: "ignore" }).status === 0,
        { timeout: startTimeout, what: "xcompmgr" },
      );
    }
    d.children.push(
      spawn(
        "trayer",
        ["--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"],
        {
          env,
          stdio: "ignore",
        },
      ),
    );
    if (secrets) await d.startSecretService();
    if (microphone) d.startMicrophone();
  }

  // gnome-keyring-daemon reads its unlock password on stdin; an empty one would make it ask a
  // graphical prompter.
  async startSecretService() {
    const daemon = spawn(
      "gnome-keyring-daemon",
      ["--foreground", "--unlock", "--components=secrets"],
      {
        env: this.childEnv,
        stdio: ["pipe", "ignore", "ignore"],
      },
    );
    this.children.push(daemon);
    daemon.stdin.end("talvo-test-password");
    const owned = () =>
      spawnSync(
        "dbus-send",
        [
          "--session",
          "--print-reply",
          "--dest=org.freedesktop.DBus",
          "/org/freedesktop/DBus",
          "org.freedesktop.DBus.NameHasOwner",
          "string:org.freedesktop.secrets",
        ],
        { env: this.childEnv, encoding: "utf8" },
      ).stdout.includes("boolean true");
    await waitFor(owned, { timeout: startTimeout, what: "the Secret Service" });
  }

  // ALSA's file plug-in reads the capture data from a named pipe; the null device under it never
  // waits, so the pipe's writer sets the pace: a 440 Hz tone written every 10 ms as time passes.
  // What does not fit the pipe while nobody records is dropped.
  startMicrophone() {
    const home = path.join(this.work, "home");
    const fifo = path.join(this.work, "microphone");
    fs.mkdirSync(home, { recursive: true });
    if (spawnSync("mkfifo", [fifo]).status !== 0) throw new Error("mkfifo failed");
    fs.writeFileSync(
      path.join(home, ".asoundrc"),
      `pcm.!default {\n  type file\n  slave.pcm "null"\n  file "/dev/null"\n  infile "${fifo}"\n  format "raw"\n}\n`,
    );
    this.env.HOME = home;
    this.childEnv.HOME = home;
    // O_RDWR: opening never waits for a reader; O_NONBLOCK: a full pipe drops instead of waiting.
    const fd = fs.openSync(fifo, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
    const start = Date.now();
    let written = 0;
    this.micTimer = setInterval(() => {
      const due = Math.floor(((Date.now() - start) / 1000) * micRate);
      const frames = due - written;
      if (frames <= 0) return;
      const chunk = Buffer.alloc(frames * micChannels * 4);
      for (let i = 0; i < frames; i++) {
        const v = Math.sin((2 * Math.PI * 440 * (written + i)) / micRate) * 0.3;
        for (let c = 0; c < micChannels; c++) chunk.writeFloatLE(v, (i * micChannels + c) * 4);
      }
      written = due;
      // Writes of at most PIPE_BUF (4096) bytes land whole or not at all, so the frames stay
      // aligned; a full pipe (nobody records) drops the rest.
      for (let at = 0; at < chunk.length; at += 4096) {
        try {
          fs.writeSync(fd, chunk, at, Math.min(4096, chunk.length - at));
        } catch {
          break;
        }
      }
    }, 10);
    this.micFd = fd;
  }

  // A PulseAudio sound server of this desktop's own (private home and runtime folder, its
  // socket open to the desktop's processes without a cookie), with the given modules loaded
  // (["module-null-source source_name=a", ...]). The desktop's processes find it through
  // PULSE_SERVER. Answers `pactl` on it.
  async startSoundServer(modules) {
    const root = path.join(this.work, "pulse");
    const runtime = path.join(root, "runtime");
    fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
    fs.mkdirSync(path.join(root, "home"), { recursive: true });
    const socket = path.join(runtime, "native");
    const env = {
      ...this.childEnv,
      HOME: path.join(root, "home"),
      XDG_RUNTIME_DIR: runtime,
      DBUS_SESSION_BUS_ADDRESS: "disabled:",
    };
    const args = ["-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr"];
    args.push("-L", `module-native-protocol-unix socket=${socket} auth-anonymous=1`);
    for (const m of modules) args.push("-L", m);
    this.children.push(spawn("pulseaudio", args, { env, stdio: "ignore" }));
    const server = `unix:${socket}`;
    const pactl = (...a) =>
      spawnSync("pactl", ["--server", server, ...a], { env, encoding: "utf8" }).stdout ?? "";
    await waitFor(() => pactl("info").includes("Server Name"), { what: "the sound server" });
    // A null sink renders two seconds at a time unless someone asks for less, so its monitor
    // gives its sound in bursts (a short recording could get nothing): a reader that asks for
    // 10 ms keeps each sink's monitor in step with the clock, as a microphone is.
    for (const sink of pactl("list", "short", "sinks").split("\n").filter(Boolean)) {
      const monitor = `${sink.split("\t")[1]}.monitor`;
      this.children.push(
        spawn("parec", ["--server", server, "--device", monitor, "--latency-msec=10", "--raw"], {
          env,
          stdio: "ignore",
        }),
      );
    }
    this.env.PULSE_SERVER = server;
    this.childEnv.PULSE_SERVER = server;
    return pactl;
  }

  constructor() {
    this.children = [];
  }

  // Starts the GTK test application; resolves once its window is shown.
  async launchTestApp(name) {
    const child = spawn(gtkTestApp, ["--name", name, "--title", name], {
      env: this.childEnv,
      stdio: ["pipe", "pipe", "ignore"],
    });
    this.children.push(child);
    const next = lineReader(child);
    const ready = await next();
    if (!ready.startsWith("ready ")) throw new Error(`test app: ${ready}`);
    const request = async (line) => {
      child.stdin.write(line + "\n");
      return next();
    };
    const key = async (direction, keysym) => {
      const answer = await request(`key ${direction} ${keysym}`);
      if (answer !== "ok") throw new Error(`key ${direction} ${keysym}: ${answer}`);
    };
    return {
      request,
      // Presses an accelerator's keys in order (modifiers first) and releases them in reverse,
      // through XTest: the X server hands them to the application that grabbed the chord. As a
      // hand does, the main key goes down a moment after the modifiers (Talvo turns its
      // autorepeat off in that moment).
      async press(accelerator) {
        const keys = keysyms(accelerator);
        for (const [i, k] of keys.entries()) {
          if (i > 0 && i === keys.length - 1) await sleep(30);
          await key("down", k);
        }
      },
      async release(accelerator) {
        for (const k of keysyms(accelerator).reverse()) await key("up", k);
      },
      async text(widget) {
        const answer = await request(`get ${widget}`);
        return answer.startsWith("text ")
          ? Buffer.from(answer.slice(5), "hex").toString("utf8")
          : answer;
      },
      // Moves the focus there and waits until the window manager made the window active.
      async focus(widget) {
        await waitFor(
          async () => {
            await request(`focus ${widget}`);
            await new Promise((r) => setTimeout(r, 100));
            return (await request("active")) === "yes" && (await request("focused")) === widget;
          },
          { what: `focus on ${widget}` },
        );
      },
    };
  }

  // The window the window manager made active: { id, instance, class, title }, or null. The
  // title comes as the window manager's UTF-8 name when it is plain ASCII (as the test pages make
  // it), else as xprop escapes it.
  activeWindow() {
    const xprop = (args) =>
      spawnSync("xprop", args, { env: this.childEnv, encoding: "utf8" }).stdout ?? "";
    const id = /window id # (0x[0-9a-f]+)/.exec(
      xprop(["-root", "-notype", "_NET_ACTIVE_WINDOW"]),
    )?.[1];
    if (!id || id === "0x0") return null;
    const props = xprop(["-id", id, "-notype", "WM_CLASS", "_NET_WM_NAME"]);
    const wmClass = /WM_CLASS = "([^"]*)", "([^"]*)"/.exec(props);
    return {
      id,
      instance: wmClass?.[1] ?? "",
      class: wmClass?.[2] ?? "",
      title: /_NET_WM_NAME = "(.*)"$/m.exec(props)?.[1] ?? "",
    };
  }

  // Starts one of the machine's applications on this desktop (ended with the desktop) and
  // resolves once a window of `windowClass` (its WM_CLASS class or instance) is active.
  async launchApp(args, { windowClass, timeout = 30000 }) {
    const child = spawn(args[0], args.slice(1), {
      env: this.childEnv,
      stdio: "ignore",
      detached: true,
    });
    child.ownGroup = true;
    this.children.push(child);
    await waitFor(
      () => {
        const w = this.activeWindow();
        return w && (w.class === windowClass || w.instance === windowClass);
      },
      { timeout, what: `an active ${windowClass} window` },
    );
    return child;
  }

  // Starts Firefox ESR on a fresh profile showing the page `html` (a file in the desktop's work
  // folder) and resolves once its window is active; the page itself may take longer.
  async launchFirefox(html) {
    const dir = fs.mkdtempSync(path.join(this.work, "firefox-"));
    const profile = path.join(dir, "profile");
    fs.mkdirSync(profile);
    fs.writeFileSync(
      path.join(profile, "user.js"),
      Object.entries(firefoxPrefs)
        .map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`)
        .join(""),
    );
    const file = path.join(dir, "page.html");
    fs.writeFileSync(file, html);
    return this.launchApp(
      ["firefox-esr", "--no-remote", "--new-instance", "--profile", profile, `file://${file}`],
      { windowClass: "firefox-esr", timeout: 90000 },
    );
  }

  // Keeps the whole screen's picture in the run's artefacts folder as <name>.png.
  picture(name) {
    const dir = process.env.TALVO_E2E_ARTEFACTS;
    if (!dir) return;
    fs.mkdirSync(dir, { recursive: true });
    spawnSync("import", ["-window", "root", path.join(dir, `${name}.png`)], { env: this.childEnv });
  }

  // The user's hands on this desktop: a GTK test application that presses keys through XTest
  // (whichever window has the focus gets them) and reads and sets the clipboard as another
  // application does. Started once, before the applications it types into.
  async hands() {
    this.handsApp ??= await this.launchTestApp("talvo-hands");
    const gtk = this.handsApp;
    return {
      press: (accelerator) => gtk.press(accelerator),
      release: (accelerator) => gtk.release(accelerator),
      async tap(accelerator) {
        await gtk.press(accelerator);
        await gtk.release(accelerator);
      },
      ...clipboardOf(gtk),
    };
  }

  // The desktop of the road's insertion steps (road.mjs): an ordinary GTK application and one
  // named as a terminal (the pipeline types into terminals), each with its text view as the
  // field; the hot keys through XTest; the clipboard as the GTK application sees it.
  // Each application comes with its own desktop entry in the desktop's private data folder
  // (searched before the machine's), so the name the history records is the entry's, whatever
  // the machine has installed (xterm's package names its own window "XTerm").
  async roadDesktop() {
    const field = async (name, app, categories) => {
      const entries = path.join(this.env.XDG_DATA_HOME, "applications");
      fs.mkdirSync(entries, { recursive: true });
      fs.writeFileSync(
        path.join(entries, `${name}.desktop`),
        `[Desktop Entry]\nType=Application\nName=${app}\nExec=${name}\nStartupWMClass=${name}\nCategories=${categories}\n`,
      );
      const gtk = await this.launchTestApp(name);
      return {
        app,
        gtk,
        async focus(value, { selected = false } = {}) {
          await gtk.request(`set text ${Buffer.from(value).toString("hex")}`);
          await gtk.focus("text");
          if (selected) await gtk.request(`select text 0 ${[...value].length}`);
        },
        value: () => gtk.text("text"),
      };
    };
    const editor = await field("talvo-notes", "Talvo Notes", "Utility;TextEditor;");
    const terminal = await field("xterm", "Test Terminal", "System;TerminalEmulator;");
    const { gtk } = editor;
    return {
      editor,
      terminal,
      press: (accelerator) => gtk.press(accelerator),
      release: (accelerator) => gtk.release(accelerator),
      ...clipboardOf(gtk),
    };
  }

  async stop() {
    for (const c of this.children.reverse()) {
      // Applications started detached lead a process group of their own (Firefox's helpers).
      if (c.ownGroup && c.exitCode === null) {
        try {
          process.kill(-c.pid, "SIGTERM");
          continue;
        } catch {
          // the group has ended: the child itself is killed below
        }
      }
      c.kill("SIGTERM");
    }
    if (this.micTimer) {
      clearInterval(this.micTimer);
      fs.closeSync(this.micFd);
    }
    // The applications write their profiles and caches into the work folder until they are gone.
    await Promise.all(
      this.children.map((c) =>
        c.exitCode === null && c.signalCode === null
          ? Promise.race([new Promise((r) => c.once("exit", r)), sleep(3000)])
          : null,
      ),
    );
    if (this.work) fs.rmSync(this.work, { recursive: true, force: true, maxRetries: 3 });
  }
}
