// The application on its real Linux backends (not the simulated desktop), on a private X11
// desktop with a window manager and a system tray: paste_text from the page lands "привет" in
// another application's entry, through the clipboard (the previous clipboard text comes back)
// and by typing; the tray icon lands in the tray; GTK and GLib print no critical warnings.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Session, waitFor } from "./harness.mjs";
import { X11Desktop, desktopToolsMissing } from "./x11_desktop.mjs";

const missing = desktopToolsMissing();
let desktop, s, gtk, output;

before(async () => {
  if (missing) return;
  desktop = await X11Desktop.start();
  output = path.join(desktop.work, "talvo.log");
  s = await Session.start([], { desktop: desktop.env, output });
  gtk = await desktop.launchTestApp("talvo-e2e-target");
});
after(async () => {
  if (s) await s.end();
  if (desktop) await desktop.stop();
});

test(
  "paste_text lands in a GTK application's entry on the X11 backends",
  { skip: missing ? `${missing} is missing` : false },
  async () => {
    await s.use("main");
    const frontmost = async () => (await s.invoke("frontmost_app")).value;

    await gtk.request("copy-text " + Buffer.from("was on the clipboard").toString("hex"));
    await gtk.focus("entry");
    assert.deepEqual(await frontmost(), {
      bundle_id: "Talvo-e2e-target",
      app_name: "Talvo-e2e-target",
    });
    const pasted = await s.invoke("paste_text", {
      text: "привет",
      mode: "clipboard",
      frontmostPressed: "Talvo-e2e-target",
    });
    assert.equal(pasted.ok, true, pasted.error);
    assert.deepEqual(pasted.value, { pasted: true, fallback_reason: null });
    await waitFor(async () => (await gtk.text("entry")) === "привет", {
      what: "the pasted text",
    });
    // The restore puts the previous text back once the paste has landed.
    await waitFor(async () => (await s.invoke("read_clipboard")).value === "was on the clipboard", {
      what: "the restored clipboard",
    });

    await gtk.focus("text");
    const typed = await s.invoke("paste_text", {
      text: "привет 😀",
      mode: "unicode",
      frontmostPressed: null,
    });
    assert.equal(typed.ok, true, typed.error);
    assert.deepEqual(typed.value, { pasted: true, fallback_reason: null });
    await waitFor(async () => (await gtk.text("text")) === "привет 😀", {
      what: "the typed text",
    });
  },
);

test(
  "the tray icon lands in the system tray and nothing prints a critical warning",
  { skip: missing ? `${missing} is missing` : false },
  async () => {
    const log = () => fs.readFileSync(output, "utf8");
    await waitFor(() => log().includes("tray icon shown in the system tray"), {
      what: "the tray icon in the tray",
    });
    await s.end();
    s = null;
    // "Gtk-CRITICAL **", "Gdk-CRITICAL **", "GLib-GObject-CRITICAL **", "** (talvo): CRITICAL **"
    const criticals = log()
      .split("\n")
      .filter((line) => /CRITICAL \*\*/.test(line));
    assert.deepEqual(criticals, []);
  },
);
