#!/usr/bin/env node
'use strict';

// The publisher's command: npx relauncher keygen | sign | verify.
const fs = require('node:fs');

const { PublishError, signRelease, verifyRelease, writeKeyPair } = require('../lib/publish');

const USAGE = `Usage:
  relauncher keygen <private-key.pem> <public-key.pem>
      Makes a new P-256 key pair. The private key signs your releases: keep
      it secret, and out of your repository. The public key's text is what
      your application passes to checkForUpdate as publicKey. Existing files
      are never overwritten.

  relauncher sign --key <private-key.pem> --product <name> --version <x.y.z>
                  [--url <file-url>] [--expires <YYYY-MM-DDTHH:MM:SSZ>]
                  <executable> <manifest.json>
      Writes the manifest of the new executable, and its signature to
      <manifest.json>.sig. --url is where clients download the executable,
      relative to the manifest's URL or absolute (by default its file name,
      beside the manifest). Clients refuse the manifest after --expires.

  relauncher verify --key <public-key.pem> [--file <executable>] <manifest.json>
      Checks the manifest and <manifest.json>.sig as clients do, and that the
      manifest describes <executable>, if given.

Exit codes: 0 done, 1 failed, 2 wrong usage.
`;

class UsageError extends Error {}

// --name value or --name=value for the options in `known`; the rest are
// the arguments, of which there must be `count`.
function parseArguments(argv, known, count) {
  const options = {};
  const rest = [];
  for (let i = 0; i < argv.length; i += 1) {
    const argument = argv[i];
    if (argument === '--') {
      rest.push(...argv.slice(i + 1));
      break;
    }
    if (!argument.startsWith('--')) {
      rest.push(argument);
      continue;
    }
    const equals = argument.indexOf('=');
    const name = argument.slice(2, equals === -1 ? undefined : equals);
    if (!known.includes(name)) throw new UsageError(`unknown option --${name}`);
    if (name in options) throw new UsageError(`--${name} is given twice`);
    if (equals !== -1) {
      options[name] = argument.slice(equals + 1);
    } else if (i + 1 < argv.length) {
      i += 1;
      options[name] = argv[i];
    } else {
      throw new UsageError(`--${name} needs a value`);
    }
  }
  if (rest.length !== count) throw new UsageError(`expected ${count} arguments, got ${rest.length}`);
  return { options, rest };
}

function required(options, names) {
  for (const name of names) {
    if (options[name] === undefined) throw new UsageError(`--${name} is missing`);
  }
}

function readPublicKey(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (cause) {
    throw new PublishError(`cannot read the public key ${file}: ${cause.message}`);
  }
}

function describe(manifest) {
  return [
    `  product  ${manifest.product}`,
    `  version  ${manifest.version}`,
    `  file     ${manifest.file}`,
    `  size     ${manifest.size}`,
    `  sha256   ${manifest.sha256}`,
    `  expires  ${manifest.expires === null ? 'never' : manifest.expires}`,
  ].join('\n');
}

const commands = {
  async keygen(argv) {
    const {
      rest: [privateKeyFile, publicKeyFile],
    } = parseArguments(argv, [], 2);
    writeKeyPair(privateKeyFile, publicKeyFile);
    return (
      `wrote the private key ${privateKeyFile}: keep it secret, and out of your repository\n` +
      `wrote the public key ${publicKeyFile}: pass its text to checkForUpdate as publicKey\n`
    );
  },

  async sign(argv) {
    const { options, rest } = parseArguments(argv, ['key', 'product', 'version', 'url', 'expires'], 2);
    required(options, ['key', 'product', 'version']);
    const [executable, manifestFile] = rest;
    const manifest = await signRelease({
      privateKeyFile: options.key,
      product: options.product,
      version: options.version,
      executable,
      file: options.url,
      expires: options.expires,
      manifestFile,
    });
    const signed = `signed ${manifestFile} and ${manifestFile}.sig, which verify with the key's public key`;
    return `${signed}:\n${describe(manifest)}\n`;
  },

  async verify(argv) {
    const { options, rest } = parseArguments(argv, ['key', 'file'], 1);
    required(options, ['key']);
    const [manifestFile] = rest;
    const manifest = await verifyRelease({
      publicKeyText: readPublicKey(options.key),
      manifestFile,
      executable: options.file,
    });
    const of = options.file === undefined ? '' : `, and describes ${options.file}`;
    return `${manifestFile} is signed by the public key${of}:\n${describe(manifest)}\n`;
  },
};

async function main(argv) {
  const [command, ...rest] = argv;
  if (command === 'help' || command === '--help' || command === '-h') {
    process.stdout.write(USAGE);
    return 0;
  }
  try {
    if (!Object.prototype.hasOwnProperty.call(commands, command)) {
      throw new UsageError(command === undefined ? 'no command given' : `unknown command ${command}`);
    }
    process.stdout.write(await commands[command](rest));
    return 0;
  } catch (error) {
    if (error instanceof UsageError) {
      process.stderr.write(`relauncher: ${error.message}\n\n${USAGE}`);
      return 2;
    }
    if (error instanceof PublishError) {
      process.stderr.write(`relauncher ${command}: ${error.message}\n`);
      return 1;
    }
    throw error;
  }
}

main(process.argv.slice(2)).then((code) => {
  process.exitCode = code;
});
