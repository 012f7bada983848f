// Shared pieces of the panel's browser tests: the real service, kavro-sim controllers, headless Chromium.
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const ROOT = path.resolve(__dirname, "..", "..");
const BUILD = path.resolve(ROOT, process.env.RK_BUILD_DIR || "build/test");
const SERVICE_BIN = path.join(BUILD, "ruvo-kavrocommands");
const SIM_BIN = path.join(BUILD, "kavro-sim");
const CHROMIUM = process.env.RK_CHROMIUM || "/usr/bin/chromium";
const SHOT_DIR = process.env.RK_SCREENSHOT_DIR || path.join(os.tmpdir(), "rk-panel-shots");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls check() until it returns a truthy value; bounded in time.
async function waitFor(check, what, timeoutMs = 8000, everyMs = 50) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error("не дождались: " + what + (last ? " (последнее: " + last + ")" : ""));
    await sleep(everyMs);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// CRC-16/CCITT-FALSE over everything after the start byte.
function crc16(bytes) {
  let crc = 0xffff;
  for (const b of bytes) {
    crc ^= b << 8;
    for (let i = 0; i < 8; i++) crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  return crc;
}

const hex = (bytes) => bytes.map((b) => b.toString(16).toUpperCase().padStart(2, "0")).join(" ");

// A Kavro frame as hex text; goodCrc=false writes 00 00 instead of the CRC.
function frame(id, { flag = 1, cmd = 0x35, payload = [0x00, 0x0a], goodCrc = true } = {}) {
  const len = 1 + payload.length;
  const body = [2, flag, (id >>> 24) & 0xff, (id >>> 16) & 0xff, (id >>> 8) & 0xff, id & 0xff, len >> 8, len & 0xff, cmd, ...payload];
  const crc = goodCrc ? crc16(body) : 0;
  return hex([0x7e, ...body, crc >> 8, crc & 0xff]);
}

// A child process whose output is kept as lines.
class Child {
  constructor(cmd, args, opts = {}) {
    this.name = path.basename(cmd);
    this.lines = [];
    this.proc = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], ...opts });
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, signal) => resolve({ code, signal })));
    this.proc.on("error", (e) => this.lines.push("spawn error: " + e.message));
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      let rest = "";
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => {
        const parts = (rest + chunk).split("\n");
        rest = parts.pop();
        this.lines.push(...parts);
      });
    }
  }

  waitForLine(re, what, timeoutMs = 8000) {
    return waitFor(() => this.lines.find((l) => re.test(l)), this.name + ": " + what, timeoutMs);
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
    this.proc.kill("SIGTERM");
    const done = await Promise.race([this.exited, sleep(5000).then(() => null)]);
    if (done) return done;
    this.proc.kill("SIGKILL");
    return this.exited;
  }

  output() {
    return this.lines.slice(-60).join("\n");
  }
}

// A simulated controller on a free loopback port; flags as kavro-sim takes them.
async function startSim(...flags) {
  const child = new Child(SIM_BIN, ["-listen", "127.0.0.1:0", ...flags]);
  const line = await child.waitForLine(/^слушаю /, "адрес имитатора");
  const addr = line.replace(/^слушаю /, "").trim();
  return {
    child,
    addr,
    requests: () => child.lines.filter((l) => l.startsWith("запрос #")).length,
    stop: () => child.stop(),
  };
}

function controller(name, addr, commands, enabled = true) {
  return { name, addr, enabled, voverizu: commands };
}

function command(hexText, comment = "", enabled = true) {
  return { hex: hexText, comment, enabled };
}

// A configuration for the tests: the web interface on the given loopback port, no broker topics.
function testConfig(port, { controllers = [], webPassword = "", brokerPass = "", options = {} } = {}) {
  return {
    web: { listen: "127.0.0.1:" + port, password: webPassword },
    broker: { url: "tcp://127.0.0.1:1", user: "", pass: brokerPass, clientId: "", qos: 0, topics: null },
    options: {
      triggerDelaySec: 0,
      delayMs: 1,
      waitMs: 1500,
      timeoutMs: 1500,
      sendOnStart: false,
      keepCrc: false,
      ...options,
    },
    controllers,
  };
}

// The real service over a configuration file in a temporary directory.
class Service {
  constructor(config, { password = "" } = {}) {
    this.dir = tempDir("rk-panel-svc-");
    this.configPath = path.join(this.dir, "config.json");
    fs.writeFileSync(this.configPath, JSON.stringify(config, null, 2) + "\n");
    this.port = Number(config.web.listen.split(":").pop());
    this.url = "http://127.0.0.1:" + this.port + "/";
    this.auth = password ? "Basic " + Buffer.from("operator:" + password).toString("base64") : "";
    this.child = null;
  }

  static async start(config, opts) {
    const svc = new Service(config, opts);
    await svc.start();
    return svc;
  }

  async start() {
    this.child = new Child(SERVICE_BIN, ["-config", this.configPath], { cwd: this.dir });
    await waitFor(async () => {
      if (this.child.proc.exitCode !== null) throw new Error("сервис завершился:\n" + this.child.output());
      return (await this.api("api/state")).lastId !== undefined;
    }, "ответ сервиса на /api/state");
  }

  async stop() {
    if (this.child) await this.child.stop();
  }

  async api(route, init = {}) {
    const headers = { ...(init.headers || {}) };
    if (this.auth) headers.Authorization = this.auth;
    const r = await fetch(this.url + route, { ...init, headers });
    assert.equal(r.status, 200, route + ": " + (await r.clone().text()));
    return r.json();
  }

  state(since = 0) {
    return this.api("api/state?since=" + since);
  }

  savedConfig() {
    return JSON.parse(fs.readFileSync(this.configPath, "utf8"));
  }

  // Starts a run over all controllers and waits until it has ended; returns the newest log id after it.
  async sendAndWait(addr) {
    const before = (await this.state()).lastId;
    await this.api("api/send" + (addr ? "?addr=" + encodeURIComponent(addr) : ""), { method: "POST" });
    return waitFor(async () => {
      const st = await this.state(before);
      return !st.status.sending && st.log.some((e) => e.kind === "done") ? st.lastId : 0;
    }, "конец рассылки", 15000);
  }
}

// Headless Chromium with a fresh profile; records every request and every browser dialog.
async function openBrowser({ httpCredentials } = {}) {
  const profile = tempDir("pw-profile-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 900 },
    httpCredentials,
    // The page stops its decorative animations; software rendering of them only slows the tests down.
    reducedMotion: "reduce",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const page = context.pages()[0] || (await context.newPage());
  // keepPage: answer a leave-page question with "stay"; otherwise the page is left, so that the next test
  // can navigate away from a form with pending edits.
  const seen = { requests: [], dialogs: [], errors: [], keepPage: false };
  page.on("request", (r) => seen.requests.push(r.url()));
  page.on("dialog", (d) => {
    seen.dialogs.push(d.type());
    const leave = d.type() === "beforeunload" && !seen.keepPage;
    (leave ? d.accept() : d.dismiss()).catch(() => {});
  });
  page.on("pageerror", (e) => seen.errors.push(e.message));
  return {
    context,
    page,
    seen,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Page helpers that act as the operator would.
const ui = {
  chip: (page, id) => page.locator("#" + id + " .chip__text").textContent(),
  modalOpen: (page) => page.locator("#modal").evaluate((m) => m.classList.contains("is-open")),

  // Waits until the dialog is open with this title; returns its body and buttons.
  async waitModal(page, title) {
    await waitFor(
      () => page.evaluate((t) => {
        const m = document.getElementById("modal");
        return m.classList.contains("is-open") && document.getElementById("modalTitle").textContent === t;
      }, title),
      "диалог «" + title + "»",
      5000,
    );
    return {
      body: await page.locator("#modalBody").innerText(),
      html: await page.locator("#modalBody").innerHTML(),
      buttons: await page.locator("#modalActions button").allTextContents(),
      focused: await page.evaluate(() => document.activeElement && document.activeElement.textContent),
    };
  },

  answer: (page, label) =>
    page.locator("#modal.is-open #modalActions").getByRole("button", { name: label, exact: true }).click(),

  async waitClosed(page) {
    await waitFor(async () => !(await ui.modalOpen(page)), "закрытие диалога", 5000);
  },

  async toast(page, text) {
    const t = page.locator("#toasts .toast", { hasText: text }).last();
    await t.waitFor({ timeout: 5000 });
    return t.getAttribute("class");
  },

  async filled(page) {
    await waitFor(() => page.evaluate(() => window.__cfg !== null), "заполнение формы");
  },

  isDirty: (page) => page.locator("#btnSave").evaluate((b) => b.classList.contains("btn--accent")),
  card: (page, i) => page.locator("#controllers .ctrl").nth(i),
};

// What no page of the panel may do: open a browser box, load anything from elsewhere, throw.
function assertCleanPage(seen) {
  assert.deepEqual(seen.dialogs.filter((t) => t !== "beforeunload"), [], "alert, confirm or prompt boxes");
  const foreign = seen.requests.filter((u) => !/^http:\/\/127\.0\.0\.1:\d+\//.test(u) && !u.startsWith("data:"));
  assert.deepEqual(foreign, []);
  assert.deepEqual(seen.errors, []);
}

function screenshotPath(name) {
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  return path.join(SHOT_DIR, name);
}

module.exports = {
  Service,
  assertCleanPage,
  command,
  controller,
  frame,
  freePort,
  openBrowser,
  screenshotPath,
  sleep,
  startSim,
  testConfig,
  ui,
  waitFor,
};
