// Tokens per second in the page, in Debian's Chromium, beside the same HMAC-SHA256 token built
// with the browser's own WebCrypto (crypto.subtle.sign) and btoa: runs interleaved, five each,
// medians compared against the goal of 2. WebCrypto is measured twice: with the key imported
// once (its best case), and imported for each token from the key text, as the page's engine
// takes it.
// Usage: node page_bench.mjs <miraveltoken.html> [--smoke]
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const [pagePath, mode] = process.argv.slice(2);
const seconds = mode === "--smoke" ? 0.05 : 1;
// playwright-core comes with the page's tests.
const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), "../../tests/web/package.json"));
const { chromium } = require("playwright-core");

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
const page = await browser.newPage();
await page.goto(pathToFileURL(pagePath).href);
await page.waitForSelector("html[data-ready=true]");

const figures = await page.evaluate(async (seconds) => {
  const engine = window.miravelTokenEngine;
  const keyText = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=";
  const et = 1893427200;
  const deviceName = (i) => `device-${i % 1000}`;
  const encoder = new TextEncoder();
  const keyBytes = () => Uint8Array.from(atob(keyText), (c) => c.charCodeAt(0));
  const importKey = () => crypto.subtle.importKey("raw", keyBytes(), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  const importedOnce = await importKey();

  const ours = async (i) => engine.token({ productId: "TQ5378xxxx", deviceName: deviceName(i), key: keyText, method: "sha256", et }).token;
  const webCrypto = (everyTime) => async (i) => {
    const res = `products/TQ5378xxxx/devices/${deviceName(i)}`;
    const key = everyTime ? await importKey() : importedOnce;
    const mac = new Uint8Array(await crypto.subtle.sign("HMAC", key, encoder.encode(`${et}\nsha256\n${res}\n2018-10-31`)));
    const sign = btoa(String.fromCharCode(...mac));
    return `version=2018-10-31&res=${encodeURIComponent(res)}&et=${et}&method=sha256&sign=${encodeURIComponent(sign)}`;
  };
  const peers = { once: webCrypto(false), every: webCrypto(true) };
  for (let i = 0; i < 3; ++i) {
    if ((await ours(i)) !== (await peers.once(i)) || (await ours(i)) !== (await peers.every(i))) {
      throw new Error(`the tokens differ: ${await ours(i)} ${await peers.once(i)}`);
    }
  }
  // Each token awaited before the next, as a page computing one token at a time would.
  async function rate(make) {
    let count = 0;
    const end = performance.now() + seconds * 1000;
    while (performance.now() < end) {
      for (let i = 0; i < 50; ++i) {
        await make(count++);
      }
    }
    return count / seconds;
  }
  const runs = { ours: [], once: [], every: [] };
  for (let round = 0; round < 5; ++round) {
    runs.ours.push(await rate(ours));
    runs.once.push(await rate(peers.once));
    runs.every.push(await rate(peers.every));
  }
  const median = (values) => values.sort((a, b) => a - b)[2];
  return { ours: median(runs.ours), once: median(runs.once), every: median(runs.every), agent: navigator.userAgent };
}, seconds);
await browser.close();

const thousands = (value) => `${(value / 1000).toFixed(1)} k tokens/s`;
const chromiumVersion = /Chrome\/([\d.]+)/.exec(figures.agent)?.[1] ?? "?";
console.log(`Chromium ${chromiumVersion}`);
console.log("| what | MiravelToken | peer | ratio | goal | met |");
console.log("|---|---|---|---|---|---|");
for (const [name, peer] of [["WebCrypto, key imported once", figures.once], ["WebCrypto, key imported each token", figures.every]]) {
  const ratio = figures.ours / peer;
  console.log(`| page token/sha256 | ${thousands(figures.ours)} | ${name} ${thousands(peer)} | ${ratio.toFixed(2)} | ≥ 2 | ${ratio >= 2 ? "yes" : "no"} |`);
}
