// Starting runs from the panel: to all controllers and to one card, with the save-first and confirmation dialogs.
"use strict";

const { test, before, after, beforeEach, afterEach } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { Service, assertCleanPage, command, controller, frame, freePort, openBrowser, sleep, startSim, testConfig, ui, waitFor } =
  require("./lib");

let browser;
let page;
let simA;
let simB;
let svc;

before(async () => {
  browser = await openBrowser();
  page = browser.page;
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  simA = await startSim();
  simB = await startSim();
  const cfg = testConfig(await freePort(), {
    controllers: [
      controller("Квартира", simA.addr, [command(frame(1), "канал 1"), command(frame(2), "канал 2")]),
      controller("Офис", simB.addr, [command(frame(3))]),
    ],
  });
  svc = await Service.start(cfg);
  await page.goto(svc.url);
  await ui.filled(page);
});

afterEach(async () => {
  await svc?.stop();
  await simA?.stop();
  await simB?.stop();
});

const counts = () => [simA.requests(), simB.requests()];

// Waits until the simulators have seen these request counts, then a little longer to catch extra ones.
async function expectCounts(want) {
  await waitFor(() => counts().every((n, i) => n >= want[i]), "запросы " + want.join("/"), 10000);
  await sleep(300);
  assert.deepEqual(counts(), want);
}

const buttonClasses = () => page.locator("#modalActions button").evaluateAll((bs) => bs.map((b) => b.className));

async function expectNothingSent() {
  await sleep(600);
  assert.deepEqual(counts(), [0, 0]);
}

test("send to all from a clean form: confirmation, toast, both controllers, log and last-send chip", async () => {
  await page.click("#btnSendAll");
  let d = await ui.waitModal(page, "Отправить все команды?");
  assert.equal(d.body, "Все включённые команды всех включённых контроллеров уйдут прямо сейчас.");
  assert.deepEqual(d.buttons, ["Отмена", "Отправить"]);
  assert.equal(d.focused, "Отмена");
  await ui.answer(page, "Отмена");
  await ui.waitClosed(page);
  await expectNothingSent();

  await page.click("#btnSendAll");
  d = await ui.waitModal(page, "Отправить все команды?");
  await ui.answer(page, "Отправить");
  await ui.toast(page, "Рассылка запущена — смотрите журнал");
  await expectCounts([2, 1]);

  await waitFor(async () => /· OK 3 \/ ошибок 0 \/ без ответа 0$/.test(await ui.chip(page, "chipLast")), "чип отправки");
  assert.match(await ui.chip(page, "chipLast"), /^\d\d:\d\d:\d\d · OK 3 \/ ошибок 0 \/ без ответа 0$/);
  const kinds = await page.locator("#log .log__row").evaluateAll((rows) => rows.map((r) => r.className));
  for (const k of ["start", "tx", "rx", "done"]) assert.ok(kinds.includes("log__row log--" + k), k);
});

test("save-first dialog: Escape or a click beside it cancels, Отмена sends the stored configuration", async () => {
  const before = fs.readFileSync(svc.configPath, "utf8");
  await ui.card(page, 0).locator(".ctrl-name").fill("Квартира (правка)");

  for (const dismiss of [() => page.keyboard.press("Escape"), () => page.mouse.click(5, 5)]) {
    await page.click("#btnSendAll");
    const d = await ui.waitModal(page, "Есть несохранённые правки");
    assert.equal(d.body, "Отправлены будут команды из сохранённой конфигурации. Сохранить изменения перед отправкой?");
    assert.deepEqual(d.buttons, ["Отмена", "Сохранить и отправить"]);
    assert.deepEqual(await buttonClasses(), ["btn btn--ghost", "btn btn--ghost"]);
    assert.equal(d.focused, "Отмена");
    await dismiss();
    await ui.waitClosed(page);
    await sleep(300);
    assert.equal(await ui.modalOpen(page), false, "no confirmation after a dismissed save-first dialog");
  }
  await expectNothingSent();

  // "Отмена" skips the save but goes on to the confirmation.
  await page.click("#btnSendAll");
  await ui.waitModal(page, "Есть несохранённые правки");
  await ui.answer(page, "Отмена");
  await ui.waitModal(page, "Отправить все команды?");
  await ui.answer(page, "Отправить");
  await ui.toast(page, "Рассылка запущена — смотрите журнал");
  await expectCounts([2, 1]);
  assert.equal(fs.readFileSync(svc.configPath, "utf8"), before);
  assert.equal(await ui.isDirty(page), true);

  // "Сохранить и отправить" saves quietly, then asks.
  await page.click("#btnSendAll");
  await ui.waitModal(page, "Есть несохранённые правки");
  await ui.answer(page, "Сохранить и отправить");
  await ui.waitModal(page, "Отправить все команды?");
  assert.equal(svc.savedConfig().controllers[0].name, "Квартира (правка)");
  assert.equal(await ui.isDirty(page), false);
  assert.equal(await page.locator("#toasts .toast", { hasText: "Сохранено и применено" }).count(), 0);
  await ui.answer(page, "Отмена");
  await ui.waitClosed(page);
  await sleep(400);
  assert.deepEqual(counts(), [2, 1]);
});

test("send to all stops when the save before it is refused", async () => {
  await page.fill("#optWait", "2500.5");
  await page.click("#btnSendAll");
  await ui.waitModal(page, "Есть несохранённые правки");
  await ui.answer(page, "Сохранить и отправить");
  const d = await ui.waitModal(page, "Не сохранилось");
  assert.match(d.body, /^не разбирается JSON: /);
  await ui.answer(page, "Понятно");
  await ui.waitClosed(page);
  await sleep(300);
  assert.equal(await ui.modalOpen(page), false);
  await expectNothingSent();
  assert.equal(await ui.isDirty(page), true);
});

test("send to one card: its address from the fields, only its controller, empty IP and empty port", async () => {
  const card = ui.card(page, 0);
  await card.locator(".ctrl-send").click();
  let d = await ui.waitModal(page, "Отправить команды?");
  assert.equal(d.body, `Все включённые команды контроллера ${simA.addr} будут отправлены прямо сейчас.`);
  assert.equal(await page.locator("#modalBody b").textContent(), simA.addr);
  assert.deepEqual(d.buttons, ["Отмена", "Отправить"]);
  await ui.answer(page, "Отправить");
  await ui.toast(page, "Команды отправлены — смотрите журнал");
  await expectCounts([2, 0]);
  const sends = browser.seen.requests.filter((u) => u.includes("/api/send"));
  assert.ok(sends.at(-1).endsWith("/api/send?addr=" + encodeURIComponent(simA.addr)));

  // No IP: an error toast and nothing else.
  const ip = ui.card(page, 1).locator(".ctrl-ip");
  await ip.fill("  ");
  await ui.card(page, 1).locator(".ctrl-send").click();
  assert.match(await ui.toast(page, "Сначала укажите IP-адрес контроллера"), /toast--err/);
  assert.equal(await ui.modalOpen(page), false);

  // No port: the default 1824 is addressed; the save-first dialog comes first because the form is dirty.
  await ip.fill("127.0.0.1");
  await ui.card(page, 1).locator(".ctrl-port").fill("");
  await ui.card(page, 1).locator(".ctrl-send").click();
  await ui.waitModal(page, "Есть несохранённые правки");
  await ui.answer(page, "Отмена");
  d = await ui.waitModal(page, "Отправить команды?");
  assert.equal(await page.locator("#modalBody b").textContent(), "127.0.0.1:1824");
  const asked = browser.seen.requests.length;
  await ui.answer(page, "Отправить");
  await ui.toast(page, "Команды отправлены — смотрите журнал");
  const url = await waitFor(
    () => browser.seen.requests.slice(asked).find((u) => u.includes("/api/send")),
    "запрос отправки",
  );
  assert.ok(url.endsWith("/api/send?addr=127.0.0.1%3A1824"), url);
  await sleep(500);
  assert.deepEqual(counts(), [2, 0], "no stored task has that address");
});

test("send to one card goes on after a refused save and sends the stored configuration", async () => {
  await page.fill("#optDelay", "0.5");
  await ui.card(page, 1).locator(".ctrl-send").click();
  await ui.waitModal(page, "Есть несохранённые правки");
  await ui.answer(page, "Сохранить и отправить");
  await ui.waitModal(page, "Не сохранилось");
  await ui.answer(page, "Понятно");
  await ui.waitModal(page, "Отправить команды?");
  await ui.answer(page, "Отправить");
  await expectCounts([0, 1]);
  assert.equal(await ui.isDirty(page), true);
});

test("a send that never reaches the service shows an error toast naming the lost connection", async () => {
  const lost = () => page.locator("#toasts .toast", { hasText: "нет связи с сервисом" });
  await page.route("**/api/send*", (r) => r.abort());
  try {
    await page.click("#btnSendAll");
    await ui.waitModal(page, "Отправить все команды?");
    await ui.answer(page, "Отправить");
    assert.match(await ui.toast(page, "нет связи с сервисом"), /toast--err/);

    await page.evaluate(() => { document.getElementById("toasts").textContent = ""; });
    await ui.card(page, 0).locator(".ctrl-send").click();
    await ui.waitModal(page, "Отправить команды?");
    await ui.answer(page, "Отправить");
    assert.match(await ui.toast(page, "нет связи с сервисом"), /toast--err/);
    assert.equal(await lost().count(), 1);
    assert.equal(await page.locator("#toasts .toast", { hasText: "смотрите журнал" }).count(), 0);
  } finally {
    await page.unroute("**/api/send*");
  }
  await expectNothingSent();
});

test("the page used no browser boxes, loaded nothing from elsewhere and threw nothing", () => {
  assertCleanPage(browser.seen);
});
