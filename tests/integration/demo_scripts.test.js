// The demo backend serves the viewer's scripts, dicom-parser's one file
// among them, and nothing else of its folder: a real node child process on an
// ephemeral loopback port.
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const vm = require("node:vm");
const { after, before, test } = require("node:test");

const kBackend = path.resolve(__dirname, "../../demo/backend");

function get(base, pathname) {
  return new Promise((resolve, reject) => {
    // The path goes out as written: no normalising of "..".
    const { hostname, port } = new URL(base);
    const req = http.request({ hostname, port, path: pathname, agent: false }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => resolve({ status: res.statusCode, type: res.headers["content-type"], body: Buffer.concat(chunks) }));
    });
    req.on("error", reject);
    req.end();
  });
}

let child;
let base;
before(async () => {
  child = spawn(process.execPath, [path.join(kBackend, "server.js")], {
    env: { ...process.env, HOSTNAME: "127.0.0.1", PORT: "0" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  let out = "";
  child.stdout.setEncoding("utf8");
  base = await new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`backend exited early with ${code}: ${out}`)));
  });
});
after(() => child.kill("SIGKILL"));

test("the page's scripts are served as they are on disk", async () => {
  const page = (await get(base, "/desktop")).body.toString();
  const scripts = {
    "/scripts/dicom-parser.js": "node_modules/dicom-parser/dist/dicomParser.min.js",
    "/scripts/dicom-view.js": "public/dicom-view.js",
    "/scripts/dicom-read.js": "public/dicom-read.js",
    "/scripts/viewer.js": "public/viewer.js",
  };
  for (const [url, file] of Object.entries(scripts)) {
    assert.ok(page.includes(`<script src="${url}"></script>`), `the page loads ${url}`);
    const res = await get(base, url);
    assert.equal(res.status, 200, url);
    assert.match(res.type, /^text\/javascript/);
    assert.ok(res.body.equals(fs.readFileSync(path.join(kBackend, file))), url);
  }
});

// The page's inline script is written inside a template literal, where an
// escape meant for the script ("\\n") is easily taken by the literal.
test("the page's own script is valid JavaScript", async () => {
  const page = (await get(base, "/desktop")).body.toString();
  const inline = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  assert.ok(inline.length >= 1);
  for (const script of inline) assert.doesNotThrow(() => new vm.Script(script), script.slice(0, 80));
});

test("nothing else of the backend's folder is served", async () => {
  for (const url of ["/scripts/", "/scripts/../server.js", "/scripts/%2e%2e/server.js", "/server.js", "/public/viewer.js",
                     "/node_modules/dicom-parser/package.json", "/scripts/dicomParser.min.js", "/package-lock.json"]) {
    assert.equal((await get(base, url)).status, 404, url);
  }
});
