/**
 * The path of the relauncher.exe that this package carries. Inside an
 * Electron app.asar archive it is the one in app.asar.unpacked, where a
 * program can be started (keep it unpacked with asarUnpack).
 */
export function relauncherPath(): string;

export interface ReplaceOptions {
  /** The new executable, staged beside the target. An absolute path. */
  newFile: string;
  /** The executable to replace and start. Defaults to process.execPath. */
  target?: string;
  /** The relauncher.exe to start. Defaults to relauncherPath(). */
  relauncher?: string;
}

export interface RestartOptions {
  /** The program (or document) to start. Defaults to process.execPath. */
  program?: string;
  /** The relauncher.exe to start. Defaults to relauncherPath(). */
  relauncher?: string;
}

/**
 * Starts the relauncher to end this process, put `newFile` in the place of
 * `target` and start `target`. Resolves once this process can exit without
 * taking the relauncher along; then exit, or keep running until the
 * relauncher ends this process, 4 seconds after the start. In Electron, call
 * it from the main process: elsewhere it rejects with
 * ERR_RELAUNCHER_NOT_MAIN_PROCESS.
 */
export function replaceAndRestart(options: ReplaceOptions): Promise<void>;

/**
 * Starts the relauncher to end this process and start `program`. Settles as
 * replaceAndRestart does.
 */
export function restart(options?: RestartOptions): Promise<void>;

/** What canReplace() says: yes, or why not. */
export type CanReplaceResult = { readonly ok: true } | { readonly ok: false; readonly error: RelauncherError };

/**
 * Whether this process can replace `target` (process.execPath by default):
 * ask before downloading an update. Checks the path as the other calls do,
 * refuses a target inside an .asar archive, and creates and deletes a file
 * with a name of its own in the target's folder. Synchronous; throws only a
 * TypeError, for a target that is not a string.
 */
export function canReplace(target?: string): CanReplaceResult;

export interface FeedOptions {
  /**
   * The URL of the feed's manifest: https, or http to this computer only
   * (localhost, 127.x.y.z, [::1]). Its signature is the same URL with
   * ".sig" after the path.
   */
  feed: string;
  /**
   * The text of one or more PEM blocks "-----BEGIN PUBLIC KEY-----", each an
   * EC P-256 key, as `npx relauncher keygen` or `openssl ec -pubout` writes
   * it. A signature by any of them is accepted.
   */
  publicKey: string;
  /** The product's name, which the manifest's must equal. */
  product: string;
  /** The running version: 1 to 4 numbers with dots between them. */
  version: string;
  /** The executable to update. Defaults to process.execPath. */
  target?: string;
  /** Milliseconds without a byte after which a request fails. Defaults to 30000. */
  stallTimeout?: number;
}

/** A newer version that the feed offers, as checkForUpdate() resolves to it. */
export interface Update {
  readonly version: string;
  readonly product: string;
  /** The file's URL, resolved against the manifest's. */
  readonly url: string;
  /** In bytes. */
  readonly size: number;
  /** 64 lower-case hex digits. */
  readonly sha256: string;
  /** When the manifest expires, as it says (YYYY-MM-DDTHH:MM:SSZ), or null. */
  readonly expires: string | null;
}

export interface DownloadOptions {
  /** The executable to update. Defaults to process.execPath. */
  target?: string;
  /** Called after each part is written: bytes so far, and the update's size. */
  onProgress?: (received: number, total: number) => void;
  /** Milliseconds without a byte after which the download fails. Defaults to 30000. */
  stallTimeout?: number;
}

/**
 * Asks the feed for a version newer than `version`: resolves to it, its
 * manifest signed by the public key and checked, or to null. First removes
 * what an update that did not take left behind (`target + '.new'`), and
 * then rejects with ERR_RELAUNCHER_UPDATE_DID_NOT_TAKE without asking.
 */
export function checkForUpdate(options: FeedOptions): Promise<Update | null>;

/**
 * Downloads the update to `target + '.new'`, checks its size and SHA-256,
 * flushes it to disk and holds it open until this process ends (on Windows
 * no other process can open, delete or replace it meanwhile). Resolves to
 * its path: hand it to replaceAndRestart() next.
 */
export function downloadUpdate(update: Update, options?: DownloadOptions): Promise<string>;

export type RelauncherErrorCode =
  | 'ERR_RELAUNCHER_NOT_MAIN_PROCESS'
  | 'ERR_RELAUNCHER_PATH_EMPTY'
  | 'ERR_RELAUNCHER_PATH_RELATIVE'
  | 'ERR_RELAUNCHER_PATH_QUOTE'
  | 'ERR_RELAUNCHER_PLATFORM'
  | 'ERR_RELAUNCHER_START'
  | 'ERR_RELAUNCHER_EXIT'
  | 'ERR_RELAUNCHER_INSIDE_ASAR'
  | 'ERR_RELAUNCHER_FOLDER_NOT_WRITABLE'
  | 'ERR_RELAUNCHER_FEED_INSECURE'
  | 'ERR_RELAUNCHER_FEED_SIGNATURE'
  | 'ERR_RELAUNCHER_FEED_PRODUCT'
  | 'ERR_RELAUNCHER_FEED_EXPIRED'
  | 'ERR_RELAUNCHER_FEED_MALFORMED'
  | 'ERR_RELAUNCHER_FEED_TRANSPORT'
  | 'ERR_RELAUNCHER_DOWNLOAD_MISMATCH'
  | 'ERR_RELAUNCHER_DOWNLOAD_FILE'
  | 'ERR_RELAUNCHER_PUBLIC_KEY'
  | 'ERR_RELAUNCHER_INVALID_FEED'
  | 'ERR_RELAUNCHER_UPDATE_MISLABELLED'
  | 'ERR_RELAUNCHER_UPDATE_DID_NOT_TAKE'
  | 'ERR_RELAUNCHER_UPDATE_BUSY';

/**
 * What the promises reject with, but for options of the wrong type (a
 * TypeError), and what canReplace() gives as its reason.
 */
export class RelauncherError extends Error {
  private constructor();
  readonly name: 'RelauncherError';
  readonly code: RelauncherErrorCode;
  /** ERR_RELAUNCHER_PATH_*: the option that holds the path; canReplace's reasons: 'target'. */
  readonly option?: 'newFile' | 'target' | 'program' | 'relauncher';
  /**
   * ERR_RELAUNCHER_PATH_*: the path given; START and EXIT: the relauncher's;
   * INSIDE_ASAR, FOLDER_NOT_WRITABLE and UPDATE_MISLABELLED: the target;
   * DOWNLOAD_FILE, UPDATE_DID_NOT_TAKE and UPDATE_BUSY: the staged file.
   */
  readonly path?: string | null;
  /**
   * ERR_RELAUNCHER_START: the error of the start, with its own code (ENOENT,
   * EACCES, ...); ERR_RELAUNCHER_FOLDER_NOT_WRITABLE and DOWNLOAD_FILE: the
   * file system's error (EPERM, EACCES, ENOENT, ...); FEED_TRANSPORT: the
   * network's or TLS's (ECONNREFUSED, ENOTFOUND, CERT_HAS_EXPIRED, ...).
   */
  readonly cause?: Error & { code?: string };
  /** FEED_*, DOWNLOAD_MISMATCH and UPDATE_MISLABELLED: the URL concerned. */
  readonly url?: string;
  /** FEED_TRANSPORT and FEED_SIGNATURE: the HTTP status that the server answered, if that was the failure. */
  readonly status?: number;
  /** ERR_RELAUNCHER_NOT_MAIN_PROCESS: Electron's process.type of the caller ('renderer', 'utility', ...). */
  readonly processType?: string;
  /** ERR_RELAUNCHER_EXIT: how the relauncher ended. */
  readonly exitCode?: number | null;
  readonly signal?: string | null;
}
