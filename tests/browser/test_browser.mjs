// The management pages in a real browser: Playwright drives the system's
// Chromium against a real webagent provisioned with `umadmin init`. It logs
// in with Digest, adds a group, a user and an access limit through the
// pages, saves and reloads, logs in as the new user and is refused where the
// new limit says so; a wrong password gets 401 with a fresh challenge.
// Screenshots of each page go to OUTDIR.
//
// usage: node test_browser.mjs WEBAGENT UMADMIN WEB_DIR OUTDIR
// Exit 77 (skipped) only when no chromium is installed.
import { mkdtempSync, readFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { startAgent, submit } from "./setup.mjs";

const [agentBin, umadminBin, webDir, outDir] = process.argv.slice(2);

const { chromium, chromiumPath, work, data, adminPassword, port, chromiumArgs, step, stop, finish } =
  await startAgent({ agentBin, umadminBin, webDir, outDir, workPrefix: "browser-" });
const base = `http://127.0.0.1:${port}`;

const args = chromiumArgs();

const profiles = [];
async function browserAs(username, password, options = {}) {
  const profile = mkdtempSync(join(work, "profile-"));
  profiles.push(profile);
  return chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath, headless: true, args,
    httpCredentials: { username, password },
    viewport: { width: 1000, height: 900 },
    ...options,
  });
}

async function shot(page, name) {
  await page.screenshot({ path: join(outDir, name + ".png"), fullPage: true });
}

try {
  const admin = await browserAs("admin", adminPassword);
  const page = admin.pages()[0] || await admin.newPage();
  const outside = [];
  page.on("request", (r) => { if (!r.url().startsWith(base) && !r.url().startsWith("data:")) outside.push(r.url()); });

  await step("log in with Digest and be greeted by name", async () => {
    const r = await page.goto(base + "/home.asp");
    assert.equal(r.status(), 200);
    assert.equal((await page.locator("h1").textContent()).trim(), "Welcome, admin");
    await shot(page, "home");
    await page.getByRole("link", { name: "User management" }).first().click();
    await page.waitForURL(base + "/um/home.asp");
    await shot(page, "um-index");
  });

  await step("add a group", async () => {
    await page.goto(base + "/um/groups.asp");
    await page.getByLabel("Group name").fill("ops");
    await page.getByLabel("Access method").selectOption("3");
    await page.getByLabel("Privileges").selectOption(["1", "4"]);
    assert.equal(await submit(page, "/goform/AddGroup"), 'Group, "ops" was successfully added.');
    // The lists of the page are refreshed in place.
    const groups = (await page.locator('form[action="/goform/DeleteGroup"] select option').allTextContents()).map((t) => t.trim());
    assert.ok(groups.includes("ops"), groups.join(","));
    await shot(page, "groups");
  });

  await step("add a user", async () => {
    await page.goto(base + "/um/users.asp");
    await page.getByLabel("User ID").fill("olga");
    await page.getByLabel("Password", { exact: true }).fill("olga-pw-1");
    await page.getByLabel("Password again").fill("olga-pw-1");
    await page.locator('form[action="/goform/AddUser"] select').selectOption("ops");
    assert.equal(await submit(page, "/goform/AddUser"), 'User, "olga" was successfully added.');
    await page.locator('form[action="/goform/DisplayUser"] select').selectOption("olga");
    const shown = await submit(page, "/goform/DisplayUser");
    assert.match(shown, /User ID: olga\s+User Group: ops\s+Enabled: 1/);
    await shot(page, "users");
  });

  await step("add an access limit", async () => {
    await page.goto(base + "/um/limits.asp");
    await page.getByLabel("URL", { exact: true }).fill("/demo.asp");
    await page.locator('form[action="/goform/AddAccessLimit"] select[name=group]').selectOption("admin");
    await page.locator('form[action="/goform/AddAccessLimit"] select[name=method]').selectOption("3");
    assert.equal(await submit(page, "/goform/AddAccessLimit"),
      "Access limit for [/demo.asp], was successfully added.");
    const limits = (await page.locator('form[action="/goform/DeleteAccessLimit"] select option').allTextContents()).map((t) => t.trim());
    assert.ok(limits.includes("/demo.asp"), limits.join(","));
    await shot(page, "limits");
  });

  await step("save and reload", async () => {
    await page.goto(base + "/um/save.asp");
    assert.equal(await submit(page, "/goform/SaveUserManagement"), "User configuration was saved successfully.");
    await page.getByLabel("Yes, discard unsaved changes").check();
    assert.equal(await submit(page, "/goform/LoadUserManagement"), "User configuration was re-loaded successfully.");
    await shot(page, "save");
    const saved = readFileSync(join(data, "umconfig.txt"), "latin1");
    assert.ok(saved.includes("name=olga") && saved.includes("name=/demo.asp"), saved);
  });

  await step("with script off the forms post as plain forms", async () => {
    const plain = await browserAs("admin", adminPassword, { javaScriptEnabled: false });
    const p = plain.pages()[0] || await plain.newPage();
    await p.goto(base + "/um/groups.asp");
    await p.getByLabel("Group name").fill("plain");
    await Promise.all([p.waitForURL(base + "/goform/AddGroup"), p.getByRole("button", { name: "Add group" }).click()]);
    assert.equal((await p.locator("h2").textContent()).trim(), 'Group, "plain" was successfully added.');
    await plain.close();
  });

  await step("no resource came from outside", async () => {
    assert.deepEqual(outside, []);
  });
  await admin.close();

  await step("the new user logs in and is refused where the new limit says so", async () => {
    const olga = await browserAs("olga", "olga-pw-1");
    const p = olga.pages()[0] || await olga.newPage();
    const r = await p.goto(base + "/demo.asp");
    assert.equal(r.status(), 403);
    assert.match(await p.content(), /Prohibited User/);
    await shot(p, "refused");
    const ok = await p.goto(base + "/style.css");
    assert.equal(ok.status(), 200);
    await olga.close();
  });

  await step("a wrong password is answered 401 with a fresh challenge", async () => {
    const wrong = await browserAs("olga", "not-her-password");
    const p = wrong.pages()[0] || await wrong.newPage();
    const r = await p.goto(base + "/demo.asp");
    assert.equal(r.status(), 401);
    const challenge = (await r.allHeaders())["www-authenticate"] || "";
    assert.match(challenge, /^Digest realm="Velmora".*nonce="[0-9a-f]{32}".*stale="FALSE"/);
    assert.match(await p.content(), /Unknown User or Wrong Password/);
    await wrong.close();
  });
} finally {
  await stop();
}
finish("browser");
