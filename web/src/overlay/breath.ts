// The idle mark's breath: opacity 0.78 → 1 → 0.78 and scale 1 → 1.08 → 1 over 2.6 s, each half
// eased in and out (CSS's ease-in-out curve).
//
// Inside the desktop shell the shell draws it: the page marks the mark's element with
// `data-native-breath`, and the shell paints the breath over it a few steps a second, in place of
// an endless page animation, which would keep the web view redrawing at its full frame rate (with
// software GL, most of a tenth of a core for as long as the overlay shows). The page's own copy
// of the mark stands still beneath, at the breath's rest.

export const idleBreath = {
  periodMs: 2600,
  opacity: [0.78, 1],
  scale: [1, 1.08],
  ease: [0.42, 0, 0.58, 1],
} as const;

/** The value of `data-native-breath` that asks the shell for the idle mark's breath. */
export const nativeBreath = JSON.stringify(idleBreath);

/** The breath as a page animation, where no shell draws it (a plain browser). */
export const pageBreath = {
  keyframes: {
    opacity: [idleBreath.opacity[0], idleBreath.opacity[1], idleBreath.opacity[0]],
    scale: [idleBreath.scale[0], idleBreath.scale[1], idleBreath.scale[0]],
  },
  // One curve for each half.
  transition: {
    duration: idleBreath.periodMs / 1000,
    ease: [...idleBreath.ease] as [number, number, number, number],
    repeat: Infinity,
  },
};
