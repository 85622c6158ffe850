(function () {
  "use strict";
  if (window.top !== window || window.__TALVO_BRIDGE__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.talvo;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  // Taken before the page's own scripts run, so that they cannot stand in for them.
  var pageFetch = window.fetch.bind(window);
  var encoder = new TextEncoder();
  var endpoints = "/__talvo__/";
  var pending = new Map();
  var listeners = new Set();
  var nextId = 1;
  var failureText = function (e) { return String(e && e.message ? e.message : e); };
  // A request to the shell's endpoints: the parsed JSON answer, or a rejection with the text.
  var endpoint = function (path, init) {
    return pageFetch(endpoints + path, init).then(function (r) {
      return r.ok ? r.json() : r.text().then(function (t) { throw t; });
    });
  };
  var message = function (id, cmd, args) {
    return JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
  };
  var bridge = {
    label: "@LABEL@",
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post(message(id, cmd, args));
        } catch (e) {
          pending.delete(id);
          reject(failureText(e));
        }
      });
    },
    // A call whose bytes (a request body) travel beside its arguments as they are.
    invokeBytes: function (cmd, args, bytes) {
      return new Promise(function (resolve, reject) {
        var head = encoder.encode(message(nextId++, cmd, args) + "\n");
        var body = new Uint8Array(head.length + bytes.length);
        body.set(head, 0);
        body.set(bytes, head.length);
        endpoint("invoke", { method: "POST", body: body }).then(function (answer) {
          if (answer.ok) resolve(answer.value); else reject(answer.value);
        }, function (e) { reject(failureText(e)); });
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
    // A large answer, handed over as function arguments: its JSON text, and its largest string
    // member apart (standing as null in the text) when `key` names one.
    __answerText: function (id, ok, text, key, big) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      var value;
      try {
        value = JSON.parse(text);
        if (key) value[key] = big;
      } catch (e) {
        return p.reject(failureText(e));
      }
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
