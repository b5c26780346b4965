// An application that updates itself from a feed, built into a single
// executable. At each start it reads the feed's URL from update-feed.txt
// beside its executable and fetches the feed's manifest. If the feed offers
// a newer version, it downloads it beside the executable, checks its size and
// SHA-256 and hands it to the relauncher, which swaps it in and starts it
// once this process has exited. It prints what it does and notes it in
// update.log beside the executable.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { canReplace, replaceAndRestart } from 'relauncher';
// Only the version is taken into the bundle, not the rest of package.json:
// its scripts name the sentinel that the executable must hold only once.
import { version } from './package.json';

// In a single-executable application, the application's own executable.
const self = process.execPath;
const folder = path.dirname(self);
const staged = `${self}.new`;

function note(what) {
  const line = `version ${version}: ${what}\n`;
  process.stdout.write(line);
  try {
    fs.appendFileSync(path.join(folder, 'update.log'), line);
  } catch {
    // A folder that this user cannot write to: the output has it.
  }
}

// Whether version a (major.minor.patch) comes after b, number by number:
// 1.10.0 comes after 1.9.0.
function isNewer(a, b) {
  const x = a.split('.').map(Number);
  const y = b.split('.').map(Number);
  for (let i = 0; i < 3; i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
  }
  return false;
}

// Sends a GET to url and resolves with the response, if it is a success.
function get(url) {
  const client = new URL(url).protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const request = client.get(url, { timeout: 120_000 }, (response) => {
      if (response.statusCode === 200) return resolve(response);
      response.resume();
      reject(new Error(`${url}: HTTP ${response.statusCode}`));
    });
    request.on('timeout', () => request.destroy(new Error(`${url}: no answer`)));
    request.on('error', reject);
  });
}

// The manifest of the feed at feedUrl: what it says about the latest version,
// with file, the name of its executable, made a whole URL.
async function readManifest(feedUrl) {
  let text = '';
  for await (const chunk of await get(feedUrl)) text += chunk;
  const latest = JSON.parse(text);
  if (!latest.version || !latest.file || !/^[0-9a-f]{64}$/i.test(latest.sha256) || !(latest.size > 0)) {
    throw new Error(`${feedUrl}: an incomplete manifest`);
  }
  return { ...latest, file: new URL(latest.file, feedUrl).href };
}

// Writes the latest version's file to the staging file and closes it, and
// checks its size and SHA-256.
async function download(latest) {
  const response = await get(latest.file);
  const hash = crypto.createHash('sha256');
  let size = 0;
  const file = await fs.promises.open(staged, 'w');
  try {
    for await (const chunk of response) {
      size += chunk.length;
      if (size > latest.size) throw new Error(`more bytes than ${latest.size}`);
      hash.update(chunk);
      await file.write(chunk);
    }
  } finally {
    await file.close();
  }
  if (size !== latest.size) throw new Error(`${size} bytes instead of ${latest.size}`);
  if (hash.digest('hex') !== latest.sha256.toLowerCase()) throw new Error("its SHA-256 is not the manifest's");
}

// Brings the newest version from the feed. Says what happened, and whether
// this process must exit now to let the relauncher go on.
async function update() {
  // A staged file at start-up is what an update that did not take left
  // behind. Dropping it, and trying again only at the next start, keeps a
  // swap that cannot take from going round for ever.
  if (fs.existsSync(staged)) {
    fs.rmSync(staged, { force: true });
    return { status: 'removed the staged file of an update that did not take' };
  }
  let feedUrl;
  try {
    feedUrl = fs.readFileSync(path.join(folder, 'update-feed.txt'), 'utf8').trim();
  } catch {
    return { status: 'no update feed configured' };
  }
  let latest;
  try {
    latest = await readManifest(feedUrl);
  } catch (error) {
    return { status: `could not read the update feed: ${error.message}` };
  }
  if (!isNewer(latest.version, version)) return { status: 'up to date' };
  // Asked before the download: an installation for all users, say, has a
  // folder that its users cannot write to, and gets updates from its
  // installer instead.
  const check = canReplace(self);
  if (!check.ok) return { status: `cannot update to ${latest.version} here: ${check.error.message}` };
  try {
    await download(latest);
  } catch (error) {
    fs.rmSync(staged, { force: true });
    return { status: `refused the update to ${latest.version}: ${error.message}` };
  }
  try {
    // The package's own relauncher.exe is inside the bundle: this is the one
    // shipped beside the executable.
    await replaceAndRestart({ newFile: staged, relauncher: path.join(folder, 'relauncher.exe') });
  } catch (error) {
    fs.rmSync(staged, { force: true });
    return { status: `could not start the relauncher: ${error.message}` };
  }
  return { status: `updating to ${latest.version}`, exiting: true };
}

update().then(({ status, exiting }) => {
  note(status);
  if (exiting) process.exit(0);
  note('running');
});
