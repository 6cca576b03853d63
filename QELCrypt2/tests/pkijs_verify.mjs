// Verifies every signer of a DER CMS SignedData with PKI.js (the signature
// over the content or the signed attributes; no chain building):
//   node pkijs_verify.mjs NODE_MODULES FILE [CONTENT_FILE]
//     prints one line per signer and exits with 0 when all verify;
//   node pkijs_verify.mjs NODE_MODULES --each LIST
//     LIST holds one message a line, "FILE" or "FILE<TAB>CONTENT_FILE"; prints
//     one line a message, "verified" or "failed: ..." (Node starts once for a
//     whole table of messages), and exits with 0.
// PKI.js 3 runs on Debian 12's Node 18; its CommonJS build is loaded from the
// given node_modules folder.
import { webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [, , modules, ...rest] = process.argv;
const require = createRequire(join(modules, 'index.js'));
const pkijs = require('pkijs');
const asn1js = require('asn1js');
pkijs.setEngine('node', new pkijs.CryptoEngine({ name: 'node', crypto: webcrypto }));

// A file's bytes as an ArrayBuffer of their own (Node's buffers share a pool).
const bytes = (path) => {
  const b = readFileSync(path);
  return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);
};

// One line per signer; true when the message has signers and all verify.
async function verify(file, contentFile, lines) {
  const asn1 = asn1js.fromBER(bytes(file));
  if (asn1.offset === -1) {
    lines.push('not BER');
    return false;
  }
  const contentInfo = new pkijs.ContentInfo({ schema: asn1.result });
  const signedData = new pkijs.SignedData({ schema: contentInfo.content });
  let all = signedData.signerInfos.length > 0;
  for (let i = 0; i < signedData.signerInfos.length; i++) {
    const params = { signer: i, checkChain: false, extendedMode: true };
    if (contentFile) params.data = bytes(contentFile);
    let verified = false;
    try {
      verified = (await signedData.verify(params)).signatureVerified === true;
    } catch (e) {
      lines.push(`signer ${i} error ${e && (e.message || e.resultMessage || e)}`);
    }
    lines.push(`signer ${i} ${verified}`);
    all = all && verified;
  }
  return all;
}

if (rest[0] === '--each') {
  const list = readFileSync(rest[1], 'utf8').split('\n').filter((line) => line !== '');
  for (const line of list) {
    const [file, contentFile] = line.split('\t');
    const lines = [];
    let ok = false;
    try {
      ok = await verify(file, contentFile, lines);
    } catch (e) {
      lines.push(`error ${e && (e.message || e)}`);
    }
    console.log(ok ? 'verified' : `failed: ${lines.join('; ')}`);
  }
  process.exit(0);
}
const lines = [];
const ok = await verify(rest[0], rest[1], lines);
for (const line of lines) console.log(line);
process.exit(ok ? 0 : 1);
