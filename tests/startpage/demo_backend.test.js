// The demo backend as the desktop program runs it: a real node child process
// on an ephemeral loopback port (PORT=0), talked to over HTTP.
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const http = require("node:http");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");

const kServer = path.resolve(__dirname, "../../demo/backend/server.js");

function get(base, pathname, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get(new URL(pathname, base), { headers, agent: false }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (body += chunk));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on("error", reject);
  });
}

describe("demo backend", () => {
  let child;
  let base;
  let stdout = "";

  before(async () => {
    child = spawn(process.execPath, [kServer], {
      env: { ...process.env, HOSTNAME: "127.0.0.1", PORT: "0", NODE_ENV: "production", IS_DESKTOP: "1" },
      stdio: ["ignore", "pipe", "inherit"],
    });
    child.stdout.setEncoding("utf8");
    base = await new Promise((resolve, reject) => {
      child.stdout.on("data", (chunk) => {
        stdout += chunk;
        const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(stdout);
        if (m) resolve(m[1]);
      });
      child.on("exit", (code) => reject(new Error(`backend exited early with ${code}: ${stdout}`)));
    });
  });

  after(() => {
    if (child.exitCode === null) child.kill("SIGKILL");
  });

  // Only the shell's start page may read the health answer from another origin.
  const origins = [
    { origin: "velmora://localhost", admitted: true },
    { origin: "http://localhost:3780", admitted: false },
    { origin: "https://example.org", admitted: false },
    { origin: "null", admitted: false },
  ];
  for (const { origin, admitted } of origins) {
    test(`health answers 200 and ${admitted ? "admits" : "does not admit"} origin ${origin}`, async () => {
      const res = await get(base, "/api/health", { Origin: origin });
      assert.equal(res.status, 200);
      assert.equal(res.headers["access-control-allow-origin"], admitted ? origin : undefined);
      assert.match(res.headers.vary ?? "", /Origin/);
    });
  }

  test("serves the workstation page and reports the request on stdout", async () => {
    const res = await get(base, "/desktop");
    assert.equal(res.status, 200);
    assert.match(res.headers["content-type"], /^text\/html/);
    assert.match(res.body, /id="worklist"/);
    assert.match(res.body, /localStorage/);
    for (let i = 0; i < 50 && !/^demo backend: GET \/desktop$/m.test(stdout); i++) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.match(stdout, /^demo backend: GET \/desktop$/m);
    assert.equal((await get(base, "/nothing-here")).status, 404);
  });

  test("SIGTERM ends it with status 0 even while a keep-alive connection is open", async () => {
    const agent = new http.Agent({ keepAlive: true });
    await new Promise((resolve, reject) => {
      http.get(new URL("/api/health", base), { agent }, (res) => res.resume().on("end", resolve)).on("error", reject);
    });
    const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
    child.kill("SIGTERM");
    const timeout = new Promise((resolve) => setTimeout(() => resolve("still running after 3 s"), 3000));
    assert.deepEqual(await Promise.race([exited, timeout]), { code: 0, signal: null });
    agent.destroy();
  });
});
