// The live log and the status chips against the real service and kavro-sim controllers, including a service restart.
"use strict";

const { test, before, after, afterEach } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { Service, assertCleanPage, command, controller, frame, freePort, openBrowser, sleep, startSim, testConfig, ui, waitFor } =
  require("./lib");

// The mark every kind of entry must carry on the page.
const MARKS = {
  tx: "→", rx: "←", "rx-error": "←!", event: "⚡", mqtt: "◆", error: "!", start: ">>>", done: "=", info: "·",
};

let browser;
let page;
let svc;
let sims = [];

before(async () => {
  browser = await openBrowser();
  page = browser.page;
});

after(async () => {
  await browser?.close();
});

afterEach(async () => {
  await svc?.stop();
  svc = null;
  await Promise.all(sims.map((s) => s.stop()));
  sims = [];
});

// Controllers answering OK, with an error status, and with an event before the answer, plus one whose
// commands cannot be sent at all (each becomes an "error" entry naming the controller).
async function mixedConfig(badCommands) {
  const ok = await startSim();
  const refusing = await startSim("-error", "EA");
  const chatty = await startSim("-event");
  sims = [ok, refusing, chatty];
  const bad = Array.from({ length: badCommands }, () => command("7E 02 01"));
  return testConfig(await freePort(), {
    controllers: [
      controller("Квартира", ok.addr, [command(frame(1), "свет <i>кухня</i>"), command(frame(2))]),
      controller("Склад", refusing.addr, [command(frame(3))]),
      controller("Холл", chatty.addr, [command(frame(4))]),
      controller("<b>Щит</b>", "127.0.0.1:9", bad),
    ],
  });
}

const rowsOnPage = () =>
  page.locator("#log .log__row").evaluateAll((rows) =>
    rows.map((r) => ({
      cls: r.className,
      time: r.querySelector(".log__time").textContent,
      mark: r.querySelector(".log__mark").textContent,
      text: r.querySelector(".log__text").textContent,
      addr: r.querySelector(".log__addr")?.textContent ?? null,
      hex: r.querySelector(".log__hex")?.textContent ?? null,
    })),
  );

function expectedRow(e) {
  const addr = e.addr ? "[" + e.addr + "] " : null;
  return {
    cls: "log__row log--" + e.kind,
    time: e.time,
    mark: MARKS[e.kind] ?? "·",
    text: (addr ?? "") + e.text + (e.hex ? " " + e.hex : ""),
    addr,
    hex: e.hex ?? null,
  };
}

test("every log entry becomes a row with its time, kind mark, address, text and hex, all as text", async () => {
  svc = await Service.start(await mixedConfig(3));
  await page.goto(svc.url);
  await ui.filled(page);
  const lastId = await svc.sendAndWait();

  const { log } = await svc.state();
  assert.equal(log.at(-1).id, lastId);
  await waitFor(async () => (await page.locator("#log .log__row").count()) === log.length, "все строки журнала");
  assert.deepEqual(await rowsOnPage(), log.map(expectedRow));

  const kinds = new Set(log.map((e) => e.kind));
  for (const k of ["info", "start", "tx", "rx", "rx-error", "event", "error", "done"]) assert.ok(kinds.has(k), "kind " + k);
  assert.ok(log.some((e) => e.text.includes("<b>Щит</b>")), "a controller name with markup reaches the log");
  assert.equal(await page.locator("#log b, #log i").count(), 0, "log texts must not become markup");
  assert.match(log.find((e) => e.hex).hex, /^[0-9A-F]{2}( [0-9A-F]{2})+$/);
});

test("the page keeps at most 600 log rows, dropping the oldest", async () => {
  svc = await Service.start(await mixedConfig(240));
  await page.goto(svc.url);
  await ui.filled(page);
  await svc.sendAndWait();
  await waitFor(async () => (await page.locator("#log .log__row").count()) > 200, "строки первой рассылки");
  await page.locator("#log .log__row").first().evaluate((r) => r.setAttribute("data-oldest", ""));

  let lastId = 0;
  for (let i = 0; i < 3; i++) {
    lastId = await svc.sendAndWait();
    await sleep(1600); // one poll per run keeps every entry within the service's window
  }
  assert.ok(lastId > 700, "enough entries: " + lastId);
  const last = (await svc.state(lastId - 1)).log[0];
  await waitFor(async () => {
    const rows = await rowsOnPage();
    return rows.length === 600 && JSON.stringify(rows.at(-1)) === JSON.stringify(expectedRow(last));
  }, "600 строк с последней записью в конце");
  assert.equal(await page.locator("#log [data-oldest]").count(), 0);
});

test("\"прокрутка\" follows new rows only when on; \"Очистить\" empties the page's log for good", async () => {
  svc = await Service.start(await mixedConfig(60));
  await page.goto(svc.url);
  await ui.filled(page);
  const box = page.locator("#log");
  const atEnd = () => box.evaluate((b) => b.scrollHeight > b.clientHeight && b.scrollTop + b.clientHeight >= b.scrollHeight - 2);
  assert.equal(await page.locator("#logAuto").isChecked(), true);

  await svc.sendAndWait();
  await waitFor(atEnd, "прокрутка к концу");

  await page.click("label:has(#logAuto)");
  assert.equal(await page.locator("#logAuto").isChecked(), false);
  await box.evaluate((b) => { b.scrollTop = 0; });
  const rows = await page.locator("#log .log__row").count();
  await svc.sendAndWait();
  await waitFor(async () => (await page.locator("#log .log__row").count()) > rows, "новые строки");
  assert.equal(await box.evaluate((b) => b.scrollTop), 0);

  await page.click("#btnClearLog");
  assert.equal(await page.locator("#log .log__row").count(), 0);
  await sleep(1700);
  assert.equal(await page.locator("#log .log__row").count(), 0, "cleared rows do not come back");
  const id = await svc.sendAndWait();
  const { log } = await svc.state(id - 1);
  await waitFor(async () => (await rowsOnPage()).some((r) => r.text === expectedRow(log[0]).text), "строки новой рассылки");
});

test("status chips: sending, counts of the last run", async () => {
  const slow = await startSim("-delay-ms", "3000");
  const silent = await startSim("-silent");
  sims = [slow, silent];
  const cfg = testConfig(await freePort(), {
    controllers: [controller("Медленный", slow.addr, [command(frame(1))]), controller("Немой", silent.addr, [command(frame(2))])],
    options: { waitMs: 3500 },
  });
  svc = await Service.start(cfg);
  await page.goto(svc.url);
  await ui.filled(page);
  assert.equal(await ui.chip(page, "chipTasks"), "команд: 2");

  await svc.api("api/send", { method: "POST" });
  await waitFor(async () => (await ui.chip(page, "chipTasks")) === "команд: 2 · идёт рассылка", "идёт рассылка", 5000);
  assert.match(await page.locator("#chipTasks").getAttribute("class"), /is-ok/);
  await waitFor(async () => /без ответа 1$/.test(await ui.chip(page, "chipLast")), "итог рассылки", 15000);
  assert.match(await ui.chip(page, "chipLast"), /^\d\d:\d\d:\d\d · OK 1 \/ ошибок 0 \/ без ответа 1$/);
  assert.equal(await ui.chip(page, "chipTasks"), "команд: 2");
  assert.doesNotMatch(await page.locator("#chipTasks").getAttribute("class"), /is-ok/);
  assert.doesNotMatch(await page.locator("#chipLast").getAttribute("class"), /is-ok|is-err/);
});

test("the service going away shows a lost connection; after its restart the page starts its log over", async () => {
  const cfg = await mixedConfig(0);
  svc = await Service.start(cfg);
  await page.goto(svc.url);
  await ui.filled(page);
  for (let i = 0; i < 3; i++) await svc.sendAndWait();
  await waitFor(async () => (await page.locator("#log .log--done").count()) === 3, "три рассылки в журнале");
  const oldLastId = await page.evaluate(() => lastLogId);

  await svc.stop();
  await waitFor(async () => (await ui.chip(page, "chipBroker")) === "связь с сервисом потеряна", "потеря связи", 5000);
  assert.match(await page.locator("#chipBroker").getAttribute("class"), /is-err/);

  // Edits made meanwhile survive the outage and the recovery.
  await ui.card(page, 0).locator(".ctrl-name").fill("Квартира (правка)");

  // The restarted service makes its start-up run and counts its log from 1 again: the page shows exactly
  // the new service's entries, the start-up ones included, and none of the old.
  fs.writeFileSync(svc.configPath, JSON.stringify({ ...cfg, options: { ...cfg.options, sendOnStart: true } }));
  await svc.start();
  await waitFor(async () => (await ui.chip(page, "chipBroker")) === "брокер: нет связи", "связь восстановлена", 5000);
  let st;
  await waitFor(async () => {
    st = await svc.state();
    if (!st.log.some((e) => e.kind === "done")) return false;
    return JSON.stringify(await rowsOnPage()) === JSON.stringify(st.log.map(expectedRow));
  }, "журнал нового запуска", 10000);
  assert.ok(st.lastId < oldLastId, `the start-up run logs less than three runs: ${st.lastId} < ${oldLastId}`);
  assert.equal(st.log[0].id, 1);
  assert.match(st.log.find((e) => e.kind === "start").text, /запуск программы/);
  assert.equal(await page.evaluate(() => lastLogId), st.lastId);

  // ...and what comes after them.
  await svc.sendAndWait();
  await waitFor(async () => (await page.locator("#log .log--done").count()) === 2, "новая рассылка в журнале", 5000);
  assert.equal(await ui.card(page, 0).locator(".ctrl-name").inputValue(), "Квартира (правка)");
  assert.equal(await ui.isDirty(page), true);
});

// Polls are not chained. When a poll fails while an earlier one is still out, the earlier answer, arriving
// afterwards, still shows the status and the new log entries; no later poll is answered meanwhile, so only
// that answer can bring them.
test("an answer that comes after a later poll failed still updates the status and the log", async () => {
  svc = await Service.start(await mixedConfig(0));
  await page.goto(svc.url);
  await ui.filled(page);
  await waitFor(async () => (await ui.chip(page, "chipBroker")) === "брокер: нет связи", "первый опрос");

  let polls = 0;
  let release;
  const held = new Promise((r) => { release = r; });
  const parked = [];
  await page.route("**/api/state*", async (route) => {
    const n = ++polls;
    if (n === 1) {
      await held;
      await route.continue();
    } else if (n === 2) {
      await route.abort();
    } else {
      parked.push(route);
    }
  });
  try {
    await waitFor(async () => polls >= 2 && (await ui.chip(page, "chipBroker")) === "связь с сервисом потеряна",
      "неудачный опрос после отложенного", 8000);
    const doneBefore = await page.locator("#log .log--done").count();
    await svc.sendAndWait();
    release();
    await waitFor(async () => (await ui.chip(page, "chipBroker")) === "брокер: нет связи" &&
      (await page.locator("#log .log--done").count()) === doneBefore + 1, "ответ отложенного опроса", 5000);
    assert.match(await ui.chip(page, "chipLast"), /· OK \d+ \/ ошибок \d+ \/ без ответа \d+$/);
  } finally {
    await page.unroute("**/api/state*");
    for (const r of parked) await r.continue().catch(() => {});
  }
});

// Two polls out at once carry the same "since". When the later one was served first (so with a lower
// lastId) but arrives last, the count only looks as if it went back: nothing is cleared or shown twice.
test("an answer served earlier but arriving last never starts the log over", async () => {
  svc = await Service.start(await mixedConfig(0));
  await page.goto(svc.url);
  await ui.filled(page);
  await svc.sendAndWait();
  await waitFor(async () => (await page.locator("#log .log--done").count()) === 1, "первая рассылка");

  let polls = 0;
  let releaseFirst;
  let releaseSecond;
  const firstHeld = new Promise((r) => { releaseFirst = r; });
  const secondHeld = new Promise((r) => { releaseSecond = r; });
  let secondServed = false;
  await page.route("**/api/state*", async (route) => {
    const n = ++polls;
    if (n === 1) {
      await firstHeld;
      await route.continue();
    } else if (n === 2) {
      const answer = await route.fetch();
      secondServed = true;
      await secondHeld;
      await route.fulfill({ response: answer });
    } else {
      await route.continue();
    }
  });
  try {
    await waitFor(() => secondServed, "второй опрос обслужен раньше первого", 8000);
    await page.evaluate(() => {
      window.__removedRows = 0;
      new MutationObserver((ms) => ms.forEach((m) => { window.__removedRows += m.removedNodes.length; }))
        .observe(document.getElementById("log"), { childList: true });
    });
    await svc.sendAndWait();
    releaseFirst();
    await waitFor(async () => (await page.locator("#log .log--done").count()) === 2, "вторая рассылка", 5000);
    const rows = await rowsOnPage();
    releaseSecond();
    await waitFor(() => polls >= 4, "следующий опрос", 5000);
    await waitFor(async () => (await page.evaluate(() => lastLogId)) === (await svc.state()).lastId, "счётчик журнала");
    assert.equal(await page.evaluate(() => window.__removedRows), 0);
    assert.deepEqual(await rowsOnPage(), rows);
  } finally {
    releaseFirst();
    releaseSecond();
    await page.unroute("**/api/state*");
  }
});

test("the page used no browser boxes, loaded nothing from elsewhere and threw nothing", () => {
  assertCleanPage(browser.seen);
});
