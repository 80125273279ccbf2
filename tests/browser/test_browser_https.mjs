// The management pages in a real browser over HTTPS: Playwright drives the
// system's Chromium against a webagent with a TLS listener and its own
// certificate, provisioned with `umadmin init`. Chromium trusts exactly that
// certificate's key (by its SPKI hash), no other certificate error. It logs
// in with Digest, opens the user-management pages, adds a group and deletes
// it again, all over https URLs.
//
// usage: node test_browser_https.mjs WEBAGENT UMADMIN WEB_DIR OUTDIR
// Exit 77 (skipped) only when no chromium is installed.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { createHash, X509Certificate } from "node:crypto";
import https from "node:https";
import assert from "node:assert/strict";
import { startAgent, submit } from "./setup.mjs";

const [agentBin, umadminBin, webDir, outDir] = process.argv.slice(2);

const { chromium, chromiumPath, work, data, adminPassword, port: tlsPort, chromiumArgs, step, stop,
  finish } = await startAgent({ agentBin, umadminBin, webDir, outDir, workPrefix: "browser-https-",
  tls: true });
const base = `https://localhost:${tlsPort}`;

// The pin: SHA-256 of the agent's own certificate's public key (SPKI, DER),
// base64, as Chromium takes it.
const cert = new X509Certificate(readFileSync(join(data, "webagent-tls.crt")));
const pin = createHash("sha256").update(cert.publicKey.export({ type: "spki", format: "der" }))
  .digest("base64");

const args = chromiumArgs("--ignore-certificate-errors-spki-list=" + pin);

async function groupNames(page) {
  return (await page.locator('form[action="/goform/DeleteGroup"] select option').allTextContents())
    .map((t) => t.trim());
}

try {
  const context = await chromium.launchPersistentContext(join(work, "profile"), {
    executablePath: chromiumPath, headless: true, args,
    httpCredentials: { username: "admin", password: adminPassword },
    viewport: { width: 1000, height: 900 },
  });
  const page = context.pages()[0] || await context.newPage();
  const outside = [];
  page.on("request", (r) => { if (!r.url().startsWith(base) && !r.url().startsWith("data:")) outside.push(r.url()); });

  await step("log in with Digest over HTTPS, the certificate trusted by its key", async () => {
    const r = await page.goto(base + "/home.asp");
    assert.equal(r.status(), 200);
    assert.equal((await page.locator("h1").textContent()).trim(), "Welcome, admin");
    assert.equal(await page.evaluate(() => window.isSecureContext && location.protocol), "https:");
    const tls = await r.securityDetails();
    assert.ok(tls && /^TLS 1\.[23]$/.test(tls.protocol), JSON.stringify(tls));
    // The page asks for Digest only (Chromium answers the challenge in its
    // network stack, out of the page's sight), and names the TLS listener.
    const challenge = await new Promise((resolve, reject) => {
      https.get(base + "/home.asp", { ca: cert.toString() }, (res) => {
        res.resume();
        resolve([res.statusCode, res.headers["www-authenticate"] || ""]);
      }).on("error", reject);
    });
    assert.equal(challenge[0], 401);
    assert.match(challenge[1], /^Digest realm="Velmora"/);
    assert.match(challenge[1], new RegExp(`domain="[^"]*:${tlsPort}"`));
    await page.screenshot({ path: join(outDir, "https-home.png"), fullPage: true });
  });

  await step("open the user-management pages", async () => {
    await page.getByRole("link", { name: "User management" }).first().click();
    await page.waitForURL(base + "/um/home.asp");
    for (const name of ["users", "groups", "limits", "save"]) {
      const r = await page.goto(`${base}/um/${name}.asp`);
      assert.equal(r.status(), 200, name);
    }
  });

  await step("add a group and delete it again", async () => {
    await page.goto(base + "/um/groups.asp");
    await page.getByLabel("Group name").fill("tlsops");
    await page.getByLabel("Access method").selectOption("3");
    await page.getByLabel("Privileges").selectOption(["1"]);
    assert.equal(await submit(page, "/goform/AddGroup"), 'Group, "tlsops" was successfully added.');
    assert.ok((await groupNames(page)).includes("tlsops"));
    await page.locator('form[action="/goform/DeleteGroup"] select').selectOption("tlsops");
    await page.getByLabel("Yes, delete this group").check();
    assert.equal(await submit(page, "/goform/DeleteGroup"), 'Group, "tlsops" was successfully deleted.');
    assert.ok(!(await groupNames(page)).includes("tlsops"));
    await page.screenshot({ path: join(outDir, "https-groups.png"), fullPage: true });
  });

  await step("no resource came from outside", async () => {
    assert.deepEqual(outside, []);
  });
  await context.close();
} finally {
  await stop();
}
finish("browser https");
