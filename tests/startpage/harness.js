// Real parts for the start page tests: Debian's Chromium driven by
// playwright-core, a loopback server that gives the page an origin of its own
// (as the desktop shell's asset origin does), and a backend on port 3780 whose
// health answers each test scripts request by request.
"use strict";

const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const fsp = require("node:fs/promises");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const kIndexHtml = path.resolve(__dirname, "../../shell/assets/index.html");
const kBackendPort = 3780;

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => {
      server.off("error", reject);
      resolve();
    });
  });
}

function closeServer(server) {
  return new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections();
  });
}

// The test backend closes its connections first, so they stay in TIME_WAIT on
// [::1]:3780 for a minute (or in FIN_WAIT2 while the other end is still
// open). While any socket is there, that address cannot be held, and the
// desktop program, started by a test that follows, takes that for a sign of
// another user's server there: wait them out, whatever their state.
async function portQuiet(timeoutMs = 90000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const waiting = execFileSync("ss", ["-Htan", "state", "all", "( src [::1]:3780 )"], {
      encoding: "utf8",
    });
    if (waiting.trim() === "") return;
    if (Date.now() > deadline) throw new Error(`connections on [::1]:3780 stayed:\n${waiting}`);
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}

// Serves the start page for every path, the way the shell's asset table does.
// Each page gets a server, and so an origin, of its own.
async function startAssetServer() {
  const html = fs.readFileSync(kIndexHtml);
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Content-Length": html.length });
    res.end(html);
  });
  await listen(server, 0, "127.0.0.1");
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, url: `${origin}/index.html`, close: () => closeServer(server) };
}

// What the backend does with one health request:
//   { drop: true }               close the connection without an answer
//   { status: 200, cors: true }  answer; cors echoes the request's Origin
// `respond(n)` may also return a promise of one of these, to hold request n.
class TestBackend {
  constructor() {
    this.respond = () => ({ drop: true });
    this.health = []; // arrival time of each health request, in order
    this.desktop = []; // arrival time of each workstation page request
    this.m_servers = [];
    this.m_waiters = [];
    this.m_origin = null;
  }

  // Binds 127.0.0.1 and, where the machine has it, ::1: Chromium may resolve
  // localhost to either.
  async listen() {
    const handler = (req, res) => this.m_handle(req, res);
    const v4 = http.createServer(handler);
    await listen(v4, kBackendPort, "127.0.0.1");
    this.m_servers = [v4];
    const v6 = http.createServer(handler);
    try {
      await listen(v6, kBackendPort, "::1");
      this.m_servers.push(v6);
    } catch (err) {
      if (err.code !== "EADDRNOTAVAIL" && err.code !== "EAFNOSUPPORT") {
        await this.close();
        throw err;
      }
    }
  }

  async close() {
    await Promise.all(this.m_servers.map(closeServer));
    this.m_servers = [];
  }

  // Starts counting afresh for one page. Health requests from any other origin
  // (a page of an earlier test still winding down) are dropped uncounted.
  reset(respond, origin) {
    this.respond = respond;
    this.m_origin = origin;
    this.health = [];
    this.desktop = [];
  }

  // Resolves when health request number n (counted from 1) has arrived.
  healthRequest(n, timeoutMs = 10000) {
    return this.m_wait(() => this.health.length >= n, `health request ${n}`, timeoutMs);
  }

  desktopRequest(timeoutMs = 10000) {
    return this.m_wait(() => this.desktop.length >= 1, "workstation page request", timeoutMs);
  }

  m_wait(done, what, timeoutMs) {
    if (done()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.m_waiters = this.m_waiters.filter((w) => w !== waiter);
        reject(new Error(`timed out waiting for ${what} (health requests so far: ${this.health.length})`));
      }, timeoutMs);
      const waiter = {
        done,
        resolve: () => {
          clearTimeout(timer);
          resolve();
        },
      };
      this.m_waiters.push(waiter);
    });
  }

  m_notify() {
    const ready = this.m_waiters.filter((w) => w.done());
    this.m_waiters = this.m_waiters.filter((w) => !w.done());
    for (const w of ready) w.resolve();
  }

  async m_handle(req, res) {
    const pathname = new URL(req.url, "http://localhost").pathname;
    if (pathname === "/desktop") {
      this.desktop.push(Date.now());
      this.m_notify();
      res.writeHead(200, { "Content-Type": "text/html", Connection: "close" });
      res.end("<!DOCTYPE html><title>Worklist</title><p>worklist</p>");
      return;
    }
    if (pathname !== "/api/health") {
      res.writeHead(404, { Connection: "close" });
      res.end();
      return;
    }
    if (req.headers.origin !== this.m_origin) {
      req.socket.destroy();
      return;
    }
    this.health.push(Date.now());
    const n = this.health.length;
    this.m_notify();
    const action = await this.respond(n);
    if (action.drop) {
      req.socket.destroy();
      return;
    }
    // No keep-alive: a dropped request on a reused connection would be
    // retried by Chromium and counted twice.
    const headers = { Connection: "close", "Content-Type": "application/json" };
    if (action.cors && req.headers.origin) headers["Access-Control-Allow-Origin"] = req.headers.origin;
    res.writeHead(action.status, headers);
    res.end(action.status === 204 ? undefined : '{"status":"ok"}');
  }
}

// A promise plus its resolver, for holding a request until the test has looked.
function gate() {
  let open;
  const promise = new Promise((resolve) => (open = resolve));
  return { promise, open };
}

async function launchBrowser() {
  const profile = await fsp.mkdtemp(path.join(os.tmpdir(), "velmora-startpage-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1600, height: 1000 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      await fsp.rm(profile, { recursive: true, force: true });
    },
  };
}

// Opens a fresh tab on the start page, polling `backend`, which answers as
// `respond` says. Every change of the status text is logged with its computed
// colour. close() closes the tab and its origin's server.
async function openStartPage(context, backend, respond) {
  const assets = await startAssetServer();
  backend.reset(respond, assets.origin);
  const page = await context.newPage();
  const statusLog = [];
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  await page.exposeBinding("__velmoraStatus", (_source, entry) => statusLog.push(entry));
  await page.addInitScript(() => {
    document.addEventListener("DOMContentLoaded", () => {
      const el = document.getElementById("status-text");
      if (!el) return;
      const report = () =>
        window.__velmoraStatus({
          text: el.textContent,
          color: getComputedStyle(el).color,
          at: Date.now(),
          historyLength: history.length,
        });
      report();
      new MutationObserver(report).observe(el, { childList: true, characterData: true, subtree: true, attributes: true });
    });
  });
  const close = async () => {
    await page.close();
    await assets.close();
  };
  try {
    await page.goto(assets.url);
  } catch (err) {
    await close();
    throw err;
  }
  return { page, url: assets.url, statusLog, requests, close };
}

async function statusOf(page) {
  return page.$eval("#status-text", (el) => ({ text: el.textContent, color: getComputedStyle(el).color }));
}

function artifactsDir() {
  const dir = process.env.VELMORA_ARTIFACTS_DIR || path.join(os.tmpdir(), "velmora-artifacts");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

module.exports = { TestBackend, gate, launchBrowser, openStartPage, statusOf, artifactsDir, portQuiet };
