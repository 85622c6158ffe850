// WebKitGTK before 2.52 keeps every animation a script made (Element.animate) alive for as long
// as it has a timeline, cancelled or not: the animation, its keyframes and its target element,
// with all that the element still references (a removed subtree and the framework's data on
// it). The animation library cancels each of its animations when it ends or is interrupted, and
// every state change of the overlay's pill starts several, so each dictation left a few hundred
// kilobytes behind in the overlay's web process. A cancelled animation is taken off its timeline
// here, which lets the collector have it; playing it again puts it back on the document's
// timeline first.

const released = new WeakSet<Animation>();

type Method = (this: Animation, ...args: never[]) => unknown;

/** Makes cancelled animations collectable (see above). Idempotent. */
export function releaseCancelledAnimations(): void {
  if (typeof Animation === "undefined" || typeof document === "undefined") return;
  const proto = Animation.prototype as Animation & { __talvoReleases?: true };
  if (proto.__talvoReleases) return;
  proto.__talvoReleases = true;

  const cancel = proto.cancel as Method;
  proto.cancel = function (this: Animation) {
    cancel.call(this);
    if (this.timeline !== document.timeline) return;
    try {
      this.timeline = null;
      released.add(this);
    } catch {
      // a browser whose timeline cannot be set keeps the animation as it is
    }
  };

  for (const name of ["play", "pause", "reverse", "finish"] as const) {
    const method = proto[name] as Method;
    proto[name] = function (this: Animation, ...args: never[]) {
      if (released.delete(this)) this.timeline = document.timeline;
      return method.apply(this, args);
    } as never;
  }
}
