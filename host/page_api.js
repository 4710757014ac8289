// The page side of the command bridge, injected at document start into every
// page and frame the shell shows. See the README ("Page API").
(() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "velmora")) return;

  const runKey = "@VELMORA_RUN_KEY@";
  const bridgeUrl = "@VELMORA_BRIDGE_URL@";
  const channelFetchKey = "@VELMORA_CHANNEL_FETCH_KEY@";
  const channelPrefix = "__velmoraChannel:";
  let nextCall = 1;

  // Rejections carry the native side's plain error text, nothing else.
  const invoke = (command, args = {}) => {
    const call = String(nextCall++);
    let body;
    try {
      body = JSON.stringify(args === undefined || args === null ? {} : args);
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    return fetch(bridgeUrl + encodeURIComponent(command), {
      method: "POST",
      body,
      cache: "no-store",
      headers: {
        "Content-Type": "application/json",
        "Velmora-Run-Key": runKey,
        "Velmora-Call": call,
      },
    }).then(
      (response) =>
        response.text().then((text) => {
          if (!response.ok) throw text;
          return text.length === 0 ? null : JSON.parse(text);
        }),
      (error) => {
        throw String(error && error.message ? error.message : error);
      },
    );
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
    value: Object.freeze({ invoke, Channel, event }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
