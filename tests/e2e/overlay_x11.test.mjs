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
  desktopToolsMissing() ??
  ["xwininfo", "xwd", "xsetroot", "convert"].find((tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) ??
  null;
// The desktop's background, so that a pixel of it tells from the black of an unshaped window.
const desktopColour = [0x3a, 0x6e, 0xa5];
let desktop, s, output;

before(async () => {
  if (missing) return;
  desktop = await X11Desktop.start();
  spawnSync("xsetroot", ["-solid", "#3a6ea5"], { env: desktop.childEnv });
  output = path.join(desktop.work, "talvo.log");
  s = await Session.start([], { desktop: desktop.env, output });
});
after(async () => {
  if (s) await s.end();
  if (desktop) await desktop.stop();
});

const skip = { skip: missing ? `${missing} is missing` : false };

// A window's absolute geometry and map state as the X server has them.
function overlayGeometry(name = "Talvo recording") {
  const r = spawnSync("xwininfo", ["-name", name], { env: desktop.childEnv, encoding: "utf8" });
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

// The X root window's picture as the screen shows it (xwd), kept as a PNG among the artefacts;
// pixel(x, y) reads it as [r, g, b].
function rootPicture(name) {
  const xwd = spawnSync("xwd", ["-root", "-silent"], { env: desktop.childEnv, maxBuffer: 64 << 20 });
  if (xwd.status !== 0) throw new Error("xwd failed");
  const ppm = spawnSync("convert", ["xwd:-", "ppm:-"], { input: xwd.stdout, maxBuffer: 64 << 20 });
  if (ppm.status !== 0) throw new Error(`convert failed: ${ppm.stderr}`);
  const dir = process.env.TALVO_E2E_ARTEFACTS;
  if (name && dir) {
    fs.mkdirSync(dir, { recursive: true });
    spawnSync("convert", ["xwd:-", path.join(dir, `${name}.png`)], { input: xwd.stdout });
  }
  // P6, comment lines, <width> <height> <max>, then the RGB bytes.
  const header = /^P6\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s/.exec(ppm.stdout.subarray(0, 128).toString("latin1"));
  const width = Number(header[1]);
  const data = ppm.stdout.subarray(header[0].length);
  return { pixel: (x, y) => [...data.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)] };
}

const isDesktop = (rgb) => rgb.every((v, i) => Math.abs(v - desktopColour[i]) <= 2);

// The bounding shape's extents of a window as the X server has them: "WxH+x+y", or null unshaped.
function shapeExtents(name) {
  const r = spawnSync("xwininfo", ["-shape", "-name", name], { env: desktop.childEnv, encoding: "utf8" });
  return /Window shape extents:\s+(\S+)/.exec(r.stdout)?.[1] ?? null;
}

let at, main;

test("without a compositor the overlay and the main window are cut to their page's rounded boxes", skip, async () => {
  // Off the main window, so that the desktop itself is behind the pill.
  await s.use("overlay");
  const moved = await s.invoke("plugin:window|set_position", { x: 100, y: 600 });
  assert.ok(moved.ok, moved.error);
  at = await waitFor(() => {
    const g = overlayGeometry();
    return g && g.viewable && g.x === 100 && g.y === 600 && g;
  }, { what: "the overlay at 100,600", timeout: 8000 });
  main = overlayGeometry("Talvo");
  assert.ok(main?.viewable, "the main window is shown");
  // The idle pill: a 28 px circle 8 px from the window's left, centred vertically; the main
  // window's sheet fills the window.
  await waitFor(() => shapeExtents("Talvo recording") === "28x28+8+14", { what: "the overlay cut to its pill" });
  assert.equal(shapeExtents("Talvo"), `${main.width}x${main.height}+0+0`);
});

// On Xvfb with openbox the pixels outside the cut still read black although the client and the
// window manager's frame both carry the shape (xwininfo -shape); not understood yet.
test("the desktop shows around the pill and behind the main window's corners", {
  ...skip,
  todo: missing ? false : "the screen's picture still shows the cut-away pixels black",
}, async () => {
  assert.ok(at && main, "the windows were placed");
  // Points of each window: [x, y, whether the desktop shows there].
  const points = [
    ...[
      [1, 1, true], [9, 15, true], [34, 15, true], [9, 40, true], [34, 40, true], [40, 28, true],
      [22, 28, false], [10, 28, false], [22, 16, false],
    ].map(([x, y, d]) => ["overlay", at.x + x, at.y + y, d]),
    ...[
      [1, 1, true], [main.width - 2, 1, true], [1, main.height - 2, true], [main.width - 2, main.height - 2, true],
      [main.width / 2, 2, false], [main.width / 2, main.height / 2, false], [2, main.height / 2, false],
    ].map(([x, y, d]) => ["main", main.x + x, main.y + y, d]),
  ];
  let picture;
  const seen = () => points.map(([, x, y]) => picture.pixel(x, y));
  await waitFor(() => {
    picture = rootPicture();
    return points.every(([, , , d], i) => isDesktop(seen()[i]) === d);
  }, { what: "the desktop around the pill and the sheet's corners", timeout: 5000 }).catch(() => {});
  picture = rootPicture("overlay-x11-shape");
  assert.deepEqual(
    points.map(([w, x, y], i) => `${w} ${x},${y}: ${isDesktop(seen()[i]) ? "desktop" : "window"}`),
    points.map(([w, x, y, d]) => `${w} ${x},${y}: ${d ? "desktop" : "window"}`),
    JSON.stringify(seen()),
  );
});
