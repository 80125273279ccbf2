// Log-in sessions in a real browser, with the agent's --login-page: a
// protected page leads to the login page, a wrong password says so and
// keeps the name, the right one leads back; the users table adds, disables
// and resets a user, a refused add keeps what was typed; the password page
// changes one's own password; the audit page lists it all; log out ends
// the session and the back button shows no protected page; a locked-out
// address is told so. Screenshots of the login, users table, password and
// audit pages go to OUTDIR.
//
// usage: node test_browser_sessions.mjs WEBAGENT UMADMIN WEB_DIR OUTDIR
// Exit 77 (skipped) only when no chromium is installed.
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { startAgent, submit } from "./setup.mjs";

const [agentBin, umadminBin, webDir, outDir] = process.argv.slice(2);

const { chromium, chromiumPath, work, adminPassword, port, chromiumArgs, step, stop, finish } =
  await startAgent({ agentBin, umadminBin, webDir, outDir, workPrefix: "browser-sessions-",
                     extraArgs: ["--login-page", "--lockout-failures", "3"] });
const base = `http://127.0.0.1:${port}`;

async function browser() {
  const profile = mkdtempSync(join(work, "profile-"));
  return chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath, headless: true, args: chromiumArgs(),
    viewport: { width: 1000, height: 900 },
  });
}

async function shot(page, name) {
  await page.screenshot({ path: join(outDir, name + ".png"), fullPage: true });
}

async function logIn(page, user, password) {
  await page.getByLabel("User ID").fill(user);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Log in" }).click();
  await page.waitForLoadState("load");
}

const NEW_ADMIN_PW = "admin-changed-pw-1";

try {
  const ctx = await browser();
  const page = ctx.pages()[0] || await ctx.newPage();
  const dialogs = [];
  let acceptDialogs = true;
  page.on("dialog", (d) => { dialogs.push(d.message()); return acceptDialogs ? d.accept() : d.dismiss(); });

  await step("a protected page leads to the login page", async () => {
    await page.goto(base + "/um/users.asp");
    assert.equal(page.url(), base + "/login.asp?next=/um/users.asp");
    assert.equal((await page.locator("h1").textContent()).trim(), "Log in");
    await shot(page, "login");
  });

  await step("a wrong password says so and keeps the name", async () => {
    await logIn(page, "admin", "not-the-password");
    assert.match(page.url(), /\/login\.asp\?error=wrong/);
    assert.equal((await page.getByRole("alert").textContent()).trim(), "Wrong user name or password.");
    assert.equal(await page.getByLabel("User ID").inputValue(), "admin");
    await shot(page, "login-wrong");
  });

  await step("the right password leads back to the page asked for", async () => {
    await logIn(page, "admin", adminPassword);
    assert.equal(page.url(), base + "/um/users.asp");
    const cookies = await ctx.cookies();
    const session = cookies.find((c) => c.name === "EKSESSION");
    assert.ok(session && session.httpOnly && session.sameSite === "Strict", JSON.stringify(cookies));
    assert.ok((await page.locator('table[data-um-table="users"] tr[data-user="admin"]').count()) === 1);
  });

  await step("add a user with a short password after the warning", async () => {
    await page.getByLabel("User ID").fill("olga");
    await page.locator('form[action="/goform/AddUser"] [name=password]').fill("olga-pw");
    await page.getByLabel("Password again").fill("olga-pw");
    await page.locator('form[action="/goform/AddUser"] select').selectOption("admin");
    assert.equal(await submit(page, "/goform/AddUser"), 'User, "olga" was successfully added.');
    assert.match(dialogs.pop() || "", /shorter than 8 characters/);
    await page.locator('tr[data-user="olga"]').waitFor();
  });

  await step("a refused add keeps what was typed and looks like an error", async () => {
    await page.getByLabel("User ID").fill("olga");
    await page.locator('form[action="/goform/AddUser"] [name=password]').fill("olga-pw-again");
    await page.getByLabel("Password again").fill("olga-pw-again");
    assert.match(await submit(page, "/goform/AddUser"), /User already exists/);
    assert.equal(await page.getByLabel("User ID").inputValue(), "olga");
    const status = page.locator("#add-user-status");
    assert.ok((await status.getAttribute("class")).includes("error"));
  });

  await step("disable and reset a user from the table", async () => {
    const row = () => page.locator('tr[data-user="olga"]');
    await row().getByRole("button", { name: "Disable" }).click();
    await page.locator('tr[data-user="olga"] td:nth-child(3)', { hasText: "no" }).waitFor();
    await row().getByLabel("New password").fill("olga-reset-pw-1");
    await row().getByLabel("Again").fill("olga-reset-pw-1");
    await row().getByRole("button", { name: "Reset password" }).click();
    await row().locator('form[action="/goform/ResetPassword"] [role=status]:not([hidden])').waitFor();
    assert.match(await row().locator('form[action="/goform/ResetPassword"] .output').textContent(),
      /Password of "olga" was reset/);
    await row().getByRole("button", { name: "Enable" }).waitFor();
    await shot(page, "users-table");
  });

  await step("disabling oneself is asked about first, and No changes nothing", async () => {
    const before = dialogs.length;
    acceptDialogs = false;
    await page.locator('tr[data-user="admin"]').getByRole("button", { name: "Disable" }).click();
    await page.waitForTimeout(300);
    acceptDialogs = true;
    assert.ok(dialogs.length > before);
    assert.match(dialogs[dialogs.length - 1], /disable your own user/);
    assert.equal((await page.locator('tr[data-user="admin"] td:nth-child(3)').textContent()).trim(), "yes");
  });

  await step("change one's own password", async () => {
    await page.goto(base + "/um/password.asp");
    if (page.url().includes("/login.asp")) {
      throw new Error("the admin session ended: " + page.url());
    }
    await page.getByLabel("Current password").fill(adminPassword);
    await page.getByLabel("New password", { exact: true }).fill(NEW_ADMIN_PW);
    await page.getByLabel("New password again").fill(NEW_ADMIN_PW);
    assert.match(await submit(page, "/goform/ChangePassword"), /Password of "admin" was changed and saved/);
    await shot(page, "password");
    // The session that changed it stays.
    const r = await page.goto(base + "/um/users.asp");
    assert.equal(page.url(), base + "/um/users.asp");
    assert.equal(r.status(), 200);
  });

  await step("the audit page lists the log-in and the changes", async () => {
    await page.goto(base + "/um/audit.asp");
    const text = await page.locator('table[data-um-table="audit"]').textContent();
    for (const event of ["login", "login failed", "user added", "user disabled", "password reset", "password changed"]) {
      assert.ok(text.includes(event), event);
    }
    assert.ok(!text.includes(NEW_ADMIN_PW) && !text.includes("olga-reset-pw-1"));
    await shot(page, "audit");
  });

  await step("log out, and the back button shows no protected page", async () => {
    await page.goto(base + "/um/users.asp");
    await page.getByRole("button", { name: "Log out" }).click();
    await page.waitForURL(/\/login\.asp\?error=out/);
    assert.equal((await page.getByRole("status").first().textContent()).trim(), "You have logged out.");
    await page.goBack();
    await page.waitForLoadState("load");
    assert.ok(page.url().includes("/login.asp"), page.url());
    assert.equal(await page.locator('table[data-um-table="users"]').count(), 0);
  });
  await ctx.close();

  await step("a locked-out address is told so", async () => {
    const other = await browser();
    const p = other.pages()[0] || await other.newPage();
    await p.goto(base + "/login.asp");
    for (let i = 0; i < 3; i++) await logIn(p, "olga", "guess-" + i);
    await logIn(p, "olga", "olga-reset-pw-1");
    assert.match((await p.getByRole("alert").textContent()).trim(),
      /^Too many failed attempts from your address; try again in \d+ seconds\.$/);
    await shot(p, "login-locked");
    await other.close();
  });
} finally {
  await stop();
}
finish("browser sessions");
