// Decentralised NATS logins made by the tests themselves, with Node's own
// ed25519: operator, account and user keys in the nkey text form, the JWTs
// that chain them (operator signs account, account signs user), a user's
// .creds file, and the nats-server configuration that trusts the operator
// and holds the accounts in memory.
import crypto from 'node:crypto';

// The first byte of a key's text form says what it is for.
const PREFIX = { operator: 14 << 3, account: 0, user: 20 << 3, seed: 18 << 3 };

const B32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

// Base32 of RFC 4648, without padding.
export function base32(bytes) {
  let out = '';
  let bits = 0;
  let value = 0;
  for (const b of bytes) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += B32[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += B32[(value << (5 - bits)) & 31];
  return out;
}

// CRC-16/XMODEM: polynomial 0x1021, starting at zero.
export function crc16(bytes) {
  let crc = 0;
  for (const b of bytes) {
    crc ^= b << 8;
    for (let i = 0; i < 8; i++) crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  return crc;
}

// The prefix bytes and the key, then their CRC, little-endian, in base32.
function encode(prefix, key) {
  const raw = Buffer.concat([Buffer.from(prefix), key]);
  const crc = Buffer.alloc(2);
  crc.writeUInt16LE(crc16(raw));
  return base32(Buffer.concat([raw, crc]));
}

// A new key pair of `kind` (operator, account or user): its public key
// ("O…", "A…", "U…"), its seed ("SO…", "SA…", "SU…") and a signer.
export function newKey(kind) {
  const prefix = PREFIX[kind];
  const { privateKey } = crypto.generateKeyPairSync('ed25519');
  const jwk = privateKey.export({ format: 'jwk' });
  const pub = Buffer.from(jwk.x, 'base64url');
  const seed = Buffer.from(jwk.d, 'base64url');
  return {
    kind,
    publicKey: encode([prefix], pub),
    // The seed's two prefix bytes carry its own mark and the key's kind.
    seed: encode([PREFIX.seed | (prefix >> 5), (prefix & 31) << 3], seed),
    sign: (data) => crypto.sign(null, Buffer.from(data), privateKey),
  };
}

// A JWT about `subject` named `name` with `nats` as its NATS claims, signed
// by `issuer` (both from newKey); its jti is a hash of the claims.
export function jwt(issuer, subject, name, nats) {
  const header = Buffer.from(JSON.stringify({ typ: 'JWT', alg: 'ed25519-nkey' })).toString('base64url');
  const claims = { jti: '', iat: Math.floor(Date.now() / 1000), iss: issuer.publicKey, name, sub: subject.publicKey, nats };
  claims.jti = base32(crypto.createHash('sha256').update(JSON.stringify(claims)).digest());
  const body = Buffer.from(JSON.stringify(claims)).toString('base64url');
  const signed = `${header}.${body}`;
  return `${signed}.${issuer.sign(signed).toString('base64url')}`;
}

// An account's claims, with JetStream open to it without limits.
const accountClaims = (jetstream) => ({
  limits: {
    subs: -1, data: -1, payload: -1, imports: -1, exports: -1, wildcards: true, conn: -1, leaf: -1,
    ...(jetstream ? { mem_storage: -1, disk_storage: -1, streams: -1, consumer: -1 } : {}),
  },
  default_permissions: { pub: {}, sub: {} },
  type: 'account',
  version: 2,
});

// An operator with a system account and one account `name` with JetStream:
// the keys and JWTs, and `conf(operatorFile)`, the lines of nats-server's
// configuration that trust them (the operator's JWT saved in operatorFile).
export function newOperator(name = 'stormtap') {
  const operator = newKey('operator');
  const system = newKey('account');
  const account = newKey('account');
  const operatorJwt = jwt(operator, operator, name, { type: 'operator', version: 2 });
  const accounts = {
    [system.publicKey]: jwt(operator, system, 'SYS', accountClaims(false)),
    [account.publicKey]: jwt(operator, account, 'WEB', accountClaims(true)),
  };
  const conf = (operatorFile) => `operator: "${operatorFile}"\nsystem_account: ${system.publicKey}\n`
    + 'resolver: MEMORY\n'
    + `resolver_preload: {\n${Object.entries(accounts).map(([k, v]) => `  ${k}: "${v}"\n`).join('')}}\n`;
  return { operator, system, account, operatorJwt, conf };
}

// A user of `account` (from newKey): its JWT, a signer with its key, and
// the text of its .creds file; `seedOf` (from newKey) puts another key's
// seed in the file, one that does not match the JWT.
export function userCreds(account, { name = 'web', seedOf } = {}) {
  const user = newKey('user');
  const token = jwt(account, user, name, { pub: {}, sub: {}, subs: -1, data: -1, payload: -1, type: 'user', version: 2 });
  const text = '-----BEGIN NATS USER JWT-----\n'
    + `${token}\n`
    + '------END NATS USER JWT------\n\n'
    + '-----BEGIN USER NKEY SEED-----\n'
    + `${(seedOf ?? user).seed}\n`
    + '------END USER NKEY SEED------\n';
  return { jwt: token, sign: user.sign, text };
}
