// Verifies every signer of a DER CMS SignedData with PKI.js (the signature
// over the content or the signed attributes; no chain building):
//   node pkijs_verify.mjs NODE_MODULES FILE [CONTENT_FILE]
// Prints one line per signer and exits with 0 when all verify.
import { webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [, , modules, file, contentFile] = process.argv;
const load = (name) => import(pathToFileURL(join(modules, name, 'build', 'index.js')).href);
const pkijs = await load('pkijs');
const asn1js = await load('asn1js');
pkijs.setEngine('node', new pkijs.CryptoEngine({ name: 'node', crypto: webcrypto }));

// A file's bytes as an ArrayBuffer of their own (Node's buffers share a pool).
const bytes = (path) => {
  const b = readFileSync(path);
  return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);
};
const asn1 = asn1js.fromBER(bytes(file));
if (asn1.offset === -1) {
  console.log('not BER');
  process.exit(2);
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
    console.log('signer', i, 'error', e && (e.message || e.resultMessage || e));
  }
  console.log('signer', i, verified);
  all = all && verified;
}
process.exit(all ? 0 : 1);
