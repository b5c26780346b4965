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
 * relauncher ends this process, 4 seconds after the start.
 */
export function replaceAndRestart(options: ReplaceOptions): Promise<void>;

/**
 * Starts the relauncher to end this process and start `program`. Settles as
 * replaceAndRestart does.
 */
export function restart(options?: RestartOptions): Promise<void>;

export type RelauncherErrorCode =
  | 'ERR_RELAUNCHER_PATH_EMPTY'
  | 'ERR_RELAUNCHER_PATH_RELATIVE'
  | 'ERR_RELAUNCHER_PATH_QUOTE'
  | 'ERR_RELAUNCHER_PLATFORM'
  | 'ERR_RELAUNCHER_START'
  | 'ERR_RELAUNCHER_EXIT';

/** What the promises reject with, but for options of the wrong type (a TypeError). */
export class RelauncherError extends Error {
  private constructor();
  readonly name: 'RelauncherError';
  readonly code: RelauncherErrorCode;
  /** ERR_RELAUNCHER_PATH_*: the option that holds the path. */
  readonly option?: 'newFile' | 'target' | 'program' | 'relauncher';
  /** ERR_RELAUNCHER_PATH_*: the path given; START and EXIT: the relauncher's. */
  readonly path?: string | null;
  /** ERR_RELAUNCHER_START: the error of the start, with its own code (ENOENT, EACCES, ...). */
  readonly cause?: Error & { code?: string };
  /** ERR_RELAUNCHER_EXIT: how the relauncher ended. */
  readonly exitCode?: number | null;
  readonly signal?: string | null;
}
