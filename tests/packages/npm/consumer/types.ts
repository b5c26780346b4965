// Type-checked against the installed package's declarations with
// tsc --noEmit --strict. Each @ts-expect-error line must fail to check, or
// tsc reports the directive as unused.
import {
  canReplace,
  CanReplaceResult,
  relauncherPath,
  replaceAndRestart,
  restart,
  RelauncherError,
  RelauncherErrorCode,
} from 'relauncher';

const relauncher: string = relauncherPath();

export async function update(newFile: string): Promise<void> {
  await replaceAndRestart({ newFile });
  await replaceAndRestart({ newFile, target: 'C:\\App\\app.exe', relauncher });
  await restart();
  await restart({ program: 'C:\\App\\app.lnk', relauncher });
}

export function whyNot(target?: string): string | null {
  const result: CanReplaceResult = canReplace(target);
  if (result.ok) return null;
  const code: RelauncherErrorCode = result.error.code;
  return `${code}: ${result.error.cause?.code ?? result.error.message}`;
}

export function heldOpen(error: RelauncherError): boolean {
  return error.code === 'ERR_RELAUNCHER_TARGET_NOT_DELETABLE' && error.cause?.code === 'EBUSY';
}

export function describe(error: unknown): string {
  if (!(error instanceof RelauncherError)) return String(error);
  const code: RelauncherErrorCode = error.code;
  switch (error.code) {
    case 'ERR_RELAUNCHER_START':
      return `${error.path}: ${error.cause?.code ?? error.cause?.message}`;
    case 'ERR_RELAUNCHER_EXIT':
      return `${error.path}: ${error.exitCode ?? error.signal}`;
    default:
      return `${code} ${error.option ?? ''} ${error.path ?? ''}`;
  }
}

export async function mistakes(): Promise<void> {
  // @ts-expect-error newFile is required
  await replaceAndRestart({});
  // @ts-expect-error options are required for a replace
  await replaceAndRestart();
  // @ts-expect-error paths are strings
  await restart({ program: 42 });
  // @ts-expect-error there is no such option
  await restart({ programm: 'C:\\App\\app.exe' });
  // @ts-expect-error the promise carries no value
  const value: string = await restart();
  // @ts-expect-error not one of the package's codes
  const code: RelauncherErrorCode = 'ENOENT';
  // @ts-expect-error errors are made by the package only
  new RelauncherError();
  // @ts-expect-error a yes has no error
  canReplace().error;
  // @ts-expect-error the target is a path
  canReplace(42);
  // @ts-expect-error synchronous
  await canReplace().then(() => {});
  void value;
  void code;
}
