// The demo backend with a probe for the viewer test, on 127.0.0.1:3780.
// Every request goes to the demo backend's own handler (the copy beside the
// built program, so its placed scripts are what is tested), except:
//
//   GET  /desktop       -> the demo's workstation page with the probe script added
//   GET  /probe.js      -> the probe: it fetches expressions, evaluates them in
//                          the page and posts their values back
//   POST /probe         -> body: a JS expression (may be a promise); answers
//                          {"value": ...} or {"error": "..."} once the page has
//   GET  /probe/next, POST /probe/result  -> the probe's side of that
//
// usage: node viewer_backend.js DEMO_SERVER_JS
"use strict";

const http = require("node:http");
const { handleRequest } = require(process.argv[2]);

const probeScript = `
"use strict";
// Where the parts of the page are, in CSS pixels, and whether the update
// button is the element on top at its centre (nothing covers it).
function layout() {
  const box = (node) => {
    const r = node.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height, bottom: r.bottom };
  };
  const button = document.getElementById("update-check");
  const b = button.getBoundingClientRect();
  return {
    stage: box(document.getElementById("viewer-stage")),
    main: box(document.querySelector("main")),
    footer: box(document.querySelector("footer")),
    innerHeight,
    scale: devicePixelRatio,
    updateButtonOnTop: document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2) === button,
  };
}
window.probe = {
  field: (name) => document.querySelector('#dicom-fields [data-field="' + name + '"]').textContent,
  // What the viewer shows, as the user sees it, with the canvas's pixels
  // (red channel; "mixed" counts pixels that are not opaque grey).
  state() {
    const $ = (id) => document.getElementById(id);
    const stage = $("viewer-stage");
    const canvas = $("viewer-canvas");
    const fields = {};
    for (const node of document.querySelectorAll("#dicom-fields [data-field]")) fields[node.dataset.field] = node.textContent;
    const state = {
      fields,
      dropped: $("dropped").textContent,
      status: $("drop-info").textContent,
      statusIsError: $("drop-info").classList.contains("error"),
      droppedPaths: $("dropped").title,
      files: [...document.querySelectorAll("#drop-files li")].map((li) => ({ text: li.textContent, error: li.classList.contains("error") })),
      slice: Number(stage.dataset.slice || 0),
      slices: Number(stage.dataset.slices || 0),
      position: $("viewer-position").textContent,
      message: $("viewer-message").hidden ? "" : $("viewer-message").textContent,
      canvasShown: !canvas.hidden,
      facts: $("shell-facts").textContent,
      layout: layout(),
    };
    if (!canvas.hidden) {
      const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      const grey = new Array(canvas.width * canvas.height);
      let mixed = 0;
      for (let i = 0; i < grey.length; i++) {
        grey[i] = data[4 * i];
        if (data[4 * i + 1] !== grey[i] || data[4 * i + 2] !== grey[i] || data[4 * i + 3] !== 255) mixed++;
      }
      const box = canvas.getBoundingClientRect();
      Object.assign(state, {
        width: canvas.width, height: canvas.height, grey, mixed,
        centre: Number(canvas.dataset.centre), windowWidth: Number(canvas.dataset.width),
        box: { x: box.x, y: box.y, width: box.width, height: box.height, scale: devicePixelRatio },
      });
    }
    return state;
  },
};
(async () => {
  for (;;) {
    let job;
    try {
      job = await (await fetch("/probe/next", { method: "POST" })).json();
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 200));
      continue;
    }
    let answer;
    try {
      answer = { value: await (0, eval)(job.expression) };
    } catch (error) {
      answer = { error: String((error && error.message) || error) };
    }
    await fetch("/probe/result", { method: "POST", body: JSON.stringify({ id: job.id, ...answer }) });
  }
})();
`;

const jobs = [];        // waiting for the page: {id, expression}
const pollers = [];     // the page's waiting /probe/next requests
const answers = new Map();  // id -> the test's waiting response
let nextId = 1;

function body(req) {
  return new Promise((resolve) => {
    let text = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (text += chunk));
    req.on("end", () => resolve(text));
  });
}

function dispatch() {
  while (jobs.length && pollers.length) {
    const res = pollers.shift();
    res.writeHead(200, { "Content-Type": "application/json", "Cache-Control": "no-store" });
    res.end(JSON.stringify(jobs.shift()));
  }
}

const server = http.createServer(async (req, res) => {
  const path = new URL(req.url, "http://localhost").pathname;
  if (req.method === "GET" && path === "/desktop") {
    // The demo's own page, taken from its handler, with the probe added.
    const capture = {
      writeHead: (status, headers) => Object.assign(capture, { status, headers }),
      end: (data) => {
        const page = String(data).replace("</body>", '<script src="/probe.js"></script>\n</body>');
        res.writeHead(capture.status, { ...capture.headers, "Content-Length": Buffer.byteLength(page) });
        res.end(page);
      },
    };
    handleRequest(req, capture);
    return;
  }
  if (req.method === "GET" && path === "/probe.js") {
    res.writeHead(200, { "Content-Type": "text/javascript", "Cache-Control": "no-store" });
    res.end(probeScript);
    return;
  }
  if (req.method === "POST" && path === "/probe/next") {
    pollers.push(res);
    // A page that goes away leaves no poller behind to lose a job to.
    res.on("close", () => {
      const at = pollers.indexOf(res);
      if (at >= 0) pollers.splice(at, 1);
    });
    dispatch();
    return;
  }
  if (req.method === "POST" && path === "/probe/result") {
    const answer = JSON.parse(await body(req));
    const waiting = answers.get(answer.id);
    answers.delete(answer.id);
    res.writeHead(204);
    res.end();
    if (waiting) {
      delete answer.id;
      waiting.writeHead(200, { "Content-Type": "application/json" });
      waiting.end(JSON.stringify(answer));
    }
    return;
  }
  if (req.method === "POST" && path === "/probe") {
    const id = nextId++;
    answers.set(id, res);
    jobs.push({ id, expression: await body(req) });
    dispatch();
    return;
  }
  handleRequest(req, res);
});
server.keepAliveTimeout = 0;

// Another origin: its page gets the probe and records drop events.
const remote = http.createServer((req, res) => {
  const path = new URL(req.url, "http://localhost").pathname;
  if (req.method === "GET" && path === "/remote") {
    const page = '<!DOCTYPE html><html><head><title>remote</title></head><body style="height:100vh">' +
                 '<script>window.remoteDrops = []; addEventListener("velmora-drag-drop", (e) => remoteDrops.push(e.detail));</script>' +
                 '<script src="/probe.js"></script></body></html>';
    res.writeHead(200, { "Content-Type": "text/html", "Cache-Control": "no-store" });
    res.end(page);
    return;
  }
  server.emit("request", req, res);
});
remote.keepAliveTimeout = 0;
let listening = 0;
const up = () => ++listening === 2 && console.log("listening");
server.listen(3780, "127.0.0.1", up);
remote.listen(3782, "127.0.0.1", up);
process.on("SIGTERM", () => {
  remote.closeAllConnections();
  remote.close();
  server.closeAllConnections();
  server.close(() => process.exit(0));
});
