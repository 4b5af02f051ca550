// Tokens per second from the npm package in Node.js, beside the same HMAC-SHA256 token built with
// Node's crypto.createHmac and Buffer's Base64: runs interleaved, three each, medians compared.
// Usage: node package_bench.mjs <miraveltoken package folder> [--smoke]
import { createHmac } from "node:crypto";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [packageDir, mode] = process.argv.slice(2);
const seconds = mode === "--smoke" ? 0.05 : 1;
const { createTokenEngine } = await import(pathToFileURL(join(packageDir, "index.mjs")));
const engine = await createTokenEngine();

const key = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=";
const et = 1893427200;
const deviceName = (i) => `device-${i % 1000}`;

const ours = (i) => engine.token({ productId: "TQ5378xxxx", deviceName: deviceName(i), key, method: "sha256", et }).token;
// What a Node.js service would write without the package, key text decoded each time as ours is.
function nodeCrypto(i) {
  const res = `products/TQ5378xxxx/devices/${deviceName(i)}`;
  const sign = createHmac("sha256", Buffer.from(key, "base64"))
    .update(`${et}\nsha256\n${res}\n2018-10-31`)
    .digest("base64");
  return `version=2018-10-31&res=${encodeURIComponent(res)}&et=${et}&method=sha256&sign=${encodeURIComponent(sign)}`;
}

for (let i = 0; i < 3; ++i) {
  if (ours(i) !== nodeCrypto(i)) {
    throw new Error(`the two tokens differ:\n${ours(i)}\n${nodeCrypto(i)}`);
  }
}

function rate(make) {
  let count = 0;
  const end = performance.now() + seconds * 1000;
  while (performance.now() < end) {
    for (let i = 0; i < 100; ++i) {
      make(count++);
    }
  }
  return count / seconds;
}

const runs = { ours: [], peer: [] };
for (let round = 0; round < 3; ++round) {
  runs.ours.push(rate(ours));
  runs.peer.push(rate(nodeCrypto));
}
const median = (values) => values.sort((a, b) => a - b)[1];
const [a, b] = [median(runs.ours), median(runs.peer)];
const thousands = (value) => `${Math.round(value / 1000).toLocaleString("en")} k tokens/s`;
console.log("| what | MiravelToken | peer | ratio | goal |");
console.log("|---|---|---|---|---|");
console.log(`| package token/sha256 in Node.js ${process.versions.node} | ${thousands(a)} | crypto.createHmac ${thousands(b)} | ${(a / b).toFixed(2)} | reported |`);
