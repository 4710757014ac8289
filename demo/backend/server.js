// Demo backend for Velmora Desktop: a stand-in for the standalone server
// build of the radiology web application. Node.js standard library only.
//
//   GET /api/health  -> 200, admitting the desktop shell's start page
//   GET /desktop     -> the workstation page (a worklist mock and a viewer)
//   GET /scripts/... -> the viewer's scripts: public/dicom-view.js,
//                       public/dicom-read.js, public/viewer.js and
//                       dicom-parser from node_modules/
//
// Listens on HOSTNAME:PORT (the desktop shell sets both when it launches us).
// Required as a module it listens nowhere and exports its request handler.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

const host = process.env.HOSTNAME || "127.0.0.1";
const port = Number.parseInt(process.env.PORT || "3780", 10);

// Only the shell's own start page may read the health answer cross-origin;
// a wildcard would hand it to every web page the user happens to open.
const kShellOrigin = "velmora://localhost";

// The only files served: the viewer's own scripts and the one file of
// dicom-parser the page needs (npm installs it beside this file).
const kScripts = new Map([
  ["/scripts/dicom-parser.js", path.join(__dirname, "node_modules", "dicom-parser", "dist", "dicomParser.min.js")],
  ["/scripts/dicom-read.js", path.join(__dirname, "public", "dicom-read.js")],
  ["/scripts/dicom-view.js", path.join(__dirname, "public", "dicom-view.js")],
  ["/scripts/viewer.js", path.join(__dirname, "public", "viewer.js")],
]);

const studies = [
  { id: "CT-24-0193", patient: "HARTLEY, Iris", modality: "CT", body: "Chest w/ contrast", priority: "STAT", status: "Unread" },
  { id: "MR-24-0871", patient: "OKONKWO, Daniel", modality: "MR", body: "Brain w/o contrast", priority: "Routine", status: "Unread" },
  { id: "CR-24-2210", patient: "LINDQVIST, Maja", modality: "CR", body: "Chest PA/LAT", priority: "Urgent", status: "In progress" },
  { id: "US-24-0442", patient: "FERREIRA, Tomas", modality: "US", body: "Abdomen complete", priority: "Routine", status: "Unread" },
  { id: "CT-24-0201", patient: "NAKAMURA, Ren", modality: "CT", body: "Head w/o contrast", priority: "STAT", status: "Dictated" },
];

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

function workstationPage() {
  const rows = studies
    .map(
      (s) => `<tr data-study="${escapeHtml(s.id)}">
        <td class="mono">${escapeHtml(s.id)}</td><td>${escapeHtml(s.patient)}</td>
        <td><span class="mod">${escapeHtml(s.modality)}</span></td><td>${escapeHtml(s.body)}</td>
        <td class="prio-${escapeHtml(s.priority.toLowerCase())}">${escapeHtml(s.priority)}</td>
        <td>${escapeHtml(s.status)}</td></tr>`,
    )
    .join("\n");
  return `<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Velmora Worklist</title>
<style>
  * { box-sizing: border-box; margin: 0; padding: 0; }
  body { background: #070d19; color: #e2e8f0; font: 13px -apple-system, "Segoe UI", Roboto, Arial, sans-serif;
         height: 100vh; display: flex; flex-direction: column; }
  header { display: flex; align-items: center; gap: 14px; padding: 12px 20px; border-bottom: 1px solid #1e293b;
           background: #0b1329; }
  header h1 { font-size: 16px; color: #fff; }
  header .tag { font: 10px monospace; text-transform: uppercase; color: #38bdf8; border: 1px solid rgba(56,189,248,.3);
                border-radius: 9999px; padding: 2px 8px; }
  header .facts { margin-left: auto; color: #94a3b8; font-size: 12px; }
  main { flex: 1; display: grid; grid-template-columns: minmax(520px, 3fr) 2fr; min-height: 0; }
  section { padding: 16px 20px; overflow: auto; }
  h2 { font-size: 12px; text-transform: uppercase; letter-spacing: .08em; color: #94a3b8; margin-bottom: 10px; }
  table { width: 100%; border-collapse: collapse; }
  th, td { text-align: left; padding: 8px 10px; border-bottom: 1px solid #1e293b; }
  th { color: #64748b; font-weight: 600; font-size: 11px; text-transform: uppercase; }
  tbody tr { cursor: pointer; }
  tbody tr:hover { background: rgba(56,189,248,.06); }
  tbody tr.selected { background: rgba(56,189,248,.14); }
  .mono { font-family: monospace; color: #cbd5e1; }
  .mod { background: #1e293b; border-radius: 4px; padding: 1px 6px; font-size: 11px; }
  .prio-stat { color: #f87171; font-weight: 700; }
  .prio-urgent { color: #fbbf24; }
  .prio-routine { color: #94a3b8; }
  /* The image keeps its height whatever the drop holds: the cards below
     share what is left, and scroll. */
  .viewer { border-left: 1px solid #1e293b; display: flex; flex-direction: column; overflow: hidden; }
  .canvas { flex: 0 0 56vh; min-height: 260px; border-radius: 10px; border: 1px solid #1e293b; display: grid; place-items: center;
            background: radial-gradient(circle, #1e293b 0%, #000 70%); color: #64748b; position: relative;
            overflow: hidden; }
  .canvas > * { grid-area: 1 / 1; }
  /* Above every rule that gives a child of the stage its display. */
  .canvas > [hidden] { display: none !important; }
  .canvas canvas { image-rendering: pixelated; cursor: crosshair; touch-action: none; }
  .canvas .message { max-width: 80%; text-align: center; color: #fbbf24; line-height: 1.5; }
  .canvas .overlay { position: absolute; right: 10px; bottom: 8px; font: 11px monospace; color: #cbd5e1;
                     text-shadow: 0 0 3px #000, 0 0 3px #000; }
  .position { margin-top: 6px; color: #94a3b8; font-size: 12px; min-height: 1.2em; }
  .fields { display: grid; grid-template-columns: max-content 1fr; gap: 2px 12px; color: #cbd5e1; }
  .fields dt { color: #64748b; }
  .fields dd { overflow-wrap: anywhere; }
  .fields dd:empty::after { content: "\u2014"; color: #475569; }
  .files { list-style: none; margin-top: 6px; color: #cbd5e1; line-height: 1.5; overflow-wrap: anywhere;
           max-height: 6em; overflow: auto; }
  .files .error, .canvas .message.error { color: #f87171; }
  .canvas .ring { width: 160px; height: 160px; border-radius: 50%; border: 2px dashed rgba(56,189,248,.35);
                  display: grid; place-items: center; text-align: center; padding: 12px; }
  .desk { margin-top: 10px; display: grid; gap: 10px; grid-template-columns: 1fr 1fr; align-content: start;
          flex: 1 1 0; min-height: 0; overflow: auto; }
  .desk .card:first-child { grid-row: span 2; }
  .card { border: 1px solid #1e293b; border-radius: 10px; padding: 10px 12px; background: #0b1329; }
  .card h3 { font-size: 11px; text-transform: uppercase; letter-spacing: .08em; color: #64748b; margin-bottom: 6px; }
  .card p { color: #cbd5e1; line-height: 1.5; overflow-wrap: anywhere; }
  .card .bytes { font-family: monospace; color: #38bdf8; }
  .card .error { color: #f87171; }
  .card button { background: #0ea5e9; color: #04111f; border: 0; border-radius: 6px; padding: 5px 12px;
                 font-weight: 600; cursor: pointer; margin: 6px 8px 0 0; }
  .card button:disabled { background: #334155; color: #64748b; cursor: default; }
  progress { width: 100%; height: 8px; margin-top: 8px; accent-color: #38bdf8; }
  footer { padding: 8px 20px; border-top: 1px solid #1e293b; color: #64748b; font-size: 11px; display: flex; gap: 20px;
           white-space: nowrap; }
  footer span { overflow: hidden; text-overflow: ellipsis; min-width: 0; }
</style>
</head>
<body>
<header>
  <h1>Velmora Worklist</h1><span class="tag">Demo backend</span>
  <span class="facts" id="shell-facts"></span>
</header>
<main>
  <section>
    <h2>Hospital worklist</h2>
    <table>
      <thead><tr><th>Accession</th><th>Patient</th><th>Mod</th><th>Study</th><th>Priority</th><th>Status</th></tr></thead>
      <tbody id="worklist">
${rows}
      </tbody>
    </table>
  </section>
  <section class="viewer">
    <h2>Viewer</h2>
    <div class="canvas" id="viewer-stage">
      <div class="ring" id="viewer-label">No study open</div>
      <canvas id="viewer-canvas" hidden></canvas>
      <p class="message" id="viewer-message" hidden></p>
      <span class="overlay" id="viewer-window" hidden></span>
    </div>
    <p class="position" id="viewer-position"></p>
    <div class="desk">
      <div class="card">
        <h3>Image</h3>
        <dl class="fields" id="dicom-fields">
          <dt>Patient</dt><dd data-field="patient"></dd>
          <dt>Study</dt><dd data-field="study"></dd>
          <dt>Modality</dt><dd data-field="modality"></dd>
          <dt>Rows &times; columns</dt><dd data-field="size"></dd>
          <dt>Transfer syntax</dt><dd data-field="transfer-syntax"></dd>
        </dl>
      </div>
      <div class="card">
        <h3>Dropped files</h3>
        <p id="drop-info">Drop DICOM files on the window: they are read through the desktop shell and drawn here.</p>
        <ul class="files" id="drop-files"></ul>
      </div>
      <div class="card">
        <h3>Desktop updates</h3>
        <p id="update-status">Not checked yet.</p>
        <progress id="update-progress" max="1" value="0" hidden></progress>
        <button id="update-check">Check for updates</button>
        <button id="update-install" hidden>Download and install</button>
      </div>
    </div>
  </section>
</main>
<footer>
  <span>Visits: <b id="visit-count">0</b></span>
  <span>Last opened study: <b id="last-study">none</b></span>
  <span>Dropped files: <b id="dropped">none</b></span>
</footer>
<script src="/scripts/dicom-parser.js"></script>
<script src="/scripts/dicom-view.js"></script>
<script src="/scripts/dicom-read.js"></script>
<script src="/scripts/viewer.js"></script>
<script>
  // Local storage lives in the shell's per-user folder, so both values survive
  // a restart of the desktop program.
  const visits = Number(localStorage.getItem("velmora.visits") || "0") + 1;
  localStorage.setItem("velmora.visits", String(visits));
  document.getElementById("visit-count").textContent = String(visits);

  function openStudy(id) {
    localStorage.setItem("velmora.lastStudy", id);
    document.getElementById("last-study").textContent = id;
    document.getElementById("viewer-label").textContent = "Study " + id;
    for (const row of document.querySelectorAll("#worklist tr")) {
      row.classList.toggle("selected", row.dataset.study === id);
    }
  }
  for (const row of document.querySelectorAll("#worklist tr")) {
    row.addEventListener("click", () => openStudy(row.dataset.study));
  }
  const last = localStorage.getItem("velmora.lastStudy");
  if (last) openStudy(last);

  // Everything below talks to the desktop shell through window.velmora; in a
  // plain browser the page says so instead.
  const shell = window.velmora;
  const byId = (id) => document.getElementById(id);
  const errorText = (error) => (typeof error === "string" ? error : String(error && error.message || error));
  function show(id, text, isError) {
    const node = byId(id);
    node.textContent = text;
    node.classList.toggle("error", Boolean(isError));
  }

  // Header: what the host reports about this machine.
  function showFacts(specs) {
    byId("shell-facts").textContent = [
      location.origin,
      specs ? specs.os_name + " " + specs.arch : /AppleWebKit\\/[\\d.]+/.exec(navigator.userAgent)?.[0] || "unknown engine",
      (specs ? specs.cpu_cores : navigator.hardwareConcurrency) + " cores",
      specs ? (specs.gpu_accelerated ? "GPU accelerated" : "software rendering") : "no desktop shell",
    ].join(" \\u2022 ");
  }
  if (shell) shell.invoke("get_system_specs").then(showFacts, () => showFacts(null));
  else showFacts(null);

  // Dropped files are read through the shell and shown by the viewer
  // (public/viewer.js); the same drop may arrive both as a page-API event and
  // as a DOM event.
  const viewer = window.DemoViewer && window.dicomParser && window.DicomView && window.DicomRead ? window.DemoViewer : null;
  if (viewer) {
    viewer.attach({
      stage: byId("viewer-stage"), canvas: byId("viewer-canvas"), ring: byId("viewer-label"),
      message: byId("viewer-message"), overlay: byId("viewer-window"), position: byId("viewer-position"),
      fields: byId("dicom-fields"), files: byId("drop-files"), status: byId("drop-info"),
    });
  }
  let lastDrop = "";
  async function onDrop(paths) {
    const key = JSON.stringify(paths);
    if (!paths.length || key === lastDrop) return;
    lastDrop = key;
    setTimeout(() => { if (lastDrop === key) lastDrop = ""; }, 1000);
    // The footer names the drop in a few words; its tooltip lists every path.
    const pathText = viewer ? viewer.pathText : String;
    byId("dropped").textContent = viewer ? viewer.describeDrop(paths) : paths.length + " files";
    byId("dropped").title = paths.map(pathText).join("\\n");
    if (!shell) {
      show("drop-info", "Dropped files are read through the desktop shell, and this page is not running in it.", true);
      return;
    }
    if (!viewer) {
      show("drop-info", "The viewer is not available: its scripts did not load from the backend.", true);
      return;
    }
    try {
      await viewer.open(shell, paths);
    } catch (error) {
      show("drop-info", "The dropped files could not be shown: " + errorText(error), true);
    }
  }
  const fromDomEvent = (event) => onDrop((event.detail && event.detail.paths) || []);
  if (shell) {
    shell.event.listen("velmora-drag-drop", (message) => onDrop((message.payload && message.payload.paths) || []))
      .catch(() => window.addEventListener("velmora-drag-drop", fromDomEvent));
  } else {
    window.addEventListener("velmora-drag-drop", fromDomEvent);
  }

  // Updates: check, then download with progress and install. A successful
  // installation ends the program; the installer takes over from there.
  let offered = null;
  const checkButton = byId("update-check");
  const installButton = byId("update-install");
  const progress = byId("update-progress");
  checkButton.addEventListener("click", async () => {
    checkButton.disabled = true;
    installButton.hidden = true;
    show("update-status", "Checking for updates \\u2026");
    try {
      offered = await shell.invoke("plugin:updater|check");
      if (offered) {
        show("update-status", "Version " + offered.version + " is available (this is " + offered.currentVersion + ")." +
             (offered.body ? " " + offered.body : ""));
        installButton.hidden = false;
      } else {
        show("update-status", "Velmora is up to date.");
      }
    } catch (error) {
      show("update-status", "The update check failed: " + errorText(error), true);
    } finally {
      checkButton.disabled = false;
    }
  });
  installButton.addEventListener("click", async () => {
    if (!offered) return;
    const update = offered;
    checkButton.disabled = installButton.disabled = true;
    progress.hidden = false;
    progress.value = 0;
    let total = 0;
    let received = 0;
    const channel = new shell.Channel((message) => {
      if (message.event === "Started") {
        total = message.data.contentLength || 0;
        if (!total) progress.removeAttribute("value");  // indeterminate
      } else if (message.event === "Progress") {
        received += message.data.chunkLength;
        if (total) progress.value = Math.min(received / total, 1);
        show("update-status", "Downloading \\u2026 " + Math.round(received / 1024).toLocaleString("en-US") + " KiB" +
             (total ? " of " + Math.round(total / 1024).toLocaleString("en-US") + " KiB" : ""));
      } else if (message.event === "Finished") {
        progress.value = 1;
      }
    });
    let stage = "download";
    try {
      const bytesRid = await shell.invoke("plugin:updater|download", { rid: update.rid, onEvent: channel });
      stage = "installation";
      show("update-status", "Verified. Installing version " + update.version + " \\u2026");
      await shell.invoke("plugin:updater|install", { updateRid: update.rid, bytesRid });
    } catch (error) {
      progress.hidden = true;
      show("update-status", "The " + stage + " failed: " + errorText(error), true);
      if (stage === "installation") {
        // The shell released the offer on its way to the installer: check again to retry.
        offered = null;
        installButton.hidden = true;
      }
    } finally {
      checkButton.disabled = installButton.disabled = false;
    }
  });
  if (!shell) {
    checkButton.disabled = true;
    show("update-status", "Updates are available in the desktop program only.");
  }
</script>
</body>
</html>
`;
}

function send(res, status, headers, body) {
  res.writeHead(status, { "Content-Length": Buffer.byteLength(body), ...headers });
  res.end(body);
}

function handleRequest(req, res) {
  console.log(`demo backend: ${req.method} ${req.url}`);
  const pathname = new URL(req.url, "http://localhost").pathname;
  if (req.method !== "GET" && req.method !== "HEAD") {
    send(res, 405, { Allow: "GET, HEAD", "Content-Type": "text/plain" }, "method not allowed\n");
    return;
  }
  if (pathname === "/api/health") {
    const headers = { "Content-Type": "application/json", "Cache-Control": "no-store", Vary: "Origin" };
    if (req.headers.origin === kShellOrigin) headers["Access-Control-Allow-Origin"] = kShellOrigin;
    send(res, 200, headers, JSON.stringify({ status: "ok" }));
    return;
  }
  if (pathname === "/desktop") {
    send(res, 200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" }, workstationPage());
    return;
  }
  if (kScripts.has(pathname)) {
    fs.readFile(kScripts.get(pathname), (err, data) => {
      if (err) {
        console.error(`demo backend: cannot serve ${pathname}: ${err.message}`);
        send(res, 404, { "Content-Type": "text/plain" }, "not found\n");
        return;
      }
      send(res, 200, { "Content-Type": "text/javascript; charset=utf-8", "Cache-Control": "no-store" }, data);
    });
    return;
  }
  send(res, 404, { "Content-Type": "text/plain" }, "not found\n");
}

function main() {
  const server = http.createServer(handleRequest);
  server.on("error", (err) => {
    console.error(`demo backend: cannot listen on ${host}:${port}: ${err.message}`);
    process.exit(1);
  });
  server.listen(port, host, () => {
    const bound = server.address();
    const shown = bound.family === "IPv6" ? `[${bound.address}]` : bound.address;
    console.log(`demo backend: listening on http://${shown}:${bound.port}`);
  });

  function shutdown(signal) {
    console.log(`demo backend: ${signal}, shutting down`);
    server.close(() => process.exit(0));
    // Keep-alive connections from the web view would hold close() open.
    server.closeAllConnections();
  }
  process.on("SIGTERM", () => shutdown("SIGTERM"));
  process.on("SIGINT", () => shutdown("SIGINT"));
}

if (require.main === module) main();

module.exports = { handleRequest };
