// The page side of the command bridge, injected at document start into the
// pages and frames of the shell's own origins. See the README ("Page API").
(() => {
  "use strict";
  // The web-process extension's hand-over of a file's bytes (WebKitGTK),
  // taken off the window before any script of the page can see it.
  const directDelivery = Object.getOwnPropertyDescriptor(window, "__velmoraDelivery");
  if (directDelivery) delete window.__velmoraDelivery;
  if (Object.prototype.hasOwnProperty.call(window, "velmora")) return;
  // The engine picks frames by scheme and host only; the port is told here,
  // before any script of the page has run. Other origins get nothing, not
  // even the run key. (Blank-separated; unreplaced, no origin matches.)
  const ownOrigins = "@VELMORA_PAGE_ORIGINS@".split(" ");
  if (ownOrigins.indexOf(location.origin) < 0) return;

  const runKey = "@VELMORA_RUN_KEY@";
  const bridgeUrl = "@VELMORA_BRIDGE_URL@";
  const channelFetchKey = "@VELMORA_CHANNEL_FETCH_KEY@";
  const channelPrefix = "__velmoraChannel:";
  let nextCall = 1;

  // Taken now, before the page's own scripts run: a page that later wraps
  // fetch or the Response methods never sees the run key or the replies.
  const { apply } = Reflect;
  const pageFetch = window.fetch;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const encode = encodeURIComponent;
  const getter = (prototype, name) => Object.getOwnPropertyDescriptor(prototype, name).get;
  const responseOk = getter(Response.prototype, "ok");
  const responseHeaders = getter(Response.prototype, "headers");
  const responseText = Response.prototype.text;
  const responseArrayBuffer = Response.prototype.arrayBuffer;
  const headersGet = Headers.prototype.get;
  const arraySlice = Array.prototype.slice;
  const Bytes = Uint8Array;
  const bytesType = "application/octet-stream";
  const deliveredType = "application/vnd.velmora.delivered";
  const readCommand = "read_local_dicom_file";
  const errorText = (error) => String(error && error.message ? error.message : error);
  const PromiseOf = Promise;
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const mapDelete = Map.prototype.delete;
  const random = crypto.getRandomValues.bind(crypto);

  // A call's id is not guessable by another frame of the same web process,
  // whose page API counts from 1 too: the bytes delivered for it go to this
  // frame alone.
  const callPrefix = (() => {
    const words = new Uint32Array(4);
    random(words);
    return Array.prototype.join.call(words, ".") + "-";
  })();

  // Bytes that come beside the call's answer rather than in it: from the
  // web-process extension (WebKitGTK), or as a shared buffer the native side
  // posts with the call's id (WebView2). Each gives a function that makes a
  // call's promise of bytes, or null where the direct way is missing; the
  // answer then carries the bytes itself.
  const expectBytes = (() => {
    const hand = directDelivery && directDelivery.value;
    if (typeof hand === "function") {
      return (id) => {
        let settle;
        const bytes = new PromiseOf((resolve, reject) => {
          settle = (value, error) => (error === undefined ? resolve(value) : reject(error));
        });
        if (!apply(hand, undefined, [id, settle])) return null;
        return { bytes, target: "page", forget: () => apply(hand, undefined, [id, null]) };
      };
    }
    const view = window.chrome && window.chrome.webview;
    if (!view || typeof view.addEventListener !== "function") return null;
    // The native side posts to the main document, or for a call of one of
    // its child frames to those showing the caller's origin: the request
    // does not say which frame sent it. Deeper frames, and documents without
    // an address of their own (about:srcdoc), take the bytes in the answer.
    const ownAddress = location.protocol === "http:" || location.protocol === "https:";
    const target =
      window === window.top ? "page" : window.parent === window.top && ownAddress ? "frame" : null;
    if (!target) return null;
    const releaseBuffer = view.releaseBuffer;
    const waiting = new Map();
    const sharedBuffer = (event) => {
      const data = event.additionalData;
      const id = data !== null && typeof data === "object" ? data.velmoraCall : undefined;
      const settle = apply(mapGet, waiting, [id]);
      if (!settle) {
        // Another frame's (or a finished call's): its memory goes now, not
        // whenever the collector comes.
        if (typeof releaseBuffer === "function") apply(releaseBuffer, view, [event.getBuffer()]);
        return;
      }
      apply(mapDelete, waiting, [id]);
      // A file that shrank while it was read fills less than the buffer.
      settle(new Bytes(event.getBuffer(), 0, data.length));
    };
    apply(view.addEventListener, view, ["sharedbufferreceived", sharedBuffer]);
    return (id) => {
      let settle;
      const bytes = new PromiseOf((resolve) => {
        settle = resolve;
      });
      apply(mapSet, waiting, [id, settle]);
      return { bytes, target, forget: () => apply(mapDelete, waiting, [id]) };
    };
  })();

  // One call: its reply's JSON value or, when the command answers with bytes
  // (a file's content), a Uint8Array of them. Rejects with the native side's
  // plain error text, nothing else. The options and headers handed to fetch
  // have no prototype: fetch reads the members they lack (signal, mode, an
  // iterator...) through the prototype chain, and a getter a page put on
  // Object.prototype would be called with the headers, run key and all.
  const call = async (command, args) => {
    const id = callPrefix + String(nextCall++);
    const direct = command === readCommand && expectBytes ? expectBytes(id) : null;
    let response;
    try {
      const body = stringify(args === undefined || args === null ? {} : args);
      const headers = {
        __proto__: null,
        "Content-Type": "application/json",
        "Velmora-Run-Key": runKey,
        "Velmora-Call": id,
      };
      if (direct) headers["Velmora-Deliver"] = direct.target;
      response = await apply(pageFetch, window, [
        bridgeUrl + encode(command),
        { __proto__: null, method: "POST", body, cache: "no-store", headers },
      ]);
    } catch (error) {
      if (direct) direct.forget();
      throw errorText(error);
    }
    const type = apply(headersGet, apply(responseHeaders, response, []), ["Content-Type"]);
    if (direct && (type !== deliveredType || !apply(responseOk, response, [])))
      direct.forget();
    if (!apply(responseOk, response, [])) throw await apply(responseText, response, []);
    if (type === deliveredType && direct) return { isBytes: true, value: await direct.bytes };
    if (type === bytesType)
      return { isBytes: true, value: new Bytes(await apply(responseArrayBuffer, response, [])) };
    const text = await apply(responseText, response, []);
    return { isBytes: false, value: text.length === 0 ? null : parse(text) };
  };

  // Bytes reach a page that asked for JSON as the Array of numbers 0-255 the
  // JSON form gave; slice is this engine's fastest way to make it.
  const invoke = async (command, args = {}) => {
    const reply = await call(command, args);
    return reply.isBytes ? apply(arraySlice, reply.value, []) : reply.value;
  };

  // A file's bytes as a Uint8Array, straight from the file where the engine
  // allows it (see expectBytes), else over the reply's own buffer. The same
  // command as invoke("read_local_dicom_file"), so the same permission check
  // decides and the same texts tell why not.
  const readFile = async (path) => {
    const reply = await call(readCommand, { filePath: path });
    if (!reply.isBytes) throw "read_local_dicom_file answered no bytes";
    return reply.value;
  };

  const randomId = () => {
    const words = new Uint32Array(2);
    random(words);
    // 53 bits: the largest integer a JSON number carries exactly.
    return (words[0] & 0x1fffff) * 0x100000000 + words[1];
  };

  class Channel {
    #id = randomId();
    #pulling = false;
    #closed = false;
    constructor(onmessage) {
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
    }
    get id() {
      return this.#id;
    }
    // Messages wait on the native side until fetched; one fetch is open at a
    // time, so they reach onmessage in the order they were sent.
    #pull() {
      if (this.#pulling || this.#closed) return;
      this.#pulling = true;
      const next = () => {
        if (this.#closed) return;
        invoke(channelFetchKey, { id: this.#id }).then(
          (batch) => {
            if (!Array.isArray(batch) || batch.length === 0) {
              if (Array.isArray(batch)) this.#closed = true;
              return;
            }
            for (const message of batch) {
              try {
                this.onmessage(message);
              } catch (error) {
                console.error(error);
              }
            }
            next();
          },
          () => {
            this.#closed = true;
          },
        );
      };
      next();
    }
    close() {
      this.#closed = true;
    }
    toJSON() {
      this.#pull();
      return channelPrefix + this.#id;
    }
  }

  const unlisteners = new Map();
  const event = Object.freeze({
    // Resolves with a function that stops listening.
    listen(name, handler) {
      const channel = new Channel((message) => handler(message));
      return invoke("plugin:event|listen", { event: name, handler: channel }).then((eventId) => {
        const stop = () => {
          channel.close();
          unlisteners.delete(eventId);
          return invoke("plugin:event|unlisten", { event: name, eventId });
        };
        unlisteners.set(eventId, stop);
        return stop;
      });
    },
    unlisten(name, eventId) {
      const stop = unlisteners.get(eventId);
      return stop ? stop() : invoke("plugin:event|unlisten", { event: name, eventId });
    },
    emit(name, payload) {
      return invoke("plugin:event|emit", { event: name, payload: payload === undefined ? null : payload });
    },
    emitTo(target, name, payload) {
      return invoke("plugin:event|emit_to", {
        target,
        event: name,
        payload: payload === undefined ? null : payload,
      });
    },
  });

  Object.defineProperty(window, "velmora", {
    value: Object.freeze({ invoke, readFile, Channel, event }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
