// A stand-in backend whose workstation page calls the program's bridge and
// reports each outcome.
//
//   GET  /api/health -> 200 with Access-Control-Allow-Origin
//   GET  /desktop    -> a page that calls window.velmora and POSTs the results to /report
//   POST /report     -> appends the JSON body as one line to the report file
//
// usage: node bridge_backend.js REPORT_FILE FILE_TO_READ HOST
"use strict";

const fs = require("node:fs");
const http = require("node:http");

const [reportFile, fileToRead, host] = process.argv.slice(2);

const desktopPage = `<!doctype html>
<html><head><meta charset="utf-8"><title>Workstation</title></head>
<body><h1>Worklist</h1>
<script>
  const calls = {
    specs: ["get_system_specs", {}],
    dicom: ["read_local_dicom_file", { filePath: ${JSON.stringify(fileToRead)} }],
    log: ["plugin:log|log", { level: 3, message: "from the workstation" }],
    close: ["plugin:window|close", {}],
    version: ["plugin:app|version", {}],
  };
  const results = { href: location.href };
  Promise.all(Object.entries(calls).map(([name, [command, args]]) =>
    window.velmora.invoke(command, args).then(
      (value) => { results[name] = "ok:" + JSON.stringify(value); },
      (error) => { results[name] = "err:" + error; })))
    .then(() => fetch("/report", { method: "POST", body: JSON.stringify(results) }));
</script>
</body></html>`;

const server = http.createServer((req, res) => {
  if (req.method === "GET" && req.url === "/api/health") {
    res.writeHead(200, {
      "Content-Type": "application/json",
      "Access-Control-Allow-Origin": req.headers.origin || "*",
    });
    res.end('{"status":"ok"}');
  } else if (req.method === "GET" && req.url === "/desktop") {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    res.end(desktopPage);
  } else if (req.method === "POST" && req.url === "/report") {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      fs.appendFileSync(reportFile, body.replace(/\n/g, " ") + "\n");
      res.writeHead(204);
      res.end();
    });
  } else {
    res.writeHead(404);
    res.end();
  }
});
server.listen(3780, host || "127.0.0.1", () => console.log("listening"));
process.on("SIGTERM", () => server.close(() => process.exit(0)));
