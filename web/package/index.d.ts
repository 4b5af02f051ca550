// Types of the miraveltoken package.

export type AppTypeName = "mqtt" | "user" | "group";
export type MethodName = "md5" | "sha1" | "sha256";

/** One token's inputs. Identifiers the type does not use are not read. */
export interface TokenRequest {
  /** Default "mqtt". */
  type?: AppTypeName;
  productId?: string;
  deviceName?: string;
  userId?: string;
  projectId?: string;
  groupId?: string;
  /** The access key as Base64 text, or its bytes. */
  key: string | Uint8Array;
  /** Default "md5". */
  method?: MethodName;
  /** Seconds since 1970-01-01 00:00 UTC; default: 00:00 UTC+8 on the date a year ahead at UTC+8. */
  et?: number;
}

export interface TokenParts {
  /** "version=…&res=…&et=…&method=…&sign=…" */
  token: string;
  /** Unescaped. */
  res: string;
  /** et, method, res and version on four lines. */
  stringToSign: string;
  /** The signature as plain Base64. */
  sign: string;
  version: string;
  et: number;
  /** What the token was made despite: a key shorter than 16 bytes, an expiry already past, key
   * bytes that are Base64 text themselves. Empty for most tokens. */
  warnings: readonly TokenWarning[];
}

export interface TokenWarning {
  code: "short_key" | "already_expired" | "key_bytes_are_text";
  field: string;
  message: string;
  args: Record<string, string>;
}

/** A key checked and prepared once, for many tokens signed with it. */
export interface Signer {
  /** token() with the signer's key; the request's own key, if any, is not read. Throws
   * TokenError. */
  token(request: Omit<TokenRequest, "key">): TokenParts;
  /** Wipes the key from the engine's memory; tokens asked for after it are refused with
   * "empty_key". The engine wipes it too once the signer is collected. */
  dispose(): void;
}

/** What preview() returns for a refused request: res and the string to sign come with a refusal
 * of the key alone. */
export interface RefusedPreview {
  error: TokenError;
  res?: string;
  stringToSign?: string;
}

export interface Expiry {
  /** "2023-10-22T16:00:00Z" */
  utc: string;
  /** "2023-10-23T00:00:00+08:00" */
  utcPlus8: string;
  expired: boolean;
  /** Negative once expired. */
  secondsLeft: number;
}

/** What `miraveltoken inspect --json` prints, with JavaScript's names. Fields are null for a
 * token that cannot be read. */
export interface InspectReport {
  schema: 1;
  token: string;
  type: AppTypeName | null;
  version: string | null;
  res: string | null;
  et: number | null;
  expiry: Expiry | null;
  method: string | null;
  sign: string | null;
  /** The identifiers of the token's scope, as the engine reads them out of res; null for those
   * its type has not, and for a token whose res the engine cannot read. */
  productId: string | null;
  deviceName: string | null;
  userId: string | null;
  projectId: string | null;
  groupId: string | null;
  readable: boolean;
  wellFormed: boolean;
  /** Every problem in English, in the order found. */
  problems: string[];
  /** The same problems as values. */
  problemDetails: Problem[];
}

/** A problem the engine found, as reports give it. */
export interface Problem {
  /** The problem code's stable name, as TokenError.code. */
  code: string;
  /** The field it concerns ("res", "sign", "productId", ...), or "". */
  field: string;
  /** Where in the report's token text, in UTF-8 bytes, and how many (0: nowhere in particular). */
  at: number;
  length: number;
  /** In English. */
  message: string;
  /** The values its text names, for a translation. */
  arguments: Readonly<Record<string, string>>;
}

export type Verdict =
  | "accepted"
  | "malformed"
  | "wrong_type"
  | "method_not_allowed"
  | "no_key"
  | "signature_mismatch"
  | "expired";

/** What `miraveltoken verify --json` prints. */
export interface VerifyReport extends InspectReport {
  valid: boolean;
  /** null when the token is not well-formed, so its signature was not compared. */
  signatureMatches: boolean | null;
  verdict: Verdict;
  /** Why it was refused (for a malformed token, its first problem); null when valid. */
  problem: Problem | null;
}

/** A token's scope, as verify hands it to a key lookup: its type and the type's identifiers. */
export interface TokenScope {
  type: AppTypeName;
  productId?: string;
  deviceName?: string;
  userId?: string;
  projectId?: string;
  groupId?: string;
}

export interface VerifyOptions {
  now?: number;
  ignoreExpiry?: boolean;
  /** The types accepted (default: all); a token of another gets wrong_type. */
  types?: AppTypeName[];
  /** The methods accepted (default: all); a token signed otherwise gets method_not_allowed. */
  methods?: MethodName[];
}

export interface TokenEngine {
  readonly version: string;
  readonly types: ReadonlyArray<{ name: AppTypeName; version: string; fields: string[] }>;
  readonly methods: ReadonlyArray<MethodName>;
  /** The first and last dates a token can expire on, YYYY-MM-DD. */
  readonly firstExpiryDate: string;
  readonly lastExpiryDate: string;
  /** The name of every problem code the engine gives. */
  readonly problemCodes: ReadonlyArray<string>;
  /** Throws TokenError for a request the engine refuses. */
  token(request: TokenRequest): TokenParts;
  /** A signer whose tokens cost the digest of their string to sign alone, where token() also
   * decodes the key and digests its two padded blocks. Throws TokenError for a key that cannot
   * sign. */
  signer(key: string | Uint8Array): Signer;
  /** As token(), without throwing for a refused request. */
  preview(request: Partial<TokenRequest>): TokenParts | RefusedPreview;
  inspect(text: string, options?: { now?: number }): InspectReport;
  /** The key, or a lookup that gives the key of a well-formed token's scope, or null when it has
   * none (verdict no_key); a lookup that throws throws out of verify. Throws TokenError for a key
   * that cannot sign. */
  verify(
    text: string,
    keyOrLookup: string | Uint8Array | ((scope: TokenScope) => string | Uint8Array | null | undefined),
    options?: VerifyOptions,
  ): VerifyReport;
  /** et of 00:00 UTC+8 on a date written YYYY-MM-DD. Throws TokenError. */
  expiryFromDate(date: string): number;
  /** et a lifetime ("90d", "12h"; s, m, h, d or w) after now. Throws TokenError. */
  expiryFromLifetime(lifetime: string, now?: number): number;
  /** et written as decimal seconds. Throws TokenError. */
  expiryFromSeconds(seconds: string): number;
  /** 00:00 UTC+8 on the date a year after now, read at UTC+8 whatever the host's time zone (or at
   * utcOffsetSeconds east of UTC). */
  defaultExpiry(options?: { now?: number; utcOffsetSeconds?: number }): number;
  /** An et as inspect reports it. */
  describeExpiry(et: number, now?: number): Expiry;
  hasExpired(et: number, now?: number): boolean;
}

export class TokenError extends Error {
  /** The engine's problem code by its stable name: "empty_identifier", "key_not_base64",
   * "not_a_date", "not_a_string", "not_whole_seconds", ... (engine.problemCodes lists them). */
  readonly code: string;
  /** The input, as the request names it ("productId", "key", "et", "now", "token", "request", ...). */
  readonly field: string;
  /** The values the code's text names ({subject}, {value}, limits, ...), for a translation. */
  readonly args: Readonly<Record<string, string>>;
}

/** Loads the engine. */
export function createTokenEngine(): Promise<TokenEngine>;
