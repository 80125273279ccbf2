// The sensors page in a real browser, on the real ekipmsvc over a simulated
// system with a critical, a warning and an unknown sensor: at a phone's
// width (390 pixels) nothing is cut or scrolls sideways and the health of
// every sensor stays in view; a reader who tabbed into the table keeps focus
// and scroll position across the page's refresh in place. Screenshots at
// full and at phone width go to OUTDIR.
//
// usage: node test_browser_sensors.mjs WEBAGENT UMADMIN EKIPMSVC WEB_DIR OUTDIR
// Exit 77 (skipped) only when no chromium is installed.
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { startAgent } from "./setup.mjs";

const [agentBin, umadminBin, serviceBin, webDir, outDir] = process.argv.slice(2);

// A reading of the simulated library: analogue (type 1) with its threshold
// status, or discrete (type 2) with its states; 26 bytes as hex.
function analog(sensorType, value, units, status) {
  const b = Buffer.alloc(26);
  b.writeUInt32LE(1, 0); b.writeUInt32LE(sensorType, 4); b[8] = 0x2d; b[9] = status;
  b.writeUInt32LE(units, 10); b.writeDoubleLE(value, 18);
  return b.toString("hex");
}
// A new-layout full record with a sensor type, event/reading type, the
// readable-threshold mask and a name.
function record(number, entity, instance, sensorType, ert, name) {
  const b = Buffer.alloc(64);
  b.writeUInt16LE(number, 0); b[2] = 0x01; b[3] = 0x01; b[4] = 59;
  b[5] = 0x20; b[7] = number; b[8] = entity; b[9] = instance; b[12] = sensorType; b[13] = ert;
  b.writeUInt16LE(0x3f3f, 18);
  b[47] = 0xc0 | name.length; b.write(name, 48, "latin1");
  return b.toString("hex");
}
const config = [
  "package", "controller address=0x20 deviceid=0a002001035200000000000000",
  `sensor reading=${analog(1, 91, 1, 0x18)} sdr=${record(1, 0x03, 1, 1, 1, "CPU1 Temp")}`,
  `sensor reading=${analog(4, 600, 18, 0x01)} sdr=${record(2, 0x1d, 3, 4, 1, "Fan 3 Speed")}`,
  `sensor reading=${analog(2, 12.06, 4, 0)} sdr=${record(3, 0x07, 1, 2, 1, "12V")}`,
  `sensor reading-error=0x1234 sdr=${record(4, 0x0a, 1, 8, 0x6f, "PSU1 Status")}`,
  `sensor reading=${analog(1, 24.5, 1, 0)} sdr=${record(5, 0x37, 1, 1, 1, "Inlet Temp")}`,
  "",
].join("\n");

const { chromium, chromiumPath, work, adminPassword, port, chromiumArgs, step, stop, finish } =
  await startAgent({ agentBin, umadminBin, webDir, outDir, workPrefix: "browser-sensors-",
                     sensorService: serviceBin, sensorConfig: config });
const base = `http://127.0.0.1:${port}`;

async function browser(viewport) {
  return chromium.launchPersistentContext(mkdtempSync(join(work, "profile-")), {
    executablePath: chromiumPath, headless: true, args: chromiumArgs(),
    httpCredentials: { username: "admin", password: adminPassword }, viewport,
  });
}

try {
  await step("the sensors page at full width says critical, with every sensor's health", async () => {
    const ctx = await browser({ width: 1100, height: 900 });
    const page = ctx.pages()[0] || await ctx.newPage();
    assert.equal((await page.goto(base + "/sensors.asp")).status(), 200);
    const summary = (await page.locator(".health-summary").textContent()).replace(/\s+/g, " ").trim();
    assert.equal(summary, "Health: critical — 1 critical, 1 warning, 1 unknown, 2 ok");
    const health = await page.locator("table.sensors tbody tr td:last-child .health").allTextContents();
    assert.deepEqual(health, ["critical", "warning", "ok", "unknown", "ok"]);
    assert.equal(await page.locator("table.sensors tbody tr").first().locator("td").nth(1).textContent(),
                 "Processor 1");
    await page.screenshot({ path: join(outDir, "sensors-full.png"), fullPage: true });
    await page.goto(base + "/home.asp");
    assert.match(await page.locator(".health-summary").textContent(), /critical/);
    await page.screenshot({ path: join(outDir, "home-full.png"), fullPage: true });
    await ctx.close();
  });

  await step("at 390 pixels nothing is cut or scrolls sideways, and health stays in view", async () => {
    const ctx = await browser({ width: 390, height: 844 });
    const page = ctx.pages()[0] || await ctx.newPage();
    for (const path of ["/sensors.asp", "/home.asp", "/um/users.asp"]) {
      await page.goto(base + path);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(wide <= 390, `${path} is ${wide} pixels wide`);
    }
    await page.goto(base + "/sensors.asp");
    // No cell is wider than its box (nothing clipped), and no word of a
    // cell is broken across lines: each word alone fits the cell's width.
    const problems = await page.evaluate(() => {
      const out = [];
      const measure = document.createElement("span");
      measure.style.cssText = "position:absolute;visibility:hidden;white-space:nowrap";
      document.body.append(measure);
      for (const td of document.querySelectorAll("table.sensors td")) {
        if (td.scrollWidth > td.clientWidth) out.push("overflows: " + td.textContent);
        const style = getComputedStyle(td);
        measure.style.font = style.font;
        for (const word of td.textContent.split(/\s+/).filter(Boolean)) {
          measure.textContent = word;
          const room = td.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          if (measure.getBoundingClientRect().width > room) out.push("word cut: " + word);
        }
      }
      return out;
    });
    assert.deepEqual(problems, []);
    for (const badge of await page.locator("table.sensors .health").all()) {
      const box = await badge.boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= 390, "a health word outside the screen");
    }
    await page.screenshot({ path: join(outDir, "sensors-phone.png"), fullPage: true });
    await ctx.close();
  });

  await step("focus and scroll position stay across a refresh in place", async () => {
    const ctx = await browser({ width: 1100, height: 400 });
    const page = ctx.pages()[0] || await ctx.newPage();
    await page.goto(base + "/sensors.asp");
    let tabs = 0;
    while (tabs++ < 40 && await page.evaluate(() => document.activeElement.id) !== "sensor-table")
      await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "sensor-table");
    const before = await page.evaluate(() => [window.scrollY, document.documentElement.dataset.refreshed || ""]);
    assert.ok(before[0] > 0, "the table is below the first screen, so tabbing scrolled to it");
    await page.waitForFunction((old) => (document.documentElement.dataset.refreshed || "") !== old,
                               before[1], { timeout: 15000 });
    const after = await page.evaluate(() => [document.activeElement.id, window.scrollY,
      document.querySelectorAll("#sensor-table tbody tr").length]);
    assert.deepEqual(after, ["sensor-table", before[0], 5]);
    await ctx.close();
  });
} finally {
  await stop();
}
finish("browser sensors");
