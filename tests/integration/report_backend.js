// The server the stand-in backends of the window tests share: the health
// answer the start page reads, one workstation page, and a report endpoint.
//
//   GET  /api/health -> 200 with Access-Control-Allow-Origin (the start page reads it)
//   GET  /desktop    -> `desktopPage`
//   POST /report     -> appends the JSON body as one line to `reportFile`
//
// Options: `host` (default 127.0.0.1), `port` (default 3780) and
// `onListening`, called once it listens (default: prints "listening").
"use strict";

const fs = require("node:fs");
const http = require("node:http");

// The health answer the start page polls for; false for any other request.
function answerHealth(req, res) {
  if (req.method !== "GET" || req.url !== "/api/health") return false;
  res.writeHead(200, {
    "Content-Type": "application/json",
    "Access-Control-Allow-Origin": req.headers.origin || "*",
  });
  res.end('{"status":"ok"}');
  return true;
}

// The workstation page and the report endpoint; false for any other request.
function answerPageAndReport(req, res, desktopPage, reportFile) {
  if (req.method === "GET" && req.url === "/desktop") {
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
    return false;
  }
  return true;
}

function serveWorkstation(desktopPage, reportFile, options = {}) {
  const server = http.createServer((req, res) => {
    if (answerHealth(req, res)) return;
    if (!answerPageAndReport(req, res, desktopPage, reportFile)) {
      res.writeHead(404);
      res.end();
    }
  });
  const onListening = options.onListening || (() => console.log("listening"));
  server.listen(options.port || 3780, options.host || "127.0.0.1", onListening);
  process.on("SIGTERM", () => server.close(() => process.exit(0)));
}

module.exports = { answerHealth, answerPageAndReport, serveWorkstation };
