// The page in Debian's Chromium, opened from disk and from a loopback server: compute for every
// type and method against the shared token vectors (made by Python's hmac), inspect, verify, the
// language switch and a refusal. Every request the page makes is recorded, and any besides the
// page itself fails the test; so does a key left in storage, cookies, the address or the history.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { after, before, describe, test } from "node:test";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const pagePath = process.env.MIRAVEL_PAGE;
const vectors = JSON.parse(readFileSync(process.env.MIRAVEL_TOKEN_VECTORS, "utf8"));
const problemCases = JSON.parse(readFileSync(new URL("../common/problem_cases.json", import.meta.url), "utf8"));
const methods = ["md5", "sha1", "sha256"];
const types = ["mqtt", "user", "group"];
const inputIds = { productId: "product-id", deviceName: "device-name", userId: "user-id", projectId: "project-id", groupId: "group-id" };
// The vectors whose et is midnight at UTC+8, which the page's date input can express: every type
// with every method among them.
const byDate = vectors.filter((vector) => (vector.et + 8 * 3600) % 86400 === 0);
const dateOf = (et) => new Date((et + 8 * 3600) * 1000).toISOString().slice(0, 10);
const fieldOf = (token, name) => new URLSearchParams(token.replaceAll("+", "%2B")).get(name);

let browser;
let server;
let serverUrl;

before(async () => {
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  // A static server of the page alone, on loopback and a free port.
  const html = readFileSync(pagePath);
  server = createServer((request, response) => {
    if (request.url === "/miraveltoken.html") {
      response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      response.end(html);
    } else {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  serverUrl = `http://127.0.0.1:${server.address().port}/miraveltoken.html`;
});

after(async () => {
  await browser?.close();
  server?.close();
});

// Opens the page in a fresh context and records every request made in it.
async function open(url, { locale = "en-US" } = {}) {
  const context = await browser.newContext({ locale });
  const requests = [];
  context.on("request", (request) => requests.push(request.url()));
  const page = await context.newPage();
  // Script errors, and what the browser reports on the console, such as a Content-Security-Policy
  // violation.
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warning") {
      errors.push(message.text());
    }
  });
  await page.goto(url);
  await page.waitForSelector("html[data-ready=true]", { timeout: 20000 });
  // The blank page a new tab starts from is an entry of its own.
  const history = await page.evaluate(() => history.length);
  return { context, page, requests, errors, history };
}

async function expectNothingKept({ context, page, requests, errors, history }, url, key) {
  assert.deepEqual(requests, [url], "the page asked for something besides itself");
  assert.deepEqual(errors, []);
  assert.equal(page.url(), url);
  const kept = await page.evaluate(() => ({
    local: localStorage.length,
    session: sessionStorage.length,
    cookie: document.cookie,
    history: history.length,
  }));
  assert.deepEqual(kept, { local: 0, session: 0, cookie: "", history });
  const state = JSON.stringify(await context.storageState({ indexedDB: true }));
  assert.ok(!state.includes(key), "the key is in the browser's storage");
}

async function computeVector(page, vector) {
  await page.selectOption("#type", types[vector.type]);
  await page.selectOption("#method", methods[vector.method]);
  for (const [field, id] of Object.entries(inputIds)) {
    if (vector[field] !== null) {
      await page.fill(`#${id}`, vector[field]);
    }
  }
  await page.fill("#key", vector.key);
  await page.check("#expiry-by-date");
  await page.fill("#expires", dateOf(vector.et));
}

const text = (page, selector) => page.$eval(selector, (element) => element.textContent);

for (const [origin, urlOf] of [
  ["opened from disk", () => pathToFileURL(pagePath).href],
  ["served over loopback", () => serverUrl],
]) {
  describe(`the page ${origin}`, () => {
    test("computes every type and method's vector token, and keeps nothing", async () => {
      const url = urlOf();
      const opened = await open(url);
      const { context, page } = opened;
      assert.ok(byDate.length >= 9);
      for (const vector of byDate) {
        await computeVector(page, vector);
        assert.equal(await text(page, "#token"), vector.token, `${types[vector.type]} ${methods[vector.method]}`);
        assert.equal(await text(page, "#res"), fieldOf(vector.token, "res"));
        assert.equal(await text(page, "#string-to-sign"), [vector.et, methods[vector.method], fieldOf(vector.token, "res"), fieldOf(vector.token, "version")].join("\n"));
        assert.equal(await text(page, "#error"), "");
        assert.match(await text(page, "#expiry-utc8"), new RegExp(`^${dateOf(vector.et)} 00:00:00 UTC\\+8$`));
      }
      // A lifetime instead of a date.
      await page.check("#expiry-by-lifetime");
      await page.fill("#lifetime", "90d");
      const et = Number(fieldOf(await text(page, "#token"), "et"));
      assert.ok(Math.abs(et - (Date.now() / 1000 + 90 * 86400)) < 60, `et ${et}`);
      await page.click("button.show[aria-controls=key]");
      assert.equal(await page.getAttribute("#key", "type"), "text");
      await expectNothingKept(opened, url, byDate[0].key);
      await context.close();
    });

    test("refuses bad input beside its field, and shows no token", async () => {
      const url = urlOf();
      const opened = await open(url);
      const { context, page } = opened;
      // Nothing typed yet: no token, and no field called required before the user reaches it.
      assert.equal(await text(page, "#token"), "");
      assert.deepEqual(await page.$$eval(".field-error", (errors) => errors.map((e) => e.textContent).filter(Boolean)), []);
      assert.equal(await text(page, "#error"), "");
      await computeVector(page, byDate[0]);
      await page.fill("#device-name", "a/b");
      assert.equal(await text(page, "#token"), "");
      assert.equal(await text(page, "#device-name-error"), "May not hold “/”.");
      assert.equal(await page.getAttribute("#device-name", "aria-invalid"), "true");
      assert.match(await text(page, "#error"), /^Device name: /);
      await page.fill("#device-name", "xxx-0001");
      await page.fill("#key", "");
      // Before a key is typed, res and the string to sign are shown; a token is not.
      assert.equal(await text(page, "#token"), "");
      assert.equal(await text(page, "#res"), "products/TQ5378xxxx/devices/xxx-0001");
      assert.notEqual(await text(page, "#string-to-sign"), "");
      assert.equal(await text(page, "#key-error"), "Required.");
      await page.fill("#key", byDate[0].key);
      await page.fill("#expires", "");
      assert.equal(await text(page, "#token"), "");
      assert.equal(await text(page, "#et-error"), "Pick a date.");
      // Two things wrong at once are both named, each beside its field.
      await page.fill("#device-name", "");
      assert.deepEqual([await text(page, "#device-name-error"), await text(page, "#et-error")], ["Required.", "Pick a date."]);
      assert.equal(await text(page, "#error"), "Device name: Required. Expiry: Pick a date.");
      await page.fill("#device-name", "xxx-0001");
      await page.check("#expiry-by-lifetime");
      await page.fill("#lifetime", "90");
      assert.equal(await text(page, "#et-error"), "A whole number and s, m, h, d or w, such as 90d.");
      await expectNothingKept(opened, url, byDate[0].key);
      await context.close();
    });

    test("inspects and verifies tokens", async () => {
      const url = urlOf();
      const opened = await open(url);
      const { context, page } = opened;
      const later = vectors.find((vector) => vector.et > Date.now() / 1000 + 86400 && vector.et < 2 ** 32 - 1);
      await page.fill("#inspect-in", later.token);
      const inspected = await text(page, "#inspect-out");
      assert.ok(inspected.includes(fieldOf(later.token, "res")) && inspected.includes(fieldOf(later.token, "sign")), inspected);
      assert.ok(inspected.includes("not expired") && inspected.includes("Exactly as the platform writes tokens."), inspected);
      await page.fill("#inspect-in", `${later.token}&x=1`);
      assert.ok((await text(page, "#inspect-out")).includes("Not as the platform writes tokens:"));

      await page.fill("#verify-token", later.token);
      await page.fill("#verify-key", later.key);
      assert.match(await text(page, "#verify-out"), /^Valid: /);
      await page.fill("#verify-token", later.token.replace("userid%2F42", "userid%2F43"));
      assert.match(await text(page, "#verify-out"), /^Invalid: the signature does not match/);
      await page.fill("#verify-token", vectors[0].token);
      await page.fill("#verify-key", vectors[0].key);
      assert.match(await text(page, "#verify-out"), /^Expired: /);
      await page.fill("#verify-key", "@@");
      assert.match(await text(page, "#verify-out"), /^Access key: Not Base64 text\.$/);
      await expectNothingKept(opened, url, vectors[0].key);
      await context.close();
    });
  });
}

describe("keyboard and screen readers", () => {
  test("every control has a label, and Tab walks the form in reading order", async () => {
    const { context, page } = await open(pathToFileURL(pagePath).href);
    const unlabelled = await page.$$eval("input, select, textarea, output", (elements) =>
      elements.filter((element) => element.labels.length === 0 && !element.getAttribute("aria-labelledby")).map((element) => element.id),
    );
    // The verify verdict and the expiry figures are read out where they stand, after their
    // headings; every control and the texts to copy are labelled.
    assert.deepEqual(unlabelled.sort(), ["expiry-utc", "expiry-utc8", "verify-out"]);
    await page.focus("#language");
    const order = [];
    for (let i = 0; i < 16; ++i) {
      await page.keyboard.press("Tab");
      const focused = await page.evaluate(() => document.activeElement.id || document.activeElement.textContent);
      // The date input's day, month and year are stops of their own.
      if (focused !== order.at(-1)) {
        order.push(focused);
      }
    }
    // The radio buttons are one stop; the copy button is disabled while there is no token.
    assert.deepEqual(order.slice(0, 13), ["type", "product-id", "device-name", "key", "Show", "method", "expiry-by-date", "expires", "lifetime", "inspect-in", "verify-token", "verify-key", "Show"]);
    await context.close();
  });
});

describe("languages", () => {
  test("follow the browser and switch at once, refusals included", async () => {
    const url = pathToFileURL(pagePath).href;
    const chinese = await open(url, { locale: "zh-CN" });
    assert.equal(await chinese.page.getAttribute("html", "lang"), "zh-CN");
    assert.equal(await text(chinese.page, "#compute-heading"), "计算令牌");
    await chinese.context.close();

    const { context, page } = await open(url);
    assert.equal(await text(page, "#compute-heading"), "Compute a token");
    await computeVector(page, byDate[0]);
    await page.fill("#device-name", "");
    assert.equal(await text(page, "#device-name-error"), "Required.");
    await page.selectOption("#language", "zh");
    assert.equal(await page.getAttribute("html", "lang"), "zh-CN");
    assert.equal(await text(page, "#device-name-error"), "必填。");
    assert.equal(await text(page, "label[for=device-name]"), "设备名称");
    await page.selectOption("#language", "en");
    assert.equal(await text(page, "#device-name-error"), "Required.");
    await context.close();
  });

  test("translate every problem by its code, from the shared table of cases", async () => {
    const { context, page } = await open(pathToFileURL(pagePath).href, { locale: "zh-CN" });
    // The translation has every code of the engine's table, in its order: the dialog's
    // resources number its texts by that order.
    const translation = JSON.parse(readFileSync(new URL("../../lang/zh-CN.json", import.meta.url), "utf8"));
    assert.deepEqual(translation.problems.map(([code]) => code), await page.evaluate(() => window.miravelTokenEngine.problemCodes));
    for (const c of problemCases.tokens.filter((c) => c.token.trim() !== "")) {
      await page.fill("#inspect-in", c.token);
      const first = await page.$eval("#inspect-out li", (item) => ({ code: item.dataset.code, text: item.textContent }));
      assert.equal(first.code, c.code);
      assert.match(first.text, /[\u4e00-\u9fff]/, `${c.code}: ${first.text}`);
      assert.doesNotMatch(first.text, /[{}]/, `${c.code}: ${first.text}`);
    }
    await page.fill("#verify-token", problemCases.base_token);
    await page.fill("#verify-key", problemCases.key);
    assert.match(await text(page, "#verify-out"), /^已过期/);
    await page.fill("#verify-token", `${problemCases.base_token}&x=1`);
    assert.match(await text(page, "#verify-out"), /不是令牌的字段/);
    await context.close();
  });
});

describe("a key in every place", () => {
  test("shows in no text of the page, from the shared table", async () => {
    const { context, page } = await open(pathToFileURL(pagePath).href);
    const key = problemCases.packages.key;
    const shows = (shown) => [key, key.replace(/=+$/, ""), key.slice(4, 24)].some((part) => shown.includes(part));
    const pageText = () => page.evaluate(() => document.body.innerText);
    for (const request of problemCases.packages.key_requests) {
      const [type, method] = [request.type ?? "mqtt", request.method ?? "md5"];
      if (!types.includes(type) || !methods.includes(method)) {
        continue;  // the page offers no other in its lists
      }
      await page.selectOption("#type", type);
      await page.selectOption("#method", method);
      // The type's inputs alone are shown, and the table gives each of them.
      for (const [field, id] of Object.entries(inputIds)) {
        const value = request[field.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`)];
        if (value !== undefined) {
          await page.fill(`#${id}`, value);
        }
      }
      await page.fill("#key", request.key);
      if (typeof request.et === "string") {
        await page.check("#expiry-by-lifetime");
        await page.fill("#lifetime", request.et);
      } else {
        await page.check("#expiry-by-date");
        await page.fill("#expires", "2030-01-01");
      }
      const shown = await pageText();
      assert.ok(!shows(shown), `${JSON.stringify(request)}: ${shown}`);
    }
    for (const { token, key: given } of problemCases.packages.key_verifications) {
      await page.fill("#inspect-in", token);
      await page.fill("#verify-token", token);
      await page.fill("#verify-key", given);
      const shown = await pageText();
      assert.ok(!shows(shown), `${token}: ${shown}`);
    }
    await context.close();
  });
});

describe("the npm package in a browser", () => {
  test("loads as a module from a loopback server, its wasm fetched and compiled once for every engine", async () => {
    // The tarball as npm would unpack it, served beside a page that maps the package's name to
    // it, as a bundler resolves it through the package's "browser" condition.
    const folder = mkdtempSync(join(tmpdir(), "miraveltoken-browser-"));
    execFileSync("tar", ["-xzf", process.env.MIRAVEL_PACKAGE_TARBALL, "-C", folder]);
    const manifest = JSON.parse(readFileSync(join(folder, "package", "package.json"), "utf8"));
    const entry = manifest.exports["."].browser;
    const types = { ".mjs": "text/javascript", ".wasm": "application/wasm", ".html": "text/html" };
    const page = `<!doctype html><script type="importmap">{"imports": {"miraveltoken": "/miraveltoken/${entry.slice(2)}"}}</script>
      <script type="module">window.miraveltoken = await import("miraveltoken"); document.documentElement.dataset.ready = "true";</script>`;
    const fetched = [];
    const packageServer = createServer((request, response) => {
      fetched.push(request.url);
      if (request.url === "/") {
        response.writeHead(200, { "content-type": "text/html" }).end(page);
        return;
      }
      const path = normalize(request.url).replace(/^\/miraveltoken\//, "");
      try {
        const body = readFileSync(join(folder, "package", path));
        response.writeHead(200, { "content-type": types[extname(path)] ?? "application/octet-stream" }).end(body);
      } catch {
        response.writeHead(404).end();
      }
    });
    await new Promise((resolve) => packageServer.listen(0, "127.0.0.1", resolve));
    const context = await browser.newContext();
    try {
      const tab = await context.newPage();
      const errors = [];
      tab.on("pageerror", (error) => errors.push(String(error)));
      await tab.goto(`http://127.0.0.1:${packageServer.address().port}/`);
      await tab.waitForSelector("html[data-ready=true]", { timeout: 20000 });
      const made = await tab.evaluate(async (vectors) => {
        const { createTokenEngine, TokenError } = window.miraveltoken;
        const engines = await Promise.all([0, 1, 2].map(() => createTokenEngine()));
        const tokens = vectors.map((vector, i) => {
          const engine = engines[i % engines.length];
          const { productId, deviceName, userId, projectId, groupId, key, et } = vector;
          const request = { productId, deviceName, userId, projectId, groupId, key, et };
          return engine.token({ ...request, type: engine.types[vector.type].name, method: engine.methods[vector.method] }).token;
        });
        let refusal = null;
        try {
          engines[1].token({ productId: {}, deviceName: "d", key: vectors[0].key });
        } catch (error) {
          refusal = error instanceof TokenError ? `${error.field}: ${error.code}` : String(error);
        }
        return { tokens, refusal };
      }, vectors);
      assert.deepEqual(made.tokens, vectors.map((vector) => vector.token));
      assert.equal(made.refusal, "productId: not_a_string");
      assert.equal(fetched.filter((url) => url.endsWith(".wasm")).length, 1, fetched.join(" "));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      packageServer.close();
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
