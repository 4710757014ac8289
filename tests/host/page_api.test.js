// The page API's own logic in node, where no engine runs: calls whose bytes
// come beside the answer as WebView2 shared buffers (the runtime cannot run
// on our build machines), each matched to its call by id; the fallbacks and
// refusals; and the options and headers handed to fetch, which must have no
// prototype a page can reach.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const kScript = fs
  .readFileSync(path.join(__dirname, "../../host/page_api.js"), "utf8")
  .replaceAll("@VELMORA_RUN_KEY@", "secret-run-key")
  .replaceAll("@VELMORA_BRIDGE_URL@", "http://velmora.localhost/")
  .replaceAll("@VELMORA_CHANNEL_FETCH_KEY@", "plugin:channel|fetch")
  .replaceAll("@VELMORA_PAGE_ORIGINS@", "http://velmora.localhost http://localhost:3780");

// A page of the workstation's origin on WebView2, the main document unless
// `place` says which frame: `answer(call)` says what the bridge answers for
// each fetch, `page.post(...)` fires sharedbufferreceived as the engine does,
// and `page.released` lists the buffers the page gave back.
const workstationPage = (answer, place = "main document") => {
  const listeners = [];
  const calls = [];
  const released = [];
  const page = {
    location: { origin: "http://localhost:3780", protocol: place === "srcdoc frame" ? "about:" : "http:" },
    chrome: {
      webview: {
        addEventListener: (name, listener) => {
          if (name === "sharedbufferreceived") listeners.push(listener);
        },
        releaseBuffer: (buffer) => released.push(buffer),
      },
    },
    Response,
    Headers,
    crypto,
    fetch: async (url, options) => {
      const call = { url, options, id: options.headers["Velmora-Call"] };
      calls.push(call);
      return answer(call);
    },
  };
  page.window = page;
  const top = place === "main document" ? page : {};
  page.top = top;
  page.parent = place === "frame in a frame" ? {} : top;
  page.released = released;
  vm.createContext(page);
  vm.runInContext(kScript, page);
  page.post = (additionalData, bytes) => {
    const buffer = new ArrayBuffer(bytes.length);
    new Uint8Array(buffer).set(bytes);
    for (const listener of listeners) listener({ additionalData, getBuffer: () => buffer });
  };
  page.calls = calls;
  return page;
};

const delivered = () =>
  new Response(null, { status: 200, headers: { "Content-Type": "application/vnd.velmora.delivered" } });
const later = () => new Promise((resolve) => setImmediate(resolve));
const plain = (value) => Array.from(value);

test("reads in flight each resolve with the buffer posted for their own call", async () => {
  const page = workstationPage(() => delivered());
  const first = page.velmora.readFile("/a.dcm");
  const second = page.velmora.readFile("/b.dcm");
  const asArray = page.velmora.invoke("read_local_dicom_file", { filePath: "/c.dcm" });
  await later();
  const [a, b, c] = page.calls;
  // Posted out of order, with a stranger's id and a missing one among them.
  page.post({ velmoraCall: "not a call", length: 1 }, [9]);
  page.post(null, [9]);
  page.post({ velmoraCall: c.id, length: 2 }, [7, 8]);
  page.post({ velmoraCall: b.id, length: 3 }, [4, 5, 6]);
  // A file that shrank while read: fewer bytes than the buffer holds.
  page.post({ velmoraCall: a.id, length: 2 }, [1, 2, 0, 0]);
  const [x, y, z] = await Promise.all([first, second, asArray]);
  assert.strictEqual(Object.prototype.toString.call(x), "[object Uint8Array]");
  assert.deepStrictEqual(plain(x), [1, 2]);
  assert.deepStrictEqual(plain(y), [4, 5, 6]);
  assert.ok(Array.isArray(z));
  assert.deepStrictEqual(plain(z), [7, 8]);
  // Only file reads ask for the bytes beside the answer, each with its own id.
  assert.deepStrictEqual(
    page.calls.map((call) => call.options.headers["Velmora-Deliver"]),
    ["page", "page", "page"],
  );
  assert.strictEqual(new Set(page.calls.map((call) => call.id)).size, 3);
});

test("child frames ask for the bytes beside the answer; others take them in it", async () => {
  const cases = [
    { place: "main document", deliver: "page" },
    { place: "child frame", deliver: "frame" },
    { place: "frame in a frame", deliver: undefined },
    { place: "srcdoc frame", deliver: undefined },
  ];
  for (const c of cases) {
    const answer = (call) =>
      call.options.headers["Velmora-Deliver"]
        ? delivered()
        : new Response(new Uint8Array([5, 6]), { headers: { "Content-Type": "application/octet-stream" } });
    const page = workstationPage(answer, c.place);
    const reading = page.velmora.readFile("/a.dcm");
    await later();
    const [call] = page.calls;
    assert.strictEqual(call.options.headers["Velmora-Deliver"], c.deliver, c.place);
    if (c.deliver === undefined) {
      assert.deepStrictEqual(plain(await reading), [5, 6], c.place);
      continue;
    }
    // A buffer for a call of another frame of the origin is given back at
    // once; the page's own resolves its call.
    page.post({ velmoraCall: "another frame's call", length: 1 }, [9]);
    assert.strictEqual(page.released.length, 1, c.place);
    page.post({ velmoraCall: call.id, length: 2 }, [5, 6]);
    assert.deepStrictEqual(plain(await reading), [5, 6], c.place);
    assert.strictEqual(page.released.length, 1, c.place);
  }
});

test("an answer with the bytes, a refusal and a failed fetch settle the call and stop its wait", async () => {
  const cases = [
    {
      name: "bytes in the answer (a runtime without shared buffers)",
      answer: () => new Response(new Uint8Array([3, 1, 4]), { headers: { "Content-Type": "application/octet-stream" } }),
      expect: { bytes: [3, 1, 4] },
    },
    {
      name: "refused",
      answer: () => new Response("Command read_local_dicom_file not allowed by ACL", { status: 400 }),
      expect: { error: "Command read_local_dicom_file not allowed by ACL" },
    },
    {
      name: "fetch failed",
      answer: () => Promise.reject(new TypeError("Load failed")),
      expect: { error: "Load failed" },
    },
  ];
  for (const c of cases) {
    const page = workstationPage(c.answer);
    const outcome = await page.velmora.readFile("/a.dcm").then(
      (bytes) => ({ bytes: plain(bytes) }),
      (error) => ({ error }),
    );
    assert.deepStrictEqual(outcome, c.expect, c.name);
    // A buffer posted late for that call finds nobody waiting and changes nothing.
    page.post({ velmoraCall: page.calls[0].id, length: 1 }, [1]);
  }
});

test("fetch gets options and headers without a prototype, so no page getter sees the run key", async () => {
  const page = workstationPage(() => new Response("null", { headers: { "Content-Type": "application/json" } }));
  await page.velmora.invoke("get_system_specs");
  await page.velmora.readFile("/a.dcm").catch(() => {});
  for (const call of page.calls) {
    assert.strictEqual(Object.getPrototypeOf(call.options), null);
    assert.strictEqual(Object.getPrototypeOf(call.options.headers), null);
    assert.strictEqual(call.options.headers["Velmora-Run-Key"], "secret-run-key");
  }
});
