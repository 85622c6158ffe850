// The application as `cmake --install --prefix ~/.local` lays it out, started from its installed
// launcher on a private X11 desktop: a talvo:// link opened the way a browser opens it (GIO's
// handler of the scheme) reaches the running application, and a launch-at-login entry that a
// development build wrote (its Exec in the build tree) is not taken for the installed one's.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Session, bin, control, waitFor, windows } from "./harness.mjs";
import { X11Desktop, desktopToolsMissing } from "./x11_desktop.mjs";

const missing =
  desktopToolsMissing() ??
  ["gio", "update-desktop-database"].find(
    (tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0,
  ) ??
  null;
const skip = missing ? `${missing} is missing` : false;

const home = process.env.HOME;
const prefix = path.join(home, ".local");
const autostartEntry = path.join(home, ".config", "autostart", "talvo.desktop");
let desktop, s, output;

before(async () => {
  if (missing) return;
  const build = path.resolve(path.dirname(bin), "..");
  const installed = spawnSync("cmake", ["--install", build, "--prefix", prefix], {
    encoding: "utf8",
  });
  assert.equal(installed.status, 0, installed.stderr);
  // What a development build's launch-at-login switch writes.
  fs.mkdirSync(path.dirname(autostartEntry), { recursive: true });
  fs.writeFileSync(
    autostartEntry,
    `[Desktop Entry]\nType=Application\nName=Talvo\nExec="${bin}"\nTerminal=false\n` +
      "X-GNOME-Autostart-enabled=true\n",
  );
  desktop = await X11Desktop.start();
  output = path.join(desktop.work, "talvo.log");
  s = await Session.start([], {
    desktop: desktop.env,
    output,
    binary: path.join(prefix, "bin", "talvo"),
  });
});
after(async () => {
  if (s) await s.end();
  if (desktop) await desktop.stop();
  fs.rmSync(prefix, { recursive: true, force: true });
});

test(
  "a talvo:// link opened through the desktop brings the installed application's window back",
  { skip },
  async () => {
    // Closed: the application keeps running in the tray.
    await control(s.sock, "window.request_close", { label: "main" });
    await waitFor(async () => !(await windows(s.sock)).main.visible, { what: "main hidden" });
    // The user's own data folder (~/.local/share) and no system one: only this install's entry.
    const env = { ...desktop.childEnv, XDG_DATA_DIRS: path.join(desktop.work, "no-data-dirs") };
    delete env.XDG_DATA_HOME;
    const opened = spawnSync("gio", ["open", "talvo://auth/complete"], { env, encoding: "utf8" });
    assert.equal(opened.status, 0, opened.stderr);
    await waitFor(() => fs.readFileSync(output, "utf8").includes("single-instance deep link: ["), {
      what: "the link handed to the running application",
    });
    await waitFor(async () => (await windows(s.sock)).main.visible, { what: "main shown again" });
  },
);

test(
  "a development build's launch-at-login entry shows off; switching on writes the installed one's",
  { skip },
  async () => {
    await s.use("main");
    assert.deepEqual(await s.invoke("plugin:autostart|is_enabled"), { ok: true, value: false });
    assert.deepEqual(await s.invoke("plugin:autostart|enable"), { ok: true, value: null });
    assert.deepEqual(await s.invoke("plugin:autostart|is_enabled"), { ok: true, value: true });
    const current = path.join(prefix, "lib", "talvo", "current", "bin", "talvo");
    assert.ok(fs.readFileSync(autostartEntry, "utf8").includes(`\nExec="${current}"\n`));
  },
);
