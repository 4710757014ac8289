// The page side of the command bridge, injected at document start into the
// pages and frames of the shell's own origins. See the README ("Page API").
(() => {
  "use strict";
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
  const errorText = (error) => String(error && error.message ? error.message : error);

  // One call: its reply's JSON value or, when the command answers with bytes
  // (a file's content), a Uint8Array over the reply's own buffer. Rejects
  // with the native side's plain error text, nothing else.
  const call = async (command, args) => {
    const id = String(nextCall++);
    let response;
    try {
      const body = stringify(args === undefined || args === null ? {} : args);
      response = await apply(pageFetch, window, [
        bridgeUrl + encode(command),
        {
          method: "POST",
          body,
          cache: "no-store",
          headers: {
            "Content-Type": "application/json",
            "Velmora-Run-Key": runKey,
            "Velmora-Call": id,
          },
        },
      ]);
    } catch (error) {
      throw errorText(error);
    }
    if (!apply(responseOk, response, [])) throw await apply(responseText, response, []);
    const type = apply(headersGet, apply(responseHeaders, response, []), ["Content-Type"]);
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

  // A file's bytes as a Uint8Array over the reply's own buffer. The same
  // command as invoke("read_local_dicom_file"), so the same permission check
  // decides and the same texts tell why not.
  const readFile = async (path) => {
    const reply = await call("read_local_dicom_file", { filePath: path });
    if (!reply.isBytes) throw "read_local_dicom_file answered no bytes";
    return reply.value;
  };

  const randomId = () => {
    const words = new Uint32Array(2);
    crypto.getRandomValues(words);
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
