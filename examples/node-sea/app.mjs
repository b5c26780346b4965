// An application that updates itself from a signed feed, built into a
// single executable. At each start it asks the feed named in
// update-feed.txt beside its executable whether a newer version is out; if
// so, it downloads it with the npm package and hands it to the relauncher,
// which puts it in place and starts it once this process has exited. It
// notes what it does in update.log beside the executable, and on its output.
import fs from 'node:fs';
import path from 'node:path';
import { canReplace, checkForUpdate, downloadUpdate, replaceAndRestart } from 'relauncher';
// Only the version is taken into the bundle, not the rest of package.json:
// its scripts name the sentinel that the executable must hold only once.
import { version } from './package.json';
// The publisher's public key, taken in as text by the bundler: the feed's
// manifest must be signed with its private half.
import publicKey from './update-key.pem';

// The name that the feed's manifest gives the product.
const product = 'example-app';
// In a single-executable application, the application's own executable.
const folder = path.dirname(process.execPath);

function note(what) {
  const line = `version ${version}: ${what}\n`;
  process.stdout.write(line);
  try {
    fs.appendFileSync(path.join(folder, 'update.log'), line);
  } catch {
    // A folder that this user cannot write to: the output has it.
  }
}

// Brings the newest version from the feed. Says what happened, and whether
// this process must exit now to let the relauncher go on.
async function update() {
  let offered;
  try {
    // A file, not an argument: the relauncher starts the new version with
    // none.
    const feed = fs.readFileSync(path.join(folder, 'update-feed.txt'), 'utf8').trim();
    offered = await checkForUpdate({ feed, publicKey, product, version });
  } catch (error) {
    return { status: `no update: ${error.message}` };
  }
  if (offered === null) return { status: 'up to date' };
  // Asked before the download: an installation for all users, say, has a
  // folder that its users cannot write to, and gets updates from its
  // installer instead.
  const check = canReplace();
  if (!check.ok) return { status: `cannot update to ${offered.version} here: ${check.error.message}` };
  let newFile;
  try {
    newFile = await downloadUpdate(offered);
  } catch (error) {
    return { status: `refused the update to ${offered.version}: ${error.message}` };
  }
  try {
    // The package's own relauncher.exe is inside the bundle: this is the one
    // shipped beside the executable.
    await replaceAndRestart({ newFile, relauncher: path.join(folder, 'relauncher.exe') });
  } catch (error) {
    return { status: `could not start the relauncher: ${error.message}` };
  }
  return { status: `updating to ${offered.version}`, exiting: true };
}

update()
  .catch((error) => ({ status: `no update: ${error.message}` }))
  .then(({ status, exiting }) => {
    note(status);
    if (exiting) process.exit(0);
    note('running');
  });
