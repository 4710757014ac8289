// A stand-in workstation backend for the update and process tests. The test
// program launches it as its standalone/server.js, so it inherits the
// program's environment (with report_backend.js beside it):
//
//   VELMORA_FLOW_REPORT    file that receives one JSON object per line
//   VELMORA_FLOW_SCENARIO  JSON: what the page does once it has loaded
//     {"update": {"install": {...extra install arguments}, "installs": N}}
//     {"exit": CODE}
//     {"restart": true}    (only the first backend's page asks for it)
//     {"stalled": {"command": "check"|"download"|"download_and_install", "code": N}}
//                          starts the update command, and asks for exit(N) once it hangs
//
// It writes {"backend":"up","pid","launcher":{"pid","argv"}} when it listens;
// the page's lines carry a "step".
"use strict";

const fs = require("node:fs");
// Copied beside this file as the program's standalone/ backend.
const { serveWorkstation } = require("./report_backend.js");

const host = process.env.HOSTNAME || "127.0.0.1";
const port = Number.parseInt(process.env.PORT || "3780", 10);
const reportFile = process.env.VELMORA_FLOW_REPORT;
const scenario = JSON.parse(process.env.VELMORA_FLOW_SCENARIO || "{}");

function report(entry) {
  fs.appendFileSync(reportFile, JSON.stringify(entry) + "\n");
}

function readReport() {
  try {
    return fs.readFileSync(reportFile, "utf8");
  } catch {
    return "";
  }
}

// A restarted program launches this backend again: its page must not ask for
// another restart.
if (scenario.restart && readReport().includes('"step":"restart"')) delete scenario.restart;

// Who launched us: the program instance, read from its /proc entry.
function launcher() {
  let argv = [];
  try {
    argv = fs.readFileSync(`/proc/${process.ppid}/cmdline`, "utf8").split("\0").slice(0, -1);
  } catch {}
  return { pid: process.ppid, argv };
}

const page = `<!doctype html>
<html><head><meta charset="utf-8"><title>Workstation</title></head>
<body><h1>Worklist</h1>
<script>
"use strict";
const scenario = ${JSON.stringify(scenario)};
const report = (entry) =>
  fetch("/report", { method: "POST", body: JSON.stringify(entry) }).then(() => undefined);
const call = (command, args) =>
  window.velmora.invoke(command, args).then((ok) => ({ ok }), (err) => ({ err: String(err) }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function update(plan) {
  const check = await call("plugin:updater|check", {});
  await report({ step: "check", ...check });
  if (!check.ok) return;
  const events = [];
  const channel = new window.velmora.Channel((message) => events.push(message));
  const download = await call("plugin:updater|download", { rid: check.ok.rid, onEvent: channel });
  // The channel's messages travel on fetches of their own.
  for (let i = 0; i < 50 && download.ok !== undefined && !events.some((e) => e.event === "Finished"); i++)
    await sleep(100);
  await report({ step: "download", ...download, events });
  if (download.ok === undefined) return;
  const args = { updateRid: check.ok.rid, bytesRid: download.ok, ...(plan.install || {}) };
  for (let i = 0; i < (plan.installs || 1); i++) {
    await report({ step: "installing", args });
    await report({ step: "install", ...(await call("plugin:updater|install", args)) });
  }
}

// The release service stalls the request; the page does not wait for it.
async function stalled(plan) {
  let rid = 0;
  if (plan.command !== "check") {
    const check = await call("plugin:updater|check", {});
    await report({ step: "check", ...check });
    if (!check.ok) return;
    rid = check.ok.rid;
  }
  const events = [];
  const channel = new window.velmora.Channel((message) => events.push(message));
  const args = plan.command === "check" ? {} : { rid: rid, onEvent: channel };
  call("plugin:updater|" + plan.command, args).then((reply) => report({ step: "stalled replied", ...reply }));
  // Hanging: the package's first half has come, or the manifest's headers have.
  for (let i = 0; i < 50 && !events.some((e) => e.event === "Started"); i++) {
    if (plan.command === "check" && i === 10) break;
    await sleep(100);
  }
  await report({ step: "exit", code: plan.code, events });
  call("plugin:process|exit", { code: plan.code });
}

(async () => {
  if (scenario.stalled) await stalled(scenario.stalled);
  if (scenario.update) await update(scenario.update);
  if ("exit" in scenario) {
    await report({ step: "exit", code: scenario.exit });
    await report({ step: "exit replied", ...(await call("plugin:process|exit", { code: scenario.exit })) });
  }
  if (scenario.restart) {
    await report({ step: "restart" });
    await report({ step: "restart replied", ...(await call("plugin:process|restart", {})) });
  }
  await report({ step: "done" });
})();
</script>
</body></html>`;

serveWorkstation(page, reportFile, {
  host,
  port,
  onListening: () => report({ backend: "up", pid: process.pid, launcher: launcher() }),
});
