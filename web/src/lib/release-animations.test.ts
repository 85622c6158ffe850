import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { releaseCancelledAnimations } from "./release-animations";

// jsdom has no Web Animations: a stand-in Animation whose methods record the timeline they ran
// with, on a stand-in document timeline.
const documentTimeline = { kind: "document" };
let calls: [string, unknown][];

class FakeAnimation {
  private line: unknown = documentTimeline;
  settable = true;
  get timeline(): unknown {
    return this.line;
  }
  set timeline(t: unknown) {
    if (!this.settable) throw new TypeError("read-only");
    this.line = t;
  }
  cancel() {
    calls.push(["cancel", this.line]);
  }
  play() {
    calls.push(["play", this.line]);
  }
  pause() {
    calls.push(["pause", this.line]);
  }
  reverse() {
    calls.push(["reverse", this.line]);
  }
  finish() {
    calls.push(["finish", this.line]);
  }
}

const anim = () => new FakeAnimation() as unknown as Animation & { settable: boolean };

beforeEach(() => {
  calls = [];
  Object.defineProperty(globalThis, "Animation", { value: FakeAnimation, configurable: true });
  Object.defineProperty(document, "timeline", { value: documentTimeline, configurable: true });
  releaseCancelledAnimations();
});

afterEach(() => {
  delete (globalThis as { Animation?: unknown }).Animation;
  delete (document as { timeline?: unknown }).timeline;
});

describe("releaseCancelledAnimations", () => {
  it("takes a cancelled animation off the document timeline, after the cancel itself", () => {
    const a = anim();
    a.cancel();
    expect(calls).toEqual([["cancel", documentTimeline]]);
    expect(a.timeline).toBeNull();
  });

  it.each(["play", "pause", "reverse", "finish"] as const)(
    "puts a cancelled animation back on the document timeline before %s",
    (method) => {
      const a = anim();
      a.cancel();
      a[method]();
      expect(calls.at(-1)).toEqual([method, documentTimeline]);
      expect(a.timeline).toBe(documentTimeline);
    },
  );

  it("leaves alone an animation on another timeline, and one never cancelled", () => {
    const scroll = { kind: "scroll" };
    const a = anim();
    a.timeline = scroll as unknown as AnimationTimeline;
    a.cancel();
    a.play();
    expect(a.timeline).toBe(scroll);
    const b = anim();
    b.timeline = null;
    b.play();
    expect(calls.at(-1)).toEqual(["play", null]);
  });

  it("cancels as before where the timeline cannot be set", () => {
    const a = anim();
    a.settable = false;
    a.cancel();
    a.play();
    expect(calls).toEqual([
      ["cancel", documentTimeline],
      ["play", documentTimeline],
    ]);
  });

  it("wraps the methods once however often it is called", () => {
    releaseCancelledAnimations();
    anim().cancel();
    expect(calls).toEqual([["cancel", documentTimeline]]);
  });
});
