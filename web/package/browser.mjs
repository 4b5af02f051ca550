// miraveltoken for browsers and bundlers: the engine's wasm is fetched beside this file (bundlers
// take `new URL(…, import.meta.url)` as an asset of theirs), compiled once, and shared by every
// engine made.
import createMiravelTokenModule from "./miraveltoken-wasm.mjs";
import { TokenError, engineFactory } from "./token-engine.mjs";

export { TokenError };

/** Loads an engine; every function of the object it resolves to is synchronous. */
export const createTokenEngine = engineFactory(createMiravelTokenModule, async () => {
  const response = await fetch(new URL("./miraveltoken.wasm", import.meta.url));
  if (!response.ok) {
    throw new Error(`miraveltoken.wasm: HTTP ${response.status}`);
  }
  return response.arrayBuffer();
});
