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
 * refuses a target inside an .asar archive, creates and deletes a file with
 * a name of its own in the target's folder, and renames the target onto
 * itself, which needs the right to delete it and changes nothing.
 * Synchronous; throws only a TypeError, for a target that is not a string.
 */
export function canReplace(target?: string): CanReplaceResult;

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
  | 'ERR_RELAUNCHER_TARGET_NOT_DELETABLE';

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
   * INSIDE_ASAR, FOLDER_NOT_WRITABLE and TARGET_NOT_DELETABLE: the target.
   */
  readonly path?: string | null;
  /**
   * ERR_RELAUNCHER_START: the error of the start, with its own code (ENOENT,
   * EACCES, ...); ERR_RELAUNCHER_FOLDER_NOT_WRITABLE: the file system's
   * error (EPERM, EACCES, ENOENT, ...); ERR_RELAUNCHER_TARGET_NOT_DELETABLE:
   * the rename's (EPERM without the right to delete the target, EBUSY while
   * another process holds it open without letting others delete it).
   */
  readonly cause?: Error & { code?: string };
  /** ERR_RELAUNCHER_NOT_MAIN_PROCESS: Electron's process.type of the caller ('renderer', 'utility', ...). */
  readonly processType?: string;
  /** ERR_RELAUNCHER_EXIT: how the relauncher ended. */
  readonly exitCode?: number | null;
  readonly signal?: string | null;
}
