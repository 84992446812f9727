// Writes the fuzz target's seed corpus from the shared WebAuthn fixtures: each attestation
// object, authenticator data, COSE key and answer body, behind the byte that picks its parser.
import { readdirSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';

const [fixtures, out] = process.argv.slice(2);
mkdirSync(out, { recursive: true });
const b64url = (s) => Buffer.from(s.replace(/=+$/, ''), 'base64url');
let n = 0;
const seed = (selector, bytes) => {
  writeFileSync(join(out, `seed-${n++}`), Buffer.concat([Buffer.from([selector]), bytes]));
};
for (const name of readdirSync(fixtures).filter((f) => f.endsWith('.json')).sort()) {
  const f = JSON.parse(readFileSync(join(fixtures, name), 'utf8'));
  const r = f.response.response;
  if (r.attestationObject) seed(0, b64url(r.attestationObject));
  if (r.authenticatorData) seed(1, b64url(r.authenticatorData));
  if (f.credential_public_key_b64url) seed(2, b64url(f.credential_public_key_b64url));
  seed(4, Buffer.from(JSON.stringify(f.response)));
}
