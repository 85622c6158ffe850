// A private X11 desktop for the end-to-end cases that run the application on its real Linux
// backends: an Xvfb server of its own, the openbox window manager, an XEmbed system tray
// (trayer: the tray icon's fall-back path), a private session bus (the accessibility bus starts
// on it on demand) and a us,ru keyboard layout, plus the GTK test application
// (tools/gtk_test_app) driven line by line. On request it also has a Secret Service
// (gnome-keyring-daemon, unlocked) for the keychain, a compositing manager (xcompmgr) and a
// microphone: the default ALSA capture device reads a pipe that plays a steady tone in real time.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { bin, waitFor } from "./harness.mjs";

export const gtkTestApp = path.resolve(
  path.dirname(bin),
  "../tools/gtk_test_app/talvo_gtk_test_app",
);

export function desktopToolsMissing({ secrets = false } = {}) {
  const tools = ["Xvfb", "openbox", "trayer", "dbus-daemon", "setxkbmap", ...(secrets ? ["gnome-keyring-daemon", "dbus-send"] : [])];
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
const modifierKeysyms = { cmdorctrl: "Control_L", ctrl: "Control_L", control: "Control_L", alt: "Alt_L", shift: "Shift_L", super: "Super_L" };
function keysyms(accelerator) {
  return accelerator.split("+").map((part) => {
    const lower = part.toLowerCase();
    if (modifierKeysyms[lower]) return modifierKeysyms[lower];
    if (lower === "space") return "space";
    if (lower === "escape" || lower === "esc") return "Escape";
    return part.length === 1 ? lower : part;
  });
}

export class X11Desktop {
  // `secrets`: start an unlocked Secret Service on the session bus. `microphone`: give the
  // desktop's processes (HOME) an ALSA configuration whose default capture device plays a tone.
  // `compositor`: run xcompmgr, before any application starts (GTK picks a window's visual once).
  static async start({ secrets = false, microphone = false, compositor = false } = {}) {
    const d = new X11Desktop();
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
    const display = await new Promise((resolve, reject) => {
      xvfb.stdout.once("data", (b) => resolve(":" + String(b).trim()));
      xvfb.once("exit", () => reject(new Error("Xvfb did not start")));
    });
    // The bus starts the accessibility services on demand with its own environment.
    const bus = spawn(
      "dbus-daemon",
      ["--session", "--nofork", "--print-address=1"],
      {
        env: { ...process.env, DISPLAY: display },
        stdio: ["ignore", "pipe", "ignore"],
      },
    );
    d.children.push(bus);
    const address = await new Promise((resolve) =>
      bus.stdout.once("data", (b) => resolve(String(b).trim())),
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
    if (spawnSync("setxkbmap", ["-layout", "us,ru"], { env }).status !== 0)
      throw new Error("setxkbmap failed");
    const ready = path.join(work, "openbox-ready");
    d.children.push(
      spawn("openbox", ["--startup", `touch ${ready}`], {
        env,
        stdio: "ignore",
      }),
    );
    await waitFor(() => fs.existsSync(ready), { what: "openbox" });
    if (compositor) {
      d.children.push(spawn("xcompmgr", [], { env, stdio: "ignore" }));
      // Its window comes with its ownership of the screen's compositing selection.
      await waitFor(() => spawnSync("xwininfo", ["-name", "xcompmgr"], { env, stdio: "ignore" }).status === 0, {
        what: "xcompmgr",
      });
    }
    d.children.push(
      spawn("trayer", ["--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"], {
        env,
        stdio: "ignore",
      }),
    );
    if (secrets) await d.startSecretService();
    if (microphone) d.startMicrophone();
    return d;
  }

  // gnome-keyring-daemon reads its unlock password on stdin; an empty one would make it ask a
  // graphical prompter.
  async startSecretService() {
    const daemon = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
      env: this.childEnv,
      stdio: ["pipe", "ignore", "ignore"],
    });
    this.children.push(daemon);
    daemon.stdin.end("talvo-test-password");
    const owned = () =>
      spawnSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], { env: this.childEnv, encoding: "utf8" })
        .stdout.includes("boolean true");
    await waitFor(owned, { what: "the Secret Service" });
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
      // through XTest: the X server hands them to the application that grabbed the chord.
      async press(accelerator) {
        for (const k of keysyms(accelerator)) await key("down", k);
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
            return (
              (await request("active")) === "yes" &&
              (await request("focused")) === widget
            );
          },
          { what: `focus on ${widget}` },
        );
      },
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
      clipboard: () => gtk.request("clipboard-text").then((a) => (a.startsWith("text ") ? Buffer.from(a.slice(5), "hex").toString("utf8") : null)),
      setClipboard: (text) => gtk.request(`copy-text ${Buffer.from(text).toString("hex")}`),
    };
  }

  async stop() {
    for (const c of this.children.reverse()) c.kill("SIGTERM");
    if (this.micTimer) {
      clearInterval(this.micTimer);
      fs.closeSync(this.micFd);
    }
    fs.rmSync(this.work, { recursive: true, force: true });
  }
}
