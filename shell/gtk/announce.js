// Runs in a script world of its own in every window: watches the page's live regions (role
// "status", "alert" or "log", or aria-live other than "off") and posts the text a region says
// whenever it changes, or when a region comes with text, to the shell, which has the screen
// reader say it (WebKitGTK's own accessibility tree tells the screen reader of no such change).
// Regions on the page when it starts speak only once they change. A region inside another
// speaks as part of the outer one.
(function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.talvoAnnounce;
  if (!handler) return;
  var live = '[role="status"], [role="alert"], [role="log"], [aria-live]:not([aria-live="off"])';
  // Parts a region's text leaves out: what is hidden from assistive technology, and controls,
  // whose labels are no news.
  var skipped = '[aria-hidden="true"], [hidden], button, input, select, textarea, a[href]';

  // A full stop after a text that ends in no punctuation, before the next one.
  var joined = function (texts) {
    return texts
      .map(function (t, i) {
        return i < texts.length - 1 && !/[.!?\u2026:;,]$/.test(t) ? t + "." : t;
      })
      .join(" ");
  };

  // The region's shown text: one part per block, each part ending in a full stop unless it
  // ends in punctuation already.
  var spoken = function (region) {
    return joined(blocks(region));
  };
  var blocks = function (region) {
    var parts = [""];
    var walk = function (node) {
      for (var child = node.firstChild; child; child = child.nextSibling) {
        if (child.nodeType === Node.TEXT_NODE) {
          parts[parts.length - 1] += child.data;
          continue;
        }
        if (child.nodeType !== Node.ELEMENT_NODE || child.matches(skipped)) continue;
        var style = getComputedStyle(child);
        if (style.display === "none" || style.visibility === "hidden") continue;
        var block = style.display.indexOf("inline") !== 0;
        if (block) parts.push("");
        walk(child);
        if (block) parts.push("");
      }
    };
    if (region.closest('[aria-hidden="true"], [hidden], [inert]')) return [];
    if (getComputedStyle(region).display === "none") return [];
    walk(region);
    return parts
      .map(function (p) {
        return p.replace(/\s+/g, " ").trim();
      })
      .filter(Boolean);
  };

  // News goes a moment after it comes. A page that moves the focus as it changes (a control
  // replaced by the news) does so meanwhile, and a screen reader cuts what it is saying for a
  // newly focused control: the news is said after that, not cut by it. What comes meanwhile is
  // said with it as one message (a second one would cut the first), each region with its latest
  // text only.
  var sayDelayMs = 150;
  var queued = null;
  var flush = function () {
    var texts = [];
    queued.forEach(function (text) {
      texts.push(text);
    });
    queued = null;
    handler.postMessage(joined(texts));
  };
  var say = function (region, text) {
    if (!queued) {
      queued = new Map();
      setTimeout(flush, sayDelayMs);
    }
    queued.delete(region);
    queued.set(region, text);
  };

  var said = new WeakMap();
  var started = false;
  var scan = function () {
    var regions = document.querySelectorAll(live);
    for (var i = 0; i < regions.length; i++) {
      var region = regions[i];
      if (region.parentElement && region.parentElement.closest(live)) continue;
      var text = spoken(region);
      var before = said.get(region);
      said.set(region, text);
      if (started && text && text !== before) say(region, text);
    }
    started = true;
  };
  // Text and elements coming and going, and the attributes that make a region or hide it; not
  // styles, which change at every frame of an animation.
  new MutationObserver(scan).observe(document.documentElement, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: ["role", "aria-live", "aria-hidden", "hidden", "inert"],
  });
  scan();
})();
