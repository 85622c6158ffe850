(function () {
  "use strict";
  if (window.top !== window || window.__TALVO_BRIDGE__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.talvo;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var pending = new Map();
  var listeners = new Set();
  var nextId = 1;
  var bridge = {
    label: @LABEL@,
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post(JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args }));
        } catch (e) {
          pending.delete(id);
          reject(String(e && e.message ? e.message : e));
        }
      });
    },
    listen: function (fn) {
      listeners.add(fn);
      return function () { listeners.delete(fn); };
    },
    __answer: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    __event: function (name, payload) {
      listeners.forEach(function (fn) {
        try { fn(name, payload); } catch (e) { console.error(e); }
      });
    }
  };
  Object.freeze(bridge);
  Object.defineProperty(window, "__TALVO_BRIDGE__", { value: bridge, writable: false, configurable: false });
})();
