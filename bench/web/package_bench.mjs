// Tokens per second from the npm package in Node.js, beside the same HMAC-SHA256 token built with
// Node's crypto.createHmac and Buffer's Base64, two ways: with the key text given for each token
// (engine.token; createHmac decoding the key each time), and with the key made ready once
// (engine.signer; createHmac given the key's bytes decoded once). Runs interleaved, seven each,
// medians compared.
// Usage: node package_bench.mjs <miraveltoken package folder> [--smoke]
import { createHmac } from "node:crypto";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [packageDir, mode] = process.argv.slice(2);
const seconds = mode === "--smoke" ? 0.05 : 1;
const rounds = mode === "--smoke" ? 1 : 7;
const { createTokenEngine } = await import(pathToFileURL(join(packageDir, "index.mjs")));
const engine = await createTokenEngine();

const key = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=";
const keyBytes = Buffer.from(key, "base64");
const et = 1893427200;
const deviceName = (i) => `device-${i % 1000}`;
const signer = engine.signer(key);

// What a Node.js service would write without the package, with the key as bytes.
function nodeToken(i, hmacKey) {
  const res = `products/TQ5378xxxx/devices/${deviceName(i)}`;
  const sign = createHmac("sha256", hmacKey).update(`${et}\nsha256\n${res}\n2018-10-31`).digest("base64");
  return `version=2018-10-31&res=${encodeURIComponent(res)}&et=${et}&method=sha256&sign=${encodeURIComponent(sign)}`;
}

const rows = [
  {
    what: "package token/sha256, key text each time",
    ours: (i) => engine.token({ productId: "TQ5378xxxx", deviceName: deviceName(i), key, method: "sha256", et }).token,
    peerName: "crypto.createHmac, key decoded each time",
    peer: (i) => nodeToken(i, Buffer.from(key, "base64")),
    goal: 1,
  },
  {
    what: "package signer.token/sha256, key made ready once",
    ours: (i) => signer.token({ productId: "TQ5378xxxx", deviceName: deviceName(i), method: "sha256", et }).token,
    peerName: "crypto.createHmac, key decoded once",
    peer: (i) => nodeToken(i, keyBytes),
    goal: 1,
  },
];

for (const row of rows) {
  for (let i = 0; i < 3; ++i) {
    if (row.ours(i) !== row.peer(i)) {
      throw new Error(`the two tokens differ:\n${row.ours(i)}\n${row.peer(i)}`);
    }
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

for (const row of rows) {
  row.runs = { ours: [], peer: [] };
}
for (let round = 0; round < rounds; ++round) {
  for (const row of rows) {
    row.runs.ours.push(rate(row.ours));
    row.runs.peer.push(rate(row.peer));
  }
}
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
const thousands = (value) => `${Math.round(value / 1000).toLocaleString("en")} k tokens/s`;
console.log(`Node.js ${process.versions.node}, ${rounds} interleaved runs of ${seconds} s, medians`);
console.log("| what | MiravelToken | peer | ratio | goal |");
console.log("|---|---|---|---|---|");
for (const row of rows) {
  const [ours, peer] = [median(row.runs.ours), median(row.runs.peer)];
  const ratio = ours / peer;
  const goal = `≥ ${row.goal}: ${ratio >= row.goal ? "met" : "not met"}`;
  console.log(`| ${row.what} | ${thousands(ours)} | ${row.peerName} ${thousands(peer)} | ${ratio.toFixed(2)} | ${goal} |`);
}
signer.dispose();
