// The panel's layout at the three widths it is built for, with screenshots of each.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Service, command, controller, frame, freePort, openBrowser, screenshotPath, startSim, testConfig, ui, waitFor } =
  require("./lib");

let browser;
let page;
let svc;
let sim;

before(async () => {
  browser = await openBrowser();
  page = browser.page;
  sim = await startSim();
  const cfg = testConfig(await freePort(), {
    controllers: [
      controller("Квартира", sim.addr, [
        command(frame(0x101), "канал 1, 1000 мс"),
        command(frame(0x102, { goodCrc: false }), "канал 2"),
        command(frame(0x103, { flag: 0, cmd: 0x01, payload: [] }), "опрос входов", false),
      ]),
      controller("Офис", "127.0.0.1:9", [command("7E 02 01", "недописанная")], false),
    ],
  });
  svc = await Service.start(cfg);
  await page.goto(svc.url);
  await ui.filled(page);
  await svc.sendAndWait();
  await waitFor(async () => (await page.locator("#log .log--done").count()) > 0, "журнал");
});

after(async () => {
  await svc?.stop();
  await sim?.stop();
  await browser?.close();
});

const columns = (sel) => page.locator(sel).evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(" ").length);
const box = (sel) => page.locator(sel).first().boundingBox();

for (const width of [1280, 1000, 640]) {
  test(`layout at ${width} px`, async () => {
    await page.setViewportSize({ width, height: 900 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.waitForTimeout(700); // cards finish rising
    await page.screenshot({ path: screenshotPath(`panel-${width}.png`), fullPage: true });

    const broker = await columns(".grid--broker");
    const options = await columns(".grid--options");
    const row = await box("#controllers .cmd");
    const hexBox = await box("#controllers .cmd-hex");
    const commentBox = await box("#controllers .cmd-comment");
    const main = await box("main");
    if (width > 1000) {
      assert.ok(broker > 2 && options > 2, `${broker} / ${options} columns`);
      assert.ok(Math.abs(commentBox.y - hexBox.y) < 2, "comment beside the hex field");
    } else {
      assert.equal(broker, width > 640 ? 2 : 1);
      assert.equal(options, width > 640 ? 2 : 1);
      // The comment takes its own full-width line under the hex field.
      assert.ok(commentBox.y > hexBox.y + hexBox.height - 1);
      assert.ok(commentBox.width > row.width * 0.85);
    }
    assert.ok(main.width <= 1240 + 0.5);

    const bar = await box(".bar__actions");
    const buttons = await page.locator(".bar__actions .btn").evaluateAll((bs) => bs.map((b) => b.getBoundingClientRect().width));
    const name = await box("#controllers .ctrl-name");
    const head = await box("#controllers .ctrl__head");
    if (width <= 640) {
      assert.ok(bar.width > width - 40, "header buttons span the width");
      assert.ok(Math.max(...buttons) - Math.min(...buttons) < 2, "and share it equally");
      assert.ok(name.width > head.width * 0.9, "the name field takes its whole line");
    } else {
      assert.ok(name.width < head.width * 0.6);
    }

    // The disabled controller is dimmed, the dialog is at most 520 px wide.
    assert.equal(await ui.card(page, 1).evaluate((c) => getComputedStyle(c).opacity), "0.55");
    await ui.card(page, 1).locator(".ctrl-del").click();
    await ui.waitModal(page, "Удалить контроллер?");
    const dialog = await box(".modal__box");
    assert.ok(dialog.width <= 520 && dialog.width > Math.min(520, width) - 60);
    await page.screenshot({ path: screenshotPath(`panel-${width}-dialog.png`) });
    await page.keyboard.press("Escape");
    await ui.waitClosed(page);
  });
}
