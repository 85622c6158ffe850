// The zoom a larger desktop text size gives a page of the shell's windows.

function measured(): number | null {
  const zoom = window.innerWidth > 0 ? window.outerWidth / window.innerWidth : 0;
  return Number.isFinite(zoom) && zoom > 0 ? Math.round(zoom * 100) / 100 : null;
}

let known: number | null = null;
// Read when the page's size has settled: while a resize of the window is under way its outer
// size is already the new one and the page's still the old.
if (typeof window !== "undefined") {
  window.addEventListener("resize", () => {
    known = measured() ?? known;
  });
}

/**
 * Window pixels per CSS pixel of this page: 2 at GDK_DPI_SCALE=2, which WebKitGTK applies as a
 * zoom of the whole page (its device pixel ratio stays 1); 1 until the window has a size.
 */
export function pageZoom(): number {
  known ??= measured();
  return known ?? 1;
}

/** A size in CSS pixels as window pixels, rounded up. */
export function scaledBy(
  size: { width: number; height: number },
  zoom: number,
): { width: number; height: number } {
  return { width: Math.ceil(size.width * zoom), height: Math.ceil(size.height * zoom) };
}
