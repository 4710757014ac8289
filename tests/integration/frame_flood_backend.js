// Our backend's workstation page, which frames a page of another origin
// (127.0.0.1:3781, served here too) and then floods the bridge with channel
// fetches, each naming a new channel, as a page in a loop can.
//
// Reports two lines to the report file: {phase: "before", frame, top} once
// the frame has said whether it sees window.velmora and the page has settled,
// then, after a pause for the test to look at the program's memory,
// {phase: "after", sent, refused, texts, specs} once the refusals stop coming.
//
// usage: node frame_flood_backend.js REPORT_FILE FETCHES
"use strict";

const http = require("node:http");
const { serveWorkstation } = require("./report_backend.js");

const [reportFile, fetches] = process.argv.slice(2);

const desktopPage = `<!doctype html>
<html><head><meta charset="utf-8"><title>Workstation</title></head>
<body><h1>Worklist</h1>
<iframe src="http://127.0.0.1:3781/frame"></iframe>
<script>
const report = (body) => fetch("/report", { method: "POST", body: JSON.stringify(body) });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
  const frame = await new Promise((resolve) => {
    window.addEventListener("message", (m) => resolve(String(m.data)));
    setTimeout(() => resolve("no answer"), 15000);
  });
  // Settled first: the test takes the program's memory when this arrives.
  await sleep(3000);
  await report({ phase: "before", frame, top: typeof window.velmora });
  await sleep(1500);
  const sent = ${Number(fetches)};
  let refused = 0;
  const texts = {};
  for (let id = 1; id <= sent; ++id) {
    window.velmora.invoke("plugin:channel|fetch", { id }).catch((text) => {
      ++refused;
      texts[text] = (texts[text] || 0) + 1;
    });
    if (id % 1000 === 0) await sleep(0);
  }
  let seen = -1;
  for (let waited = 0; waited < 120000 && seen !== refused; waited += 2000) {
    seen = refused;
    await sleep(2000);
  }
  const specs = await window.velmora.invoke("get_system_specs").then(() => "ok", (e) => "err:" + e);
  await report({ phase: "after", sent, refused, texts, specs });
})();
</script>
</body></html>`;

serveWorkstation(desktopPage, reportFile, {
  onListening: () => {
    http
      .createServer((req, res) => {
        res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
        res.end("<!doctype html><script>parent.postMessage(typeof window.velmora, '*')</script>");
      })
      .listen(3781, "127.0.0.1", () => console.log("listening"));
  },
});
