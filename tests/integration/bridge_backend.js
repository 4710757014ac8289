// A stand-in backend whose workstation page calls the program's bridge and
// reports each outcome.
//
//   GET  /api/health -> 200 with Access-Control-Allow-Origin
//   GET  /desktop    -> a page that calls window.velmora and POSTs the results to /report
//   POST /report     -> appends the JSON body as one line to the report file
//
// usage: node bridge_backend.js REPORT_FILE FILE_TO_READ HOST
"use strict";

const { serveWorkstation } = require("./report_backend.js");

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

serveWorkstation(desktopPage, reportFile, { host });
