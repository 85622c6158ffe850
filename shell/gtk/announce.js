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

  // The region's shown text: one part per block, each part ending in a full stop unless it
  // ends in punctuation already.
  var spoken = function (region) {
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
    if (region.closest('[aria-hidden="true"], [hidden], [inert]')) return "";
    if (getComputedStyle(region).display === "none") return "";
    walk(region);
    return parts
      .map(function (p) {
        return p.replace(/\s+/g, " ").trim();
      })
      .filter(Boolean)
      .map(function (p, i, all) {
        return i < all.length - 1 && !/[.!?\u2026:;,]$/.test(p) ? p + "." : p;
      })
      .join(" ");
  };

  var said = new WeakMap();
  var started = false;
  var scan = function () {
    var regions = document.querySelectorAll(live);
    var news = [];
    for (var i = 0; i < regions.length; i++) {
      var region = regions[i];
      if (region.parentElement && region.parentElement.closest(live)) continue;
      var text = spoken(region);
      var before = said.get(region);
      said.set(region, text);
      if (started && text && text !== before) news.push(text);
    }
    // Regions that change together are said as one message: a second one would cut the first.
    if (news.length) handler.postMessage(news.join(" "));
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
