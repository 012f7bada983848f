// The configuration form in a real browser against the real service: filling, editing, saving, dialogs, secrets,
// the broker's TLS and status section.
"use strict";

const { test, before, after, afterEach } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { Service, assertCleanPage, command, controller, frame, freePort, openBrowser, screenshotPath, sleep, testConfig, ui, waitFor } =
  require("./lib");

const GOOD = frame(0x101); // 7E 02 01 00 00 01 01 00 03 35 00 0A F2 FB
const BAD_CRC = frame(0x101, { goodCrc: false });
const NASTY = '<b>Щит</b> & "кавычки"';

let browser;
let page;
let svc;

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
});

async function open(config) {
  svc = await Service.start(config);
  await page.goto(svc.url);
  await ui.filled(page);
  return svc;
}

function standardConfig(port) {
  return testConfig(port, {
    controllers: [
      controller("Квартира", "127.0.0.1:4001", [command(GOOD, "канал 1"), command(BAD_CRC, "канал 2", false)]),
      controller(NASTY, "10.0.0.7:502", [], false),
    ],
  });
}

test("before the script runs: starting texts, hidden dialog, empty toasts, inline icon", async () => {
  svc = await Service.start(testConfig(await freePort()));
  await page.route("**/app.js", (r) => r.abort());
  try {
    await page.goto(svc.url);
    assert.equal(await ui.chip(page, "chipBroker"), "брокер");
    assert.equal(await ui.chip(page, "chipTasks"), "команд: —");
    assert.equal(await ui.chip(page, "chipLast"), "отправка: —");
    assert.equal(await page.locator("#modal").isVisible(), false);
    assert.equal(await page.locator("#toasts > *").count(), 0);
    assert.equal(await page.title(), "Ruvo-KavroVoverizu");
    assert.equal(await page.locator("html").getAttribute("lang"), "ru");
    const icon = await page.locator('link[rel="icon"]').getAttribute("href");
    assert.match(icon, /^data:image\/svg\+xml,/);
    assert.ok(decodeURIComponent(icon).includes("⚡"));
    assert.equal(await page.locator(".brand").textContent(), "⚡Ruvo-KavroVoverizu");
    assert.equal(await page.locator(".brand b").textContent(), "-KavroVoverizu");
  } finally {
    await page.unroute("**/app.js");
  }
});

test("the first poll fills every field, the cards and the chips; names stay text", async () => {
  const port = await freePort();
  const cfg = standardConfig(port);
  const closedPort = await freePort();
  cfg.controllers[0].addr = "127.0.0.1:" + closedPort;
  cfg.broker = { url: "", user: "оператор", pass: "", clientId: "panel-1", qos: 2, topics: ["a/b", "c/#"] };
  cfg.options = { triggerDelaySec: 7, delayMs: 150, waitMs: 2500, timeoutMs: 3000, sendOnStart: true, keepCrc: true };
  await open(cfg);

  const values = await page.evaluate(() =>
    Object.fromEntries(
      ["brokerUrl", "brokerUser", "brokerPass", "brokerClient", "brokerQos", "brokerTopics",
        "optTriggerDelay", "optDelay", "optWait", "optTimeout"].map((id) => [id, document.getElementById(id).value]),
    ),
  );
  assert.deepEqual(values, {
    brokerUrl: "", brokerUser: "оператор", brokerPass: "", brokerClient: "panel-1", brokerQos: "2",
    brokerTopics: "a/b\nc/#", optTriggerDelay: "7", optDelay: "150", optWait: "2500", optTimeout: "3000",
  });
  assert.equal(await page.locator("#optOnStart").isChecked(), true);
  assert.equal(await page.locator("#optKeepCrc").isChecked(), true);

  const cards = await page.locator("#controllers .ctrl").evaluateAll((els) =>
    els.map((c) => ({
      off: c.classList.contains("ctrl--off"),
      on: c.querySelector(".ctrl-enabled").checked,
      name: c.querySelector(".ctrl-name").value,
      ip: c.querySelector(".ctrl-ip").value,
      port: c.querySelector(".ctrl-port").value,
      rows: [...c.querySelectorAll(".cmd")].map((r) => [
        r.querySelector(".cmd-enabled").checked, r.querySelector(".cmd-hex").value, r.querySelector(".cmd-comment").value,
      ]),
    })),
  );
  assert.deepEqual(cards, [
    { off: false, on: true, name: "Квартира", ip: "127.0.0.1", port: String(closedPort),
      rows: [[true, GOOD, "канал 1"], [false, BAD_CRC, "канал 2"]] },
    { off: true, on: false, name: NASTY, ip: "10.0.0.7", port: "502", rows: [] },
  ]);
  assert.equal(await page.locator("#controllers b").count(), 0, "a name must not become markup");
  assert.equal(await page.locator("#ctrlEmpty").isVisible(), false);
  assert.equal(await ui.isDirty(page), false);

  // Rows that arrive with a hex text are decoded at once.
  await waitFor(async () => (await ui.card(page, 0).locator(".cmd-info").first().textContent()) !== "", "подсказка");

  await waitFor(
    async () => (await page.locator("#chipBroker").getAttribute("title")) === "брокер или ветки не заданы — работаем без триггеров",
    "подсказка чипа брокера",
  );
  assert.equal(await ui.chip(page, "chipBroker"), "брокер: нет связи");
  assert.match(await page.locator("#chipBroker").getAttribute("class"), /is-err/);
  assert.equal(await ui.chip(page, "chipTasks"), "команд: 1");
  assert.doesNotMatch(await page.locator("#chipTasks").getAttribute("class"), /is-ok|is-err/);
  // "sendOnStart" made the service try its one command at start-up, towards a closed port.
  await waitFor(async () => /ошибок 1/.test(await ui.chip(page, "chipLast")), "итог рассылки при запуске");
  assert.match(await ui.chip(page, "chipLast"), /^\d\d:\d\d:\d\d · OK 0 \/ ошибок 1 \/ без ответа 0$/);
});

test("a configuration without controllers shows the empty-list text until one is added", async () => {
  await open(testConfig(await freePort()));
  assert.equal(await page.locator("#ctrlEmpty").isVisible(), true);
  assert.equal(await page.locator("#ctrlEmpty").textContent(), "Пока ни одного контроллера. Добавьте первый — и впишите его команды.");
  assert.equal(await ui.chip(page, "chipLast"), "отправок ещё не было");
  assert.equal(await ui.chip(page, "chipTasks"), "команд: 0");

  await page.click("#btnAddCtrl");
  assert.equal(await page.locator("#ctrlEmpty").isVisible(), false);
  assert.equal(await page.locator("#controllers .ctrl").count(), 1);
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains("ctrl-name")), true);
  assert.equal(await ui.card(page, 0).locator(".ctrl-enabled").isChecked(), true);
  assert.equal(await ui.isDirty(page), true);

  await ui.card(page, 0).locator(".ctrl-del").click();
  const d = await ui.waitModal(page, "Удалить контроллер?");
  assert.equal(d.body, "Контроллер без названия будет удалён вместе с командами (0 шт.).\nИзменение вступит в силу после сохранения.");
  await ui.answer(page, "Удалить");
  await ui.waitClosed(page);
  assert.equal(await page.locator("#ctrlEmpty").isVisible(), true);
});

test("edits mark the form dirty; saving posts every field, keeps the form as typed and clears the mark", async () => {
  const port = await freePort();
  await open(standardConfig(port));
  const card = ui.card(page, 0);

  await card.locator(".ctrl-name").fill("  Кухня  ");
  assert.equal(await ui.isDirty(page), true);
  await card.locator(".ctrl-port").fill("");
  await card.locator(".ctrl-add").click();
  await card.locator(".cmd-hex").nth(2).fill("   "); // a blank row is not posted
  await card.locator(".ctrl-add").click();
  await card.locator(".cmd-hex").nth(3).fill("  " + BAD_CRC + " ");
  await card.locator(".cmd-comment").nth(3).fill(" третья ");
  await page.fill("#brokerTopics", " a/b \n\n  \nc/#");
  await page.fill("#brokerUrl", "");
  await page.fill("#brokerPass", " секрет ");
  await page.fill("#optTriggerDelay", "-3");
  await page.fill("#optDelay", "");
  await page.fill("#optWait", "0");
  await page.fill("#optTimeout", "750");
  await page.selectOption("#brokerQos", "1");
  await page.click("label:has(#optOnStart)");

  // Polls keep coming while the form is edited; they do not touch it.
  await sleep(1700);
  assert.equal(await card.locator(".ctrl-name").inputValue(), "  Кухня  ");

  await page.click("#btnSave");
  assert.match(await ui.toast(page, "Сохранено и применено"), /toast--ok/);
  assert.equal(await ui.isDirty(page), false);

  const saved = svc.savedConfig();
  assert.deepEqual(saved.broker, { url: "", user: "", pass: " секрет ", clientId: "", qos: 1, topics: ["a/b", "c/#"] });
  assert.deepEqual(saved.options, {
    triggerDelaySec: 0, delayMs: 200, waitMs: 2000, timeoutMs: 750, sendOnStart: true, keepCrc: false,
  });
  assert.deepEqual(saved.web, { listen: "127.0.0.1:" + port, password: "" });
  assert.deepEqual(saved.controllers[0], {
    name: "Кухня",
    addr: "127.0.0.1:1824",
    enabled: true,
    voverizu: [command(GOOD, "канал 1"), command(BAD_CRC, "канал 2", false), command(BAD_CRC, "третья")],
  });
  assert.deepEqual(saved.controllers[1], controller(NASTY, "10.0.0.7:502", [], false));

  // The form is not refilled by the save: the port appended by the service shows after "Обновить".
  await sleep(1700);
  assert.equal(await card.locator(".ctrl-port").inputValue(), "");
  await page.click("#btnReload");
  await ui.toast(page, "Форма обновлена");
  assert.equal(await ui.modalOpen(page), false, "no dialog without edits");
  assert.equal(await card.locator(".ctrl-port").inputValue(), "1824");
  assert.equal(await card.locator(".cmd").count(), 3);
});

test("a save with problems lists them; a refused save keeps the edits and the file", async () => {
  await open(standardConfig(await freePort()));
  await page.click("#btnAddCtrl");
  await page.locator("#controllers .ctrl").last().locator(".ctrl-name").fill("<i>Холл</i>");
  await page.click("#btnSave");
  const d = await ui.waitModal(page, "Сохранено, но есть замечания");
  assert.equal(d.body, "Эти команды будут пропущены при отправке:\n<i>Холл</i>: не указан адрес");
  assert.match(d.html, /<li>&lt;i&gt;Холл&lt;\/i&gt;: не указан адрес<\/li>/);
  assert.deepEqual(d.buttons, ["Понятно"]);
  assert.equal(await page.locator("#modalActions button").getAttribute("class"), "btn btn--ghost");
  await ui.answer(page, "Понятно");
  await ui.waitClosed(page);
  assert.equal(await ui.isDirty(page), false);
  assert.equal(svc.savedConfig().controllers.length, 3);

  const before = fs.readFileSync(svc.configPath, "utf8");
  await page.fill("#optDelay", "1.5");
  await page.click("#btnSave");
  const refused = await ui.waitModal(page, "Не сохранилось");
  assert.match(refused.body, /^не разбирается JSON: /);
  await ui.answer(page, "Понятно");
  await ui.waitClosed(page);
  assert.equal(await ui.isDirty(page), true);
  assert.equal(await page.inputValue("#optDelay"), "1.5");
  assert.equal(fs.readFileSync(svc.configPath, "utf8"), before);
});

test("\"Обновить\" with pending edits asks first; Отмена and Escape keep them", async () => {
  await open(standardConfig(await freePort()));
  const name = ui.card(page, 0).locator(".ctrl-name");
  await name.fill("правка");

  for (const dismiss of [() => ui.answer(page, "Отмена"), () => page.keyboard.press("Escape")]) {
    await page.click("#btnReload");
    const d = await ui.waitModal(page, "Отменить правки?");
    assert.equal(d.body, "Форма будет перезаполнена из сохранённой конфигурации, несохранённые изменения пропадут.");
    assert.deepEqual(d.buttons, ["Отмена", "Перезагрузить"]);
    assert.equal(d.focused, "Отмена");
    await dismiss();
    await ui.waitClosed(page);
    assert.equal(await name.inputValue(), "правка");
    assert.equal(await ui.isDirty(page), true);
  }

  await page.click("#btnReload");
  await ui.waitModal(page, "Отменить правки?");
  assert.match(await page.locator("#modalActions button").nth(1).getAttribute("class"), /btn--danger/);
  await ui.answer(page, "Перезагрузить");
  await ui.toast(page, "Форма обновлена");
  assert.equal(await name.inputValue(), "Квартира");
  assert.equal(await ui.isDirty(page), false);
});

test("deleting a command or a controller asks with the right text; names and hex are escaped", async () => {
  const cfg = standardConfig(await freePort());
  cfg.controllers.push(controller("", "127.0.0.1:4003", [command(""), command(GOOD)]));
  await open(cfg);

  const row = ui.card(page, 0).locator(".cmd").first();
  await row.locator(".cmd-del").click();
  let d = await ui.waitModal(page, "Удалить команду?");
  assert.equal(d.body, "Будет удалена строка:\n" + GOOD);
  assert.equal(await page.locator("#modalBody code").textContent(), GOOD);
  assert.deepEqual(d.buttons, ["Отмена", "Удалить"]);
  assert.match(await page.locator("#modalActions button").nth(1).getAttribute("class"), /btn--danger/);
  await ui.answer(page, "Отмена");
  await ui.waitClosed(page);
  assert.equal(await ui.card(page, 0).locator(".cmd").count(), 2);
  assert.equal(await ui.isDirty(page), false);

  await ui.card(page, 2).locator(".cmd-del").first().click();
  d = await ui.waitModal(page, "Удалить команду?");
  assert.equal(d.body, "Пустая строка будет удалена.");
  await ui.answer(page, "Удалить");
  await ui.waitClosed(page);
  assert.equal(await ui.card(page, 2).locator(".cmd").count(), 1);
  assert.equal(await ui.isDirty(page), true);

  // Label: the trimmed name, else the address from the fields, else "без названия".
  await ui.card(page, 1).locator(".ctrl-del").click();
  d = await ui.waitModal(page, "Удалить контроллер?");
  assert.equal(d.body, `Контроллер ${NASTY} будет удалён вместе с командами (0 шт.).\nИзменение вступит в силу после сохранения.`);
  assert.equal(await page.locator("#modalBody b").count(), 1);
  assert.equal(await page.locator("#modalBody b").textContent(), NASTY);
  await page.keyboard.press("Escape");
  await ui.waitClosed(page);

  await ui.card(page, 2).locator(".ctrl-port").fill(" 4010 ");
  await ui.card(page, 2).locator(".ctrl-del").click();
  d = await ui.waitModal(page, "Удалить контроллер?");
  assert.match(d.body, /^Контроллер 127\.0\.0\.1:4010 будет удалён вместе с командами \(1 шт\.\)\./);
  await ui.answer(page, "Удалить");
  await ui.waitClosed(page);
  assert.equal(await page.locator("#controllers .ctrl").count(), 2);

  // A click on the overlay beside the box dismisses the dialog.
  await ui.card(page, 0).locator(".ctrl-del").click();
  d = await ui.waitModal(page, "Удалить контроллер?");
  assert.match(d.body, /^Контроллер Квартира будет удалён вместе с командами \(2 шт\.\)\./);
  await page.mouse.click(5, 5);
  await ui.waitClosed(page);
  assert.equal(await page.locator("#controllers .ctrl").count(), 2);
});

test("decode hints follow typing after a pause and show the service's verdict", async () => {
  await open(standardConfig(await freePort()));
  const card = ui.card(page, 0);
  await card.locator(".ctrl-add").click();
  const row = card.locator(".cmd").last();
  const info = row.locator(".cmd-info");
  const hexField = row.locator(".cmd-hex");

  const decodes = () => browser.seen.requests.filter((u) => u.includes("/api/decode")).length;
  const typedBefore = decodes();
  await hexField.pressSequentially(BAD_CRC, { delay: 20 });
  await waitFor(async () => (await info.textContent()) !== "", "подсказка после ввода");
  await sleep(500);
  assert.equal(decodes() - typedBefore, 1, "one decode for one burst of typing");

  const expect = await svc.api("api/decode?hex=" + encodeURIComponent(BAD_CRC));
  assert.equal(await info.textContent(), `${expect.flag} ${expect.cmd} · CRC пересчитается`);
  assert.match(await info.getAttribute("class"), /is-ok/);

  await hexField.fill(GOOD);
  await waitFor(async () => !(await info.textContent()).includes("CRC"), "подсказка без CRC");
  assert.equal(await info.textContent(), `${expect.flag} ${expect.cmd}`);

  await hexField.fill("7E 02 01");
  await waitFor(async () => /is-err/.test(await info.getAttribute("class")), "подсказка с ошибкой");
  const err = await svc.api("api/decode?hex=" + encodeURIComponent("7E 02 01"));
  assert.equal(err.ok, false);
  assert.equal(await info.textContent(), err.error);

  await hexField.fill("  ");
  await waitFor(async () => (await info.textContent()) === "", "пустая подсказка");
  assert.doesNotMatch(await info.getAttribute("class"), /is-ok|is-err/);
});

test("secrets: an untouched save keeps both stored passwords, a typed broker password replaces its own", async () => {
  const port = await freePort();
  const cfg = standardConfig(port);
  cfg.web.password = "веб-пароль";
  cfg.broker.pass = "брокер-пароль";
  cfg.broker.user = "svc";
  const guarded = await openBrowser({ httpCredentials: { username: "operator", password: "веб-пароль" } });
  svc = await Service.start(cfg, { password: "веб-пароль" });
  try {
    const p = guarded.page;
    await p.goto(svc.url);
    await ui.filled(p);
    assert.equal(await p.inputValue("#brokerPass"), "********");

    await ui.card(p, 0).locator(".ctrl-name").fill("Квартира 2");
    await p.click("#btnSave");
    await ui.toast(p, "Сохранено и применено");
    let saved = svc.savedConfig();
    assert.equal(saved.controllers[0].name, "Квартира 2");
    assert.equal(saved.web.password, "веб-пароль");
    assert.equal(saved.broker.pass, "брокер-пароль");

    await p.fill("#brokerPass", "новый-пароль");
    await p.click("#btnSave");
    await waitFor(() => svc.savedConfig().broker.pass === "новый-пароль", "новый пароль брокера в файле");
    saved = svc.savedConfig();
    assert.equal(saved.web.password, "веб-пароль");
    assert.equal(saved.broker.user, "svc");
  } finally {
    await guarded.close();
  }
});

test("leaving the page with pending edits asks the browser; a clean form leaves silently", async () => {
  await open(standardConfig(await freePort()));
  // A click gives the page the user activation that the browser wants before it asks.
  await ui.card(page, 0).locator(".ctrl-name").click();
  await ui.card(page, 0).locator(".ctrl-name").fill("правка");
  const asked = browser.seen.dialogs.length;
  browser.seen.keepPage = true;
  try {
    await page.close({ runBeforeUnload: true });
    await waitFor(() => browser.seen.dialogs.length > asked, "предупреждение при уходе");
  } finally {
    browser.seen.keepPage = false;
  }
  assert.equal(browser.seen.dialogs.at(-1), "beforeunload");
  assert.equal(page.isClosed(), false);

  await page.click("#btnReload");
  await ui.waitModal(page, "Отменить правки?");
  await ui.answer(page, "Перезагрузить");
  await ui.toast(page, "Форма обновлена");
  const closed = new Promise((r) => page.once("close", r));
  await page.close({ runBeforeUnload: true });
  await closed;
  assert.equal(browser.seen.dialogs.length, asked + 1);
  page = await browser.context.newPage();
});

// The broker card's "TLS и статус" section.
const TLS_FIELDS = { caFile: "#brokerCaFile", certFile: "#brokerCertFile", keyFile: "#brokerKeyFile", statusTopic: "#brokerStatusTopic" };
const isOpen = () => page.locator("#brokerMore").evaluate((d) => d.open);
const hint = () => page.locator("#brokerStatusHint").textContent();

test("closed while all four are empty; filled, saved in order after the topics, open after a reload", async () => {
  // Files that exist, so that the save has nothing to remark on.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "rk-panel-tls-"));
  const file = (n) => {
    fs.writeFileSync(path.join(dir, n), "pem\n");
    return path.join(dir, n);
  };
  const [ca, cert, key] = [file("ca.pem"), file("client.pem"), file("client.key")];
  const config = testConfig(await freePort());
  config.broker.url = "mqtts://127.0.0.1:1";
  config.broker.topics = ["site/cmd"];
  await open(config);
  assert.equal(await isOpen(), false);
  assert.equal(await page.locator("#brokerCaFile").isVisible(), false);
  assert.equal(await hint(), "пусто — статус не публикуется");

  await page.click("#brokerMore > summary");
  assert.equal(await isOpen(), true);
  await page.fill("#brokerCaFile", " " + ca + " ");
  await page.fill("#brokerCertFile", cert);
  await page.fill("#brokerKeyFile", key);
  await page.fill("#brokerStatusTopic", "ruvo/site1");
  assert.equal(await ui.isDirty(page), true);
  assert.equal(await hint(), "ruvo/site1/state — online/offline, ruvo/site1/result — итог каждой рассылки (JSON)");
  await page.locator(".card--broker").screenshot({ path: screenshotPath("broker-tls-open.png") });

  await page.click("#btnSave");
  await ui.toast(page, "Сохранено и применено");
  const saved = svc.savedConfig().broker;
  assert.deepEqual(Object.keys(saved), ["url", "user", "pass", "clientId", "qos", "topics", "caFile", "certFile", "keyFile", "statusTopic"]);
  assert.equal(saved.caFile, ca);
  assert.equal(saved.statusTopic, "ruvo/site1");

  // The API hands the paths back as they are: nothing here is a secret.
  const st = await svc.state();
  assert.equal(st.config.broker.keyFile, key);

  await page.reload();
  await ui.filled(page);
  assert.equal(await isOpen(), true);
  assert.equal(await page.inputValue("#brokerKeyFile"), key);
  assert.match(await hint(), /^ruvo\/site1\/state /);

  // Emptied again: none of the four is written, and the section starts closed.
  for (const sel of Object.values(TLS_FIELDS)) await page.fill(sel, "");
  assert.equal(await hint(), "пусто — статус не публикуется");
  await page.click("#btnSave");
  await ui.toast(page, "Сохранено и применено");
  const cleared = svc.savedConfig().broker;
  for (const key of Object.keys(TLS_FIELDS)) assert.equal(key in cleared, false, key);
  await page.reload();
  await ui.filled(page);
  assert.equal(await isOpen(), false);
  fs.rmSync(dir, { recursive: true, force: true });
});

test("a status topic alone opens the section; one that a watched filter catches is listed after a save", async () => {
  const config = testConfig(await freePort());
  config.broker.topics = ["site/#"];
  config.broker.statusTopic = "other/ruvo";
  await open(config);
  assert.equal(await isOpen(), true);
  assert.equal(await page.inputValue("#brokerStatusTopic"), "other/ruvo");
  assert.equal(await page.inputValue("#brokerCaFile"), "");

  await page.fill("#brokerStatusTopic", "site/ruvo");
  await page.click("#btnSave");
  const d = await ui.waitModal(page, "Сохранено, но есть замечания");
  assert.match(d.body, /брокер: ветку статуса site\/ruvo ловит подписка site\/# — статус не публикуется/);
  await ui.answer(page, "Понятно");
  await ui.waitClosed(page);
  const st = await svc.state();
  assert.ok(st.status.problems.some((p) => p.startsWith("брокер: ветку статуса site/ruvo")), JSON.stringify(st.status.problems));
});

test("the page used no browser boxes, loaded nothing from elsewhere and threw nothing", () => {
  assertCleanPage(browser.seen);
});
