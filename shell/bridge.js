(function () {
  "use strict";
  if (window.top !== window || window.__TALVO_BRIDGE__) return;
  var handler =
    window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.talvo;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  // Taken before the page's own scripts run, so that they cannot stand in for them.
  var pageFetch = window.fetch.bind(window);
  var Xhr = window.XMLHttpRequest;
  var open = Xhr.prototype.open,
    send = Xhr.prototype.send;
  var encoder = new TextEncoder();
  var endpoints = "/__talvo__/";
  // The page's own bytes of a call posted with a held text, at most: as Base64 well inside the
  // shell's bound on a posted message (64 MiB).
  var messageBytes = 16 * 1024 * 1024;
  var pending = new Map();
  var listeners = new Set();
  var nextId = 1;
  var failureText = function (e) {
    return String(e && e.message ? e.message : e);
  };
  // A request to the shell's endpoints: the parsed JSON answer, or a rejection with the text.
  var endpoint = function (path, init) {
    return pageFetch(endpoints + path, init).then(function (r) {
      return r.ok
        ? r.json()
        : r.text().then(function (t) {
            throw t;
          });
    });
  };
  var message = function (id, cmd, args, bytes) {
    var m = { id: id, cmd: String(cmd), args: args === undefined ? {} : args };
    if (bytes) m.bytes = bytes;
    return JSON.stringify(m);
  };
  var toBase64 = function (bytes) {
    if (typeof bytes.toBase64 === "function") return bytes.toBase64();
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x1000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x1000));
    return btoa(text);
  };
  var fromBase64 = function (text) {
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
    var s = atob(text),
      out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  };

  // Texts the shell holds for this page (a recording's Base64): each stands in its answer as a
  // getter that fetches it when it is first read. A handle stands for one held text; once no
  // object references its handle any more, the shell lets the text go.
  var heldIds = new WeakMap(); // handle -> id
  var heldOf = new WeakMap(); // answer object -> Map(key -> handle)
  var released = [];
  var releasing = false;
  var releaseSoon = function () {
    if (releasing) return;
    releasing = true;
    setTimeout(function () {
      releasing = false;
      var ids = released.splice(0);
      if (ids.length)
        pageFetch(endpoints + "release", { method: "POST", body: ids.join(" ") }).catch(
          function () {},
        );
    }, 0);
  };
  var registry = new FinalizationRegistry(function (id) {
    released.push(id);
    releaseSoon();
  });
  var readHeld = function (id) {
    var r = new Xhr();
    open.call(r, "GET", endpoints + "held/" + id, false);
    send.call(r);
    if (r.status !== 200)
      throw new Error("the shell no longer holds this answer's text: " + r.responseText);
    return r.responseText;
  };
  var holdMember = function (value, key, id) {
    if (!value || typeof value !== "object" || !(key in value)) return;
    var handle = Object.freeze({});
    heldIds.set(handle, id);
    registry.register(handle, id);
    var members = new Map([[key, handle]]);
    heldOf.set(value, members);
    var text = null;
    Object.defineProperty(value, key, {
      enumerable: true,
      configurable: true,
      get: function () {
        if (text === null) text = readHeld(heldIds.get(handle));
        return text;
      },
      set: function (v) {
        members.delete(key);
        Object.defineProperty(value, key, {
          value: v,
          writable: true,
          enumerable: true,
          configurable: true,
        });
      },
    });
  };
  var settle = function (id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value);
    else p.reject(value);
  };
  // A call's bytes: a Uint8Array, or a list of parts, each a Uint8Array or a held text
  // {held: handle, as: "text" | "base64"} (its characters, or the bytes its Base64 gives).
  var partsOf = function (bytes) {
    var parts = Array.isArray(bytes) ? bytes : [bytes];
    return parts.map(function (p) {
      if (p instanceof Uint8Array) return p;
      var id = p && heldIds.get(p.held);
      if (id === undefined || (p.as !== "text" && p.as !== "base64"))
        throw new Error("a part of a call's bytes is neither bytes nor a held text");
      return { held: id, as: p.as, handle: p.held };
    });
  };
  var joined = function (parts) {
    var all = parts.map(function (p) {
      if (p instanceof Uint8Array) return p;
      var text = readHeld(p.held);
      return p.as === "base64" ? fromBase64(text) : encoder.encode(text);
    });
    var out = new Uint8Array(
      all.reduce(function (n, b) {
        return n + b.length;
      }, 0),
    );
    var at = 0;
    all.forEach(function (b) {
      out.set(b, at);
      at += b.length;
    });
    return out;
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
    // A call whose bytes (a request body) travel beside its arguments as they are. With a held
    // text among them the call is posted with its pieces, Base64 for the page's bytes (a large
    // dictionary or selection beside a recording as well): the shell puts the held text in
    // place, so that a recording is not read into the page. Otherwise, or beyond messageBytes,
    // the bytes are put together here and posted as they are to the invoke endpoint.
    invokeBytes: function (cmd, args, bytes) {
      return new Promise(function (resolve, reject) {
        var parts = partsOf(bytes);
        var own = parts.reduce(function (n, p) {
          return n + (p instanceof Uint8Array ? p.length : 0);
        }, 0);
        if (
          own <= messageBytes &&
          parts.some(function (p) {
            return !(p instanceof Uint8Array);
          })
        ) {
          var id = nextId++;
          pending.set(id, { resolve: resolve, reject: reject });
          var pieces = parts.map(function (p) {
            return p instanceof Uint8Array ? toBase64(p) : { held: p.held, as: p.as };
          });
          try {
            post(message(id, cmd, args, pieces));
          } catch (e) {
            pending.delete(id);
            reject(failureText(e));
          }
          return;
        }
        var head = encoder.encode(message(nextId++, cmd, args) + "\n");
        var body = joined([head].concat(parts));
        endpoint("invoke", { method: "POST", body: body }).then(
          function (answer) {
            if (answer.ok) resolve(answer.value);
            else reject(answer.value);
          },
          function (e) {
            reject(failureText(e));
          },
        );
      });
    },
    // The handle of member `key` of an answer while the shell holds its text, else null.
    held: function (value, key) {
      var members = value && typeof value === "object" ? heldOf.get(value) : undefined;
      return (members && members.get(key)) || null;
    },
    listen: function (fn) {
      listeners.add(fn);
      return function () {
        listeners.delete(fn);
      };
    },
    __answer: settle,
    // An answer handed over as a text: its JSON, and the name and id of a member the shell
    // holds (standing as null in the text) when `key` names one.
    __answerText: function (id, ok, text, key, held) {
      var value;
      try {
        value = JSON.parse(text);
        if (key) holdMember(value, key, held);
      } catch (e) {
        return settle(id, false, failureText(e));
      }
      settle(id, ok, value);
    },
    __event: function (name, payload) {
      listeners.forEach(function (fn) {
        try {
          fn(name, payload);
        } catch (e) {
          console.error(e);
        }
      });
    },
  };
  Object.freeze(bridge);
  Object.defineProperty(window, "__TALVO_BRIDGE__", {
    value: bridge,
    writable: false,
    configurable: false,
  });
})();
