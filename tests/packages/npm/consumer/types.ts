// Type-checked against the installed package's declarations with
// tsc --noEmit --strict. Each @ts-expect-error line must fail to check, or
// tsc reports the directive as unused.
import {
  canReplace,
  CanReplaceResult,
  checkForUpdate,
  DownloadOptions,
  downloadUpdate,
  FeedOptions,
  relauncherPath,
  replaceAndRestart,
  restart,
  RelauncherError,
  RelauncherErrorCode,
  Update,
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

export async function updateFromFeed(publicKey: string): Promise<string | null> {
  const feed: FeedOptions = { feed: 'https://example.com/app/latest.json', publicKey, product: 'App', version: '1.2.3' };
  const update: Update | null = await checkForUpdate({ ...feed, target: 'C:\\App\\app.exe', stallTimeout: 5000 });
  if (update === null) return null;
  const size: number = update.size;
  const expires: string | null = update.expires;
  const options: DownloadOptions = { onProgress: (received: number, total: number) => void (received / total) };
  const staged: string = await downloadUpdate(update, options);
  await downloadUpdate(update);
  await downloadUpdate(update, { target: 'C:\\App\\app.exe', stallTimeout: 1000 });
  await replaceAndRestart({ newFile: staged });
  return `${update.product} ${update.version} ${update.url} ${update.sha256} ${size} ${expires ?? 'never'}`;
}

export function reason(error: unknown): string {
  if (!(error instanceof RelauncherError)) return String(error);
  switch (error.code) {
    case 'ERR_RELAUNCHER_FEED_TRANSPORT':
      return `${error.url ?? ''} ${error.status ?? error.cause?.code ?? ''}`;
    case 'ERR_RELAUNCHER_UPDATE_DID_NOT_TAKE':
    case 'ERR_RELAUNCHER_UPDATE_BUSY':
    case 'ERR_RELAUNCHER_DOWNLOAD_FILE':
      return `${error.path}`;
    default:
      return error.message;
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
  // @ts-expect-error the public key is required
  await checkForUpdate({ feed: 'https://example.com/latest.json', product: 'App', version: '1.0' });
  // @ts-expect-error the version is a string
  await checkForUpdate({ feed: 'https://example.com/latest.json', publicKey: '', product: 'App', version: 1 });
  // @ts-expect-error there may be no update
  const offered: Update = await checkForUpdate({ feed: 'https://e.com/f.json', publicKey: '', product: 'A', version: '1' });
  // @ts-expect-error the update is what checkForUpdate gives
  await downloadUpdate('https://example.com/app.exe');
  // @ts-expect-error progress comes as two numbers
  await downloadUpdate(offered, { onProgress: (progress: string) => progress });
  // @ts-expect-error resolves to the staged file's path
  const staged: number = await downloadUpdate(offered);
  // @ts-expect-error the update's fields are not to be changed
  offered.size = 1;
  void value;
  void code;
  void staged;
}
