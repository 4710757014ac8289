// A stand-in backend for the window tests, on 127.0.0.1:3780.
//
//   GET  /api/health -> 200 with Access-Control-Allow-Origin (the start page reads it)
//   GET  /desktop    -> a workstation page that keeps a value in local storage
//                       and reports what it sees to POST /report
//   POST /report     -> appends the JSON body as one line to the report file
//
// usage: node test_backend.js REPORT_FILE RUN_TOKEN
"use strict";

const { serveWorkstation } = require("./report_backend.js");

const [reportFile, runToken] = process.argv.slice(2);

const desktopPage = `<!doctype html>
<html><head><meta charset="utf-8"><title>Workstation</title></head>
<body style="background:#123;color:#fff;font:32px sans-serif">
<h1 id="worklist">Worklist</h1>
<script>
  const report = (body) => fetch("/report", { method: "POST", body: JSON.stringify(body) });
  const previous = localStorage.getItem("velmora-test-token");
  localStorage.setItem("velmora-test-token", ${JSON.stringify(runToken)});
  window.addEventListener("load", () => {
    report({ event: "load", href: location.href, historyLength: history.length, previous });
    // If the start page were still in the history, this would leave the page.
    history.back();
    setTimeout(() => report({ event: "after-back", href: location.href }), 1500);
  });
</script>
</body></html>`;

serveWorkstation(desktopPage, reportFile);
