// Draws docs/web.png: the page with a sample token, in Debian's Chromium. The PNG is then reduced
// to 32 colours, as the README's other pictures are small.
// Usage: node web/tools/screenshot.mjs build/wasm/web/miraveltoken.html docs/web.png
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const [pagePath, output] = process.argv.slice(2);
// playwright-core comes with the page's tests.
const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), "../../tests/web/package.json"));
const { chromium } = require("playwright-core");

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
const page = await browser.newPage({ viewport: { width: 960, height: 940 }, locale: "en-US" });
await page.goto(pathToFileURL(pagePath).href);
await page.waitForSelector("html[data-ready=true]");
await page.fill("#product-id", "TQ5378xxxx");
await page.fill("#device-name", "xxx-0001");
await page.fill("#key", "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=");
await page.selectOption("#method", "sha256");
await page.fill("#expires", "2030-01-01");
await page.evaluate(() => document.activeElement.blur());
const full = `${output}.full.png`;
await page.screenshot({ path: full });
await browser.close();
execFileSync("convert", [full, "-dither", "None", "-colors", "32", "-strip", `PNG8:${output}`]);
rmSync(full);
