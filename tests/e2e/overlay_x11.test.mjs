// The overlay on the real X11 backends: placed where the page asks (bottom centre of the
// pointer's monitor, or the remembered dragged place) as the X server reports it (xwininfo), and
// without a compositor cut to the pill's shape instead of drawn in a black box.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Session, keepScreenshot, waitFor } from "./harness.mjs";
import { X11Desktop, desktopToolsMissing } from "./x11_desktop.mjs";

const missing =
  desktopToolsMissing() ?? (spawnSync("sh", ["-c", "command -v xwininfo"]).status === 0 ? null : "xwininfo");
let desktop, s, output;

before(async () => {
  if (missing) return;
  desktop = await X11Desktop.start();
  output = path.join(desktop.work, "talvo.log");
  s = await Session.start([], { desktop: desktop.env, output });
});
after(async () => {
  if (s) await s.end();
  if (desktop) await desktop.stop();
});

const skip = { skip: missing ? `${missing} is missing` : false };

// The overlay's absolute geometry and map state as the X server has them.
function overlayGeometry() {
  const r = spawnSync("xwininfo", ["-name", "Talvo recording"], { env: desktop.childEnv, encoding: "utf8" });
  if (r.status !== 0) return null;
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(r.stdout)?.[1]);
  return {
    x: num("Absolute upper-left X"),
    y: num("Absolute upper-left Y"),
    width: num("Width"),
    height: num("Height"),
    viewable: /Map State: IsViewable/.test(r.stdout),
    raw: r.stdout,
  };
}

const overlayLog = () =>
  fs.readFileSync(output, "utf8").split("\n").filter((l) => /overlay/.test(l)).join("\n");

test("the overlay sits where its placement put it: bottom centre of the pointer's monitor", skip, async () => {
  await s.use("overlay");
  // The first automatic place: centred for the window's size then, 80 px above the bottom.
  const asked = await waitFor(() => {
    const m = /overlay reposition: .* win_phys=(\d+)x(\d+) @1 → logical=\((-?\d+),(-?\d+)\)/.exec(overlayLog());
    return m && { width: Number(m[1]), height: Number(m[2]), x: Number(m[3]), y: Number(m[4]) };
  }, { what: "the overlay's placement" });
  assert.deepEqual([asked.x, asked.y], [Math.round((1280 - asked.width) / 2), 800 - 80 - asked.height]);
  await waitFor(() => {
    const g = overlayGeometry();
    return g && g.viewable && g.x === asked.x && g.y === asked.y;
  }, { what: "the overlay window at its place", timeout: 8000 }).catch((e) => {
    console.log(JSON.stringify(overlayGeometry()));
    console.log(overlayLog());
    throw e;
  });
  await keepScreenshot(s, "overlay-x11");
});
