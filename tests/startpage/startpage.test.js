// The start page's polling, run for real: Chromium loads the page from its own
// loopback origin and polls a backend on 127.0.0.1:3780 that the tests steer.
// Timings are the page's own (500 ms between attempts, 60 attempts).
"use strict";

const assert = require("node:assert/strict");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const {
  TestBackend,
  artifactsDir,
  gate,
  launchBrowser,
  openStartPage,
  portQuiet,
  statusOf,
} = require("./harness");

const kTarget = "http://localhost:3780/desktop";
const kHealth = "http://localhost:3780/api/health";
const kInitial = "Starting diagnostic workstation engine...";
const kConnected = "Connected! Opening Hospital Worklist...";
const kOffline = "Workstation backend is offline.";
const kRetrying = "Retrying engine connection...";
const progress = (n) => `Initializing local database & Calderwick PACS detector (${n}s)...`;

const kLineColour = "rgb(203, 213, 225)"; // #cbd5e1, the status line's own
const kGreen = "rgb(52, 211, 153)"; // #34d399
const kRed = "rgb(248, 113, 113)"; // #f87171

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The distinct texts the status line went through, in order.
const textsOf = (log) => log.map((e) => e.text).filter((t, i, all) => i === 0 || t !== all[i - 1]);

describe("start page", () => {
  let browser;
  const backend = new TestBackend();

  before(async () => {
    await backend.listen();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await backend.close();
    await portQuiet();
  });

  test("keeps the first text through five failed attempts, then shows the attempt number", async () => {
    const first = gate();
    const sixth = gate();
    const seventh = gate();
    const { page, url, requests, close } = await openStartPage(browser.context, backend, async (n) => {
      if (n === 1) await first.promise;
      if (n === 3) await sleep(800); // a slow failure: the pause must start after it
      if (n === 6) await sixth.promise;
      if (n === 7) await seventh.promise;
      return { drop: true };
    });
    try {
      await backend.healthRequest(1);
      assert.equal(await page.title(), "Velmora — Diagnostic Radiology Workstation");
      assert.deepEqual(await statusOf(page), { text: kInitial, color: kLineColour });
      assert.equal(await page.isVisible("#troubleshoot-box"), false);
      await page.screenshot({ path: path.join(artifactsDir(), "startpage.png") });
      first.open();

      await backend.healthRequest(6);
      assert.deepEqual(await statusOf(page), { text: kInitial, color: kLineColour });
      sixth.open();

      await backend.healthRequest(7);
      assert.deepEqual(await statusOf(page), { text: progress(6), color: kLineColour });

      const gaps = backend.health.slice(1).map((t, i) => t - backend.health[i]);
      assert.ok(gaps[2] >= 1280, `attempt 4 came ${gaps[2]} ms after attempt 3, which took 800 ms`);
      for (const gap of gaps) assert.ok(gap >= 490, `attempts only ${gap} ms apart: ${gaps}`);

      const foreign = requests.filter((u) => u !== url && u !== kHealth);
      assert.deepEqual(foreign, [], "the page loads nothing but itself and the health address");
    } finally {
      for (const g of [first, sixth, seventh]) g.open();
      await close();
    }
  });

  // The shell shows the page with "?refused=..." in place of a workstation
  // page it does not trust: no polling (the workstation must not open again
  // from here), the reason in plain words, and the log's path as plain text.
  test("in its refusal state polls nothing and says why, with the log's path", async () => {
    const log = "/home/rad/.local/share/com.velmora.workstation/logs/<img src=x onerror=alert(1)>.log";
    const cases = [
      { refused: "other-user", says: "Another user's program is using port 3780" },
      { refused: "unverified", says: "could not make sure that the program answering on port 3780 is yours" },
      { refused: "anything else", says: "could not make sure" },
    ];
    const { page, url, close } = await openStartPage(browser.context, backend, () => ({ drop: true }));
    try {
      for (const { refused, says } of cases) {
        await page.goto(`${url}?refused=${encodeURIComponent(refused)}&log=${encodeURIComponent(log)}`);
        assert.deepEqual(await statusOf(page), { text: "The workstation was not opened.", color: kRed });
        const box = await page.$eval("#refusal-box", (el) => ({
          text: el.textContent,
          shown: getComputedStyle(el).display,
          elements: [...el.querySelectorAll("*")].map((e) => e.tagName),
        }));
        assert.equal(box.shown, "block");
        assert.ok(box.text.includes(says), box.text);
        assert.ok(box.text.endsWith(`What Velmora saw is in its log: ${log}`), box.text);
        assert.deepEqual(box.elements, ["P", "P", "P", "CODE"]);
        assert.equal(await page.isVisible("#spin"), false);
        // A poll of the document before may still be on its way.
        await sleep(300);
        const before = backend.health.length;
        await sleep(1200);
        assert.equal(backend.health.length, before, "the refusal page polled the backend");
        if (refused === "other-user")
          await page.screenshot({ path: path.join(artifactsDir(), "startpage-refused.png") });
      }
    } finally {
      await close();
    }
  });

  // up: moves to the workstation; ignored: the text stays as it was;
  // failed: counted like no answer at all.
  const answers = [
    { status: 200, cors: true, outcome: "up" },
    { status: 204, cors: true, outcome: "up" },
    { status: 299, cors: true, outcome: "up" },
    { status: 300, cors: true, outcome: "ignored" },
    { status: 503, cors: true, outcome: "ignored" },
    { status: 200, cors: false, outcome: "failed" },
  ];
  for (const { status, cors, outcome } of answers) {
    test(`health answer ${status}${cors ? "" : " without Access-Control-Allow-Origin"} counts as ${outcome}`, async () => {
      const seventh = gate();
      const { page, url, statusLog, requests, close } = await openStartPage(browser.context, backend, async (n) => {
        if (n === 7) await seventh.promise;
        return { status, cors };
      });
      try {
        if (outcome === "up") {
          await backend.desktopRequest();
          await page.waitForURL(kTarget);
          const connected = statusLog.find((e) => e.text === kConnected);
          assert.ok(connected, `no success text among ${JSON.stringify(textsOf(statusLog))}`);
          assert.equal(connected.color, kGreen);
          const shownFor = backend.desktop[0] - connected.at;
          assert.ok(shownFor >= 340, `success text shown only ${shownFor} ms before the move`);

          // The start page left no history entry behind: going back skips it.
          assert.equal(await page.evaluate(() => history.length), statusLog[0].historyLength);
          await page.goBack();
          assert.notEqual(page.url(), url);
          assert.equal(requests.filter((u) => u === url).length, 1);
        } else {
          await backend.healthRequest(7);
          const text = outcome === "failed" ? progress(6) : kInitial;
          assert.deepEqual(await statusOf(page), { text, color: kLineColour });
          assert.equal(backend.desktop.length, 0);
        }
      } finally {
        seventh.open();
        await close();
      }
    });
  }

  test("goes offline after 60 refused attempts; retry restarts the count and success at attempt 60 wins", { timeout: 150000 }, async () => {
    // First round: nothing listens on the port at all.
    await backend.close();
    const first = gate();
    const sixth = gate();
    const { page, statusLog, close } = await openStartPage(browser.context, backend, () => ({ drop: true }));
    try {
      await page.waitForFunction((t) => document.getElementById("status-text").textContent === t, kOffline, {
        timeout: 60000,
      });
      // Attempt 60 sets its progress text and the offline text in one go.
      const round1 = [kInitial, ...Array.from({ length: 54 }, (_, i) => progress(i + 6)), kOffline];
      assert.deepEqual(textsOf(statusLog), round1);
      assert.deepEqual(await statusOf(page), { text: kOffline, color: kRed });
      assert.equal(await page.$eval("#troubleshoot-box", (el) => getComputedStyle(el).display), "block");
      assert.ok(await page.$eval("#spin", (el) => el.getAnimations().length > 0), "spinner stopped when offline");
      await page.screenshot({ path: path.join(artifactsDir(), "startpage-offline.png") });

      // Polling has stopped: a backend coming up now hears nothing.
      await backend.listen();
      await sleep(1500);
      assert.equal(backend.health.length, 0);

      // Second round: the backend drops attempts 1 to 59 and answers the 60th.
      backend.respond = async (n) => {
        if (n === 1) await first.promise;
        if (n === 6) await sixth.promise;
        return n === 60 ? { status: 200, cors: true } : { drop: true };
      };
      const logBeforeRetry = statusLog.length;
      await page.getByRole("button", { name: "Retry Connection" }).click();
      await backend.healthRequest(1);
      assert.deepEqual(await statusOf(page), { text: kRetrying, color: kLineColour });
      assert.equal(await page.isVisible("#troubleshoot-box"), false);
      first.open();
      await backend.healthRequest(6);
      assert.equal((await statusOf(page)).text, kRetrying, "progress text back before five new failures");
      sixth.open();

      await backend.desktopRequest(60000);
      await page.waitForURL(kTarget);
      assert.equal(backend.health.length, 60);
      const round2 = [kRetrying, ...Array.from({ length: 54 }, (_, i) => progress(i + 6)), kConnected];
      assert.deepEqual(textsOf(statusLog.slice(logBeforeRetry)), round2);
    } finally {
      first.open();
      sixth.open();
      await close();
    }
  });
});
