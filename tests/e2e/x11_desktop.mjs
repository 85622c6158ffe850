// A private X11 desktop for the end-to-end cases that run the application on its real Linux
// backends: an Xvfb server of its own, the openbox window manager, an XEmbed system tray
// (trayer: the tray icon's fall-back path), a private session bus (the accessibility bus starts
// on it on demand) and a us,ru keyboard layout, plus the GTK test application
// (tools/gtk_test_app) driven line by line.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { bin, waitFor } from "./harness.mjs";

export const gtkTestApp = path.resolve(
  path.dirname(bin),
  "../tools/gtk_test_app/talvo_gtk_test_app",
);

export function desktopToolsMissing() {
  for (const tool of ["Xvfb", "openbox", "trayer", "dbus-daemon", "setxkbmap"]) {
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

export class X11Desktop {
  static async start() {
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
    d.children.push(
      spawn("trayer", ["--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"], {
        env,
        stdio: "ignore",
      }),
    );
    return d;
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
    return {
      request,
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

  async stop() {
    for (const c of this.children.reverse()) c.kill("SIGTERM");
    fs.rmSync(this.work, { recursive: true, force: true });
  }
}
