// Shared by the browser tests: Debian's chromium and playwright-core (exit 77,
// skipped, only when no chromium is installed), a webagent provisioned with
// `umadmin init` in a scratch folder, the switches Chromium runs with, and
// the steps of a test with their summary.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, existsSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, delimiter } from "node:path";
import { randomBytes } from "node:crypto";
import net from "node:net";

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Submits one form of the page in place and returns the message it shows.
export async function submit(page, formAction) {
  const form = page.locator(`form[action="${formAction}"]`);
  const status = form.locator("[role=status]");
  // An earlier answer still shown must not be taken for this one.
  if (await status.count() > 0)
    await status.evaluate((el) => { el.textContent = ""; });
  await form.locator("button").click();
  await status.waitFor({ state: "visible" });
  await page.waitForFunction((el) => el.textContent.length > 0, await status.elementHandle());
  const text = (await status.textContent()).trim();
  await page.waitForLoadState("networkidle");
  return text;
}

// Starts a webagent for the test (with a TLS listener when tls is set) and
// returns what the test drives it with; port is the one of the listener
// the test uses (the TLS one when tls is set).
// extraArgs go to the agent after the others (a later option wins).
// With sensorService (the ekipmsvc program, and sensorConfig its simulated
// system's lines, or none for the built-in one) the agent shows that
// service's sensors.
export async function startAgent({ agentBin, umadminBin, webDir, outDir, workPrefix, tls = false,
                                   sensorService = null, sensorConfig = null, extraArgs = [] }) {
  const chromiumPath = (process.env.PATH || "").split(delimiter).filter(Boolean)
    .flatMap((dir) => ["chromium", "chromium-browser"].map((n) => join(dir, n))).find(existsSync);
  if (!chromiumPath) {
    console.log("SKIPPED: no chromium on PATH (scripts/lib.sh installs Debian's chromium)");
    process.exit(77);
  }
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch (e) {
    console.error("playwright-core is not installed in tests/browser (scripts/lib.sh runs npm ci there)");
    process.exit(1);
  }

  const work = mkdtempSync(join(tmpdir(), workPrefix));
  const data = join(work, "data");
  mkdirSync(data);
  mkdirSync(outDir, { recursive: true });
  const adminPassword = randomBytes(12).toString("base64url");
  execFileSync(umadminBin, ["--data-dir", data, "init", "admin"], { input: adminPassword + "\n" });

  const ports = ["--port", String(await freePort())];
  if (tls) ports.push("--tls-port", String(await freePort()));
  let service = null;
  if (sensorService) {
    const pipe = join(work, "pipe.in");
    const env = { ...process.env };
    delete env.EK_PLATFORM_SUPPORTED;
    if (sensorConfig) {
      env.EKIPM_SIM_CONFIG = join(work, "sim.conf");
      writeFileSync(env.EKIPM_SIM_CONFIG, sensorConfig);
    }
    service = spawn(sensorService, ["--foreground", "--pipe", pipe], { stdio: ["ignore", "ignore", "pipe"], env });
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("ekipmsvc did not start")), 30000);
      service.stderr.on("data", (chunk) => {
        if (String(chunk).includes("serving requests")) { clearTimeout(timer); resolve(); }
      });
      service.on("exit", () => reject(new Error("ekipmsvc ended")));
    });
    ports.push("--sensor-pipe", pipe);
  }
  const agent = spawn(agentBin, ["--foreground", ...ports, "--web-root", webDir, "--data-dir", data,
    "--registry", join(data, "registry.ini"), "--lockout-failures", "1000", ...extraArgs],
    { stdio: ["ignore", "ignore", "pipe"] });
  let agentLog = "";
  const listening = new RegExp(`Listening for ${tls ? "HTTPS" : "HTTP"} requests at address \\S*:(\\d+)`);
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("webagent did not start:\n" + agentLog)), 30000);
    agent.stderr.on("data", (chunk) => {
      agentLog += chunk;
      const m = agentLog.match(listening);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    agent.on("exit", () => reject(new Error("webagent ended:\n" + agentLog)));
  });

  // Chromium's switches, the given ones after the common ones.
  function chromiumArgs(...extra) {
    const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync", ...extra];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    return args;
  }

  // A failed step is recorded and the next one runs.
  let failed = false;
  const steps = [];
  async function step(name, fn) {
    try {
      await fn();
      steps.push(["ok", name]);
    } catch (e) {
      failed = true;
      steps.push(["FAILED", name + ": " + (e.stack || e)]);
    }
  }

  // Stops the agent and removes the scratch folder.
  async function stop() {
    for (const p of [agent, service].filter(Boolean)) {
      p.kill("SIGTERM");
      await new Promise((resolve) => p.exitCode !== null ? resolve() : p.on("exit", resolve));
    }
    rmSync(work, { recursive: true, force: true });
  }

  // Prints the steps and exits, failed when a step failed or the agent
  // reported a sanitizer finding.
  function finish(label) {
    for (const [result, name] of steps) console.log(`${result}: ${name}`);
    const passed = steps.filter(([r]) => r === "ok").length;
    console.log(`${label}: ${passed} passed, ${steps.length - passed} failed`);
    if (/AddressSanitizer|LeakSanitizer|runtime error:/.test(agentLog)) {
      console.log(agentLog);
      failed = true;
    }
    process.exit(failed ? 1 : 0);
  }

  return { chromium, chromiumPath, work, data, adminPassword, port, chromiumArgs, step, stop, finish };
}
