// miraveltoken for Node.js as an ES module: the CommonJS entry's functions.
import engine from "./index.cjs";

export const { createTokenEngine, TokenError } = engine;
