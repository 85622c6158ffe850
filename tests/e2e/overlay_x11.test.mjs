// The overlay on the real X11 backends: placed where the page asks (bottom centre of the
// pointer's monitor, or the remembered dragged place) as the X server reports it (xwininfo);
// without a compositor the overlay and the main window are cut to their page's rounded boxes
// instead of drawn in a black box, and with one (xcompmgr) they stay whole, 32-bit and see-through.
// Both are checked on the screen's own picture around the pill and the main window's corners.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Session, keepScreenshot, waitFor } from "./harness.mjs";
import { X11Desktop, desktopToolsMissing } from "./x11_desktop.mjs";

const toolMissing = (tools) =>
  tools.find((tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) ?? null;
const missing = desktopToolsMissing() ?? toolMissing(["xwininfo", "import", "xsetroot", "convert"]);

// One desktop with the application on it, for the cases of a describe block.
function desktopWithTalvo({ compositor }) {
  const d = { desktop: null, s: null, output: null };
  before(async () => {
    if (missing || (compositor && toolMissing(["xcompmgr"]))) return;
    d.desktop = await X11Desktop.start({ compositor });
    // A desktop colour that no window draws, so that the desktop tells from a black box. A
    // compositor paints the background itself (xcompmgr: grey) unless a background image is set.
    spawnSync("xsetroot", ["-solid", "#3a6ea5"], { env: d.desktop.childEnv });
    d.output = path.join(d.desktop.work, "talvo.log");
    d.s = await Session.start([], { desktop: d.desktop.env, output: d.output });
  });
  after(async () => {
    if (d.s) await d.s.end();
    if (d.desktop) await d.desktop.stop();
  });
  return d;
}

// A window's absolute geometry, depth and map state as the X server has them.
function windowGeometry(desktop, name = "Talvo recording") {
  const r = spawnSync("xwininfo", ["-name", name], { env: desktop.childEnv, encoding: "utf8" });
  if (r.status !== 0) return null;
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(r.stdout)?.[1]);
  return {
    x: num("Absolute upper-left X"),
    y: num("Absolute upper-left Y"),
    width: num("Width"),
    height: num("Height"),
    depth: num("Depth"),
    viewable: /Map State: IsViewable/.test(r.stdout),
    raw: r.stdout,
  };
}

// The bounding shape's extents of a window as the X server has them: "WxH+x+y", or null unshaped.
function shapeExtents(desktop, name) {
  const r = spawnSync("xwininfo", ["-shape", "-name", name], {
    env: desktop.childEnv,
    encoding: "utf8",
  });
  return /Window shape extents:\s+(\S+)/.exec(r.stdout)?.[1] ?? null;
}

// The X root window's picture as the screen shows it, kept as a PNG among the artefacts;
// pixel(x, y) reads it as [r, g, b]. Read with ImageMagick's import, not xwd: for a window whose
// colormap differs from the root's (GTK gives its windows a visual of its own, the one it can
// draw with GL) xwd -root copies the window's whole rectangle, ignoring its shape, so its
// picture shows the cut-away pixels black although the screen shows the desktop there.
function rootPicture(desktop, name) {
  const ppm = spawnSync("import", ["-window", "root", "-depth", "8", "ppm:-"], {
    env: desktop.childEnv,
    maxBuffer: 64 << 20,
  });
  if (ppm.status !== 0) throw new Error(`import failed: ${ppm.stderr}`);
  const dir = process.env.TALVO_E2E_ARTEFACTS;
  if (name && dir) {
    fs.mkdirSync(dir, { recursive: true });
    spawnSync("convert", ["ppm:-", path.join(dir, `${name}.png`)], { input: ppm.stdout });
  }
  // P6, comment lines, <width> <height> <max>, then the RGB bytes.
  const header = /^P6\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s/.exec(
    ppm.stdout.subarray(0, 128).toString("latin1"),
  );
  const width = Number(header[1]);
  const data = ppm.stdout.subarray(header[0].length);
  return { pixel: (x, y) => [...data.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)] };
}

const overlayLog = (d) =>
  fs
    .readFileSync(d.output, "utf8")
    .split("\n")
    .filter((l) => /overlay/.test(l))
    .join("\n");

// Moves the overlay off the main window, so that the desktop itself is behind the pill, once the
// page has placed it itself (which would move it back); the windows' geometry then.
async function overlayOnTheDesktop(d) {
  await d.s.use("overlay");
  await waitFor(() => /overlay reposition: /.test(overlayLog(d)), {
    what: "the overlay's first placement",
  });
  const moved = await d.s.invoke("plugin:window|set_position", { x: 100, y: 600 });
  assert.ok(moved.ok, moved.error);
  const at = await waitFor(
    () => {
      const g = windowGeometry(d.desktop);
      return g && g.viewable && g.x === 100 && g.y === 600 && g;
    },
    { what: "the overlay at 100,600", timeout: 8000 },
  );
  const main = windowGeometry(d.desktop, "Talvo");
  assert.ok(main?.viewable, "the main window is shown");
  return { at, main };
}

// The screen around the idle pill (a 28 px circle 8 px from the overlay's left, centred
// vertically) and at the main window's rounded corners shows the desktop, as a point far from
// every window does; the pill and the sheet show the window.
async function desktopShowsAround(d, { at, main }, picture) {
  const points = [
    ...[
      [1, 1, true],
      [9, 15, true],
      [34, 15, true],
      [9, 40, true],
      [34, 40, true],
      [40, 28, true],
      [22, 28, false],
      [10, 28, false],
      [22, 16, false],
    ].map(([x, y, shows]) => ["overlay", at.x + x, at.y + y, shows]),
    ...[
      [1, 1, true],
      [main.width - 2, 1, true],
      [1, main.height - 2, true],
      [main.width - 2, main.height - 2, true],
      [main.width / 2, 2, false],
      [main.width / 2, main.height / 2, false],
      [2, main.height / 2, false],
    ].map(([x, y, shows]) => ["main", main.x + x, main.y + y, shows]),
  ];
  let p;
  const desktopAt = (rgb) => {
    const reference = p.pixel(2, 797);
    return rgb.every((v, i) => Math.abs(v - reference[i]) <= 2);
  };
  const seen = () => points.map(([, x, y]) => desktopAt(p.pixel(x, y)));
  await waitFor(
    () => {
      p = rootPicture(d.desktop);
      return points.every(([, , , shows], i) => seen()[i] === shows);
    },
    { what: "the desktop around the pill and the sheet's corners", timeout: 5000 },
  ).catch(() => {});
  p = rootPicture(d.desktop, picture);
  assert.notDeepEqual(p.pixel(2, 797), [0, 0, 0], "the desktop is not black");
  assert.deepEqual(
    points.map(([w, x, y], i) => `${w} ${x},${y}: ${seen()[i] ? "desktop" : "window"}`),
    points.map(([w, x, y, shows]) => `${w} ${x},${y}: ${shows ? "desktop" : "window"}`),
    JSON.stringify(points.map(([, x, y]) => p.pixel(x, y))),
  );
}

describe("without a compositor", () => {
  const d = desktopWithTalvo({ compositor: false });
  const skip = { skip: missing ? `${missing} is missing` : false };
  let firstPlace;

  // The pill (a 28 px circle 8 px from the window's left) sits on the monitor's centre line.
  const pillCentre = (g) => g.x + 8 + 14;
  test(
    "the pill sits centred near the bottom of the pointer's monitor, idle and recording",
    skip,
    async () => {
      await d.s.use("overlay");
      // The first automatic place: 80 px above the bottom, for the window's idle size.
      const asked = await waitFor(
        () => {
          const m =
            /overlay reposition: .* win_phys=(\d+)x(\d+) @1 → logical=\((-?\d+),(-?\d+)\)/.exec(
              overlayLog(d),
            );
          return (
            m && { width: Number(m[1]), height: Number(m[2]), x: Number(m[3]), y: Number(m[4]) }
          );
        },
        { what: "the overlay's placement" },
      );
      const settled = (check, what) =>
        waitFor(
          () => {
            const g = windowGeometry(d.desktop);
            return g && g.viewable && check(g) && g;
          },
          { what, timeout: 8000 },
        ).catch((e) => {
          console.log(JSON.stringify(windowGeometry(d.desktop)));
          console.log(overlayLog(d));
          throw e;
        });
      const idle = await settled(
        (g) => g.width === 44 && g.x === asked.x && g.y === asked.y,
        "the idle overlay at its place",
      );
      assert.deepEqual(
        [asked.width, pillCentre(idle), idle.y],
        [44, 1280 / 2, 800 - 80 - 56],
        "placed for the idle pill's size, centred",
      );
      await keepScreenshot(d.s, "overlay-x11");
      rootPicture(d.desktop, "overlay-x11-centred");
      firstPlace = asked;

      // Recording: the window grows to the right for the wave; the pill stays where it was.
      await d.s.use("main");
      const sent = await d.s.invoke("plugin:event|emit_to", {
        target: "overlay",
        event: "talvo://pipeline-state",
        payload: "recording",
      });
      assert.ok(sent.ok, sent.error);
      const recording = await settled((g) => g.width === 116, "the recording overlay's width");
      assert.deepEqual([pillCentre(recording), recording.y], [1280 / 2, idle.y]);
      const back = await d.s.invoke("plugin:event|emit_to", {
        target: "overlay",
        event: "talvo://pipeline-state",
        payload: "idle",
      });
      assert.ok(back.ok, back.error);
      await settled((g) => g.width === 44, "the idle overlay's width again");
    },
  );

  // The X server reports a new size a round trip after it was asked for; a placement right after
  // the resize is made for the new size all the same.
  test(
    "a shown overlay placed right after a resize is centred for its new size",
    skip,
    async () => {
      assert.ok(firstPlace, "the overlay was placed");
      await d.s.use("overlay");
      for (const width of [100, 44]) {
        const placedFor = await d.s.execAsync(
          `const done = arguments[arguments.length - 1];
         const b = window.__TALVO_BRIDGE__;
         b.invoke("plugin:window|set_size", { width: arguments[0], height: 56 })
           .then(() => b.invoke("reposition_overlay", { bottomMargin: 80 }))
           .then(() => b.invoke("plugin:window|outer_size", {}))
           .then((size) => done(size.width), (e) => done(String(e)));`,
          [width],
        );
        assert.equal(placedFor, width);
        await waitFor(
          () => {
            const g = windowGeometry(d.desktop);
            return g && g.width === width && g.x === (1280 - width) / 2 && g.y === firstPlace.y;
          },
          { what: `the ${width} px overlay centred`, timeout: 8000 },
        ).catch((e) => {
          console.log(JSON.stringify(windowGeometry(d.desktop)), overlayLog(d));
          throw e;
        });
      }
    },
  );

  let placed;
  test("the overlay and the main window are cut to their page's rounded boxes", skip, async () => {
    placed = await overlayOnTheDesktop(d);
    // The main window's sheet fills the window.
    await waitFor(() => shapeExtents(d.desktop, "Talvo recording") === "28x28+8+14", {
      what: "the overlay cut to its pill",
    });
    assert.equal(
      shapeExtents(d.desktop, "Talvo"),
      `${placed.main.width}x${placed.main.height}+0+0`,
    );
  });

  test("the desktop shows around the pill and behind the main window's corners", skip, async () => {
    assert.ok(placed, "the windows were placed");
    await desktopShowsAround(d, placed, "overlay-x11-shape");
  });

  // The pill sat on the main window's sheet at first: the sheet is drawn again there, the same
  // as a little to the side of it, not left black.
  test("the main window is drawn again where the pill sat", skip, async () => {
    assert.ok(placed && firstPlace, "the windows were placed");
    const [x, y] = [firstPlace.x + 22, firstPlace.y + 28];
    const { main } = placed;
    assert.ok(x - 40 > main.x && y < main.y + main.height, "the pill sat on the main window");
    const close = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 12);
    let p;
    await waitFor(
      () => {
        p = rootPicture(d.desktop);
        return close(p.pixel(x, y), p.pixel(x - 40, y));
      },
      { what: "the sheet where the pill sat", timeout: 5000 },
    ).catch(() => {});
    p = rootPicture(d.desktop, "overlay-x11-main-after-move");
    assert.ok(
      close(p.pixel(x, y), p.pixel(x - 40, y)),
      JSON.stringify([p.pixel(x, y), p.pixel(x - 40, y)]),
    );
  });
});

describe("with a compositor", () => {
  const d = desktopWithTalvo({ compositor: true });
  const absent = missing ?? toolMissing(["xcompmgr"]);
  const skip = { skip: absent ? `${absent} is missing` : false };

  test(
    "the windows stay whole and see-through: 32-bit, unshaped, the desktop around the pill",
    skip,
    async () => {
      const placed = await overlayOnTheDesktop(d);
      assert.equal(placed.at.depth, 32, "the overlay has the screen's 32-bit visual");
      assert.equal(placed.main.depth, 32, "the main window has the screen's 32-bit visual");
      assert.equal(shapeExtents(d.desktop, "Talvo recording"), null);
      assert.equal(shapeExtents(d.desktop, "Talvo"), null);
      await desktopShowsAround(d, placed, "overlay-x11-composited");
    },
  );
});
