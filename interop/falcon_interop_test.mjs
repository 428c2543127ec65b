// Falcon-1024 against two independent implementations: @noble/post-quantum (the same 48-byte seed,
// nonce and sampler seed give byte-identical keys and signatures) and PQClean's reference C code,
// natively built (keys and signatures cross-verify both ways, its padded form included). Which
// encodings verify is compared with PQClean's detached verifier case by case.
// Our side runs through pq-tool (PELUN_BIN_DIR).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { falcon1024, falcon1024padded } from '@noble/post-quantum/falcon.js';
import pqclean from 'pqclean';

const BIN = process.env.PELUN_BIN_DIR;
assert.ok(BIN, 'PELUN_BIN_DIR must name the directory holding pq-tool');
const TOOL = path.join(BIN, 'pq-tool');

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
const rand = (n) => new Uint8Array(randomBytes(n));
const tool = (...args) => execFileSync(TOOL, args, { encoding: 'utf8' }).trim().split('\n');

const ours = {
  keygen: (seed) => {
    const [pk, sk] = tool('falcon1024-keygen', hex(seed));
    return { pk: unhex(pk), sk: unhex(sk) };
  },
  sign: (sk, msg, nonce, seed) => unhex(tool('falcon1024-sign', hex(sk), hex(msg), hex(nonce), hex(seed))[0]),
  verify: (pk, msg, sig) => {
    const out = tool('falcon1024-verify', hex(pk), hex(msg), hex(sig))[0];
    assert.ok(out === 'true' || out === 'false', `pq-tool printed ${out}`);
    return out === 'true';
  },
};

const pqc = {
  keypair: (alg = 'falcon-1024') => pqclean.sign.generateKeyPair(alg),
  verify: async (pk, msg, sig, alg = 'falcon-1024') => {
    try {
      return await new pqclean.sign.PublicKey(alg, pk).verify(msg, sig);
    } catch {
      return false;
    }
  },
  sign: async (sk, msg, alg = 'falcon-1024') => new Uint8Array(await new pqclean.sign.PrivateKey(alg, sk).sign(msg)),
};

// noble may wipe what its randomness callback returns: hand it fresh copies.
const fixedRandom = (nonce, seed) => (n) => new Uint8Array(n === 40 ? nonce : seed);

test('same seeds: keys and signatures equal @noble/post-quantum byte for byte', () => {
  const messages = [new Uint8Array(0), rand(32), rand(1), rand(700)];
  for (let i = 0; i < 5; i++) {
    const seed = rand(48);
    const mine = ours.keygen(seed);
    const noble = falcon1024.keygen(new Uint8Array(seed));
    assert.equal(hex(mine.pk), hex(noble.publicKey), `public key, seed ${hex(seed)}`);
    assert.equal(hex(mine.sk), hex(noble.secretKey), `secret key, seed ${hex(seed)}`);
    const msg = messages[i % messages.length];
    const nonce = rand(40);
    const sseed = rand(48);
    const sig = ours.sign(mine.sk, msg, nonce, sseed);
    const nobleSig = falcon1024.sign(msg, noble.secretKey, { random: fixedRandom(nonce, sseed) });
    assert.equal(hex(sig), hex(nobleSig), `signature, seed ${hex(seed)}`);
    assert.ok(falcon1024.verify(sig, msg, noble.publicKey));
    assert.ok(sig.length <= 1462 && sig[0] === 0x3a);
  }
});

test('PQClean keys and signatures verify with ours, ours with PQClean', async () => {
  for (let i = 0; i < 3; i++) {
    const msg = rand(32);
    const { publicKey, privateKey } = await pqc.keypair();
    const pk = new Uint8Array(publicKey.export());
    const sig = new Uint8Array(await privateKey.sign(msg));
    assert.ok(ours.verify(pk, msg, sig), 'PQClean signature refused by us');

    const mine = ours.keygen(rand(48));
    const ourSig = ours.sign(mine.sk, msg, rand(40), rand(48));
    assert.ok(await pqc.verify(mine.pk, msg, ourSig), 'our signature refused by PQClean');
    const theirSig = await pqc.sign(mine.sk, msg);
    assert.ok(ours.verify(mine.pk, msg, theirSig), 'PQClean signature with our key refused by us');
  }
});

test('padded (1,280-byte) signatures of PQClean and noble verify with ours', async () => {
  const mine = ours.keygen(rand(48));
  const msg = rand(32);
  const padded = await pqc.sign(mine.sk, msg, 'falcon-padded-1024');
  assert.equal(padded.length, 1280);
  assert.ok(ours.verify(mine.pk, msg, padded), 'PQClean padded signature refused');
  assert.ok(await pqc.verify(mine.pk, msg, padded, 'falcon-padded-1024'));
  const noblePadded = falcon1024padded.sign(msg, mine.sk);
  assert.equal(noblePadded.length, 1280);
  assert.ok(ours.verify(mine.pk, msg, noblePadded), 'noble padded signature refused');
  // our compressed signature through the padded verifiers
  const ourSig = ours.sign(mine.sk, msg, rand(40), rand(48));
  const ourPadded = new Uint8Array(1280);
  ourPadded.set(ourSig);
  assert.ok(await pqc.verify(mine.pk, msg, ourPadded, 'falcon-padded-1024'));
  assert.ok(falcon1024padded.verify(ourPadded, msg, mine.pk));
});

test('which encodings verify: ours agrees with PQClean detached verifier case by case', async () => {
  const mine = ours.keygen(rand(48));
  const msg = rand(32);
  const sig = ours.sign(mine.sk, msg, rand(40), rand(48));
  const withLen = (len, last = 0) => {
    const s = new Uint8Array(len);
    s.set(sig.subarray(0, Math.min(len, sig.length)));
    if (len > sig.length && last) s[len - 1] = last;
    return s;
  };
  const edit = (i, v) => {
    const s = new Uint8Array(sig);
    s[i] = v;
    return s;
  };
  const cases = [
    ['compressed, exact length', sig, true],
    // noble's variable-length verifier refuses padding (its padded verifier takes it, see above)
    ['zero-padded to 1,280', withLen(1280), true, false],
    ['padded to 1,280, last byte 1', withLen(1280, 1), false],
    ['zero-padded to 1,279', withLen(1279), false],
    ['zero-padded to 1,281', withLen(1281), false],
    ['one trailing zero byte', withLen(sig.length + 1), false],
    ['last byte dropped', withLen(sig.length - 1), false],
    ['header 0x2a', edit(0, 0x2a), false],
    ['header 0x39', edit(0, 0x39), false],
    ['nonce altered', edit(5, sig[5] ^ 1), false],
    ['s2 altered', edit(100, sig[100] ^ 0x10), false],
    ['header and nonce only', sig.subarray(0, 41), false],
    ['zero-padded to 1,462', withLen(1462), false],
  ];
  for (const [what, s, want, nobleWant = want] of cases) {
    const mineV = ours.verify(mine.pk, msg, s);
    const theirs = await pqc.verify(mine.pk, msg, s);
    assert.equal(mineV, want, `ours: ${what}`);
    assert.equal(theirs, mineV, `PQClean disagrees: ${what}`);
    assert.equal(falcon1024.verify(s, msg, mine.pk), nobleWant, `noble: ${what}`);
  }
});

test('pq-tool Falcon commands refuse bad hex and wrong lengths with exit status 2', () => {
  const cases = [
    ['falcon1024-keygen', 'zz'],
    ['falcon1024-keygen', '00'],
    ['falcon1024-verify', '00', '0g', '00'],
    ['falcon1024-sign', '00', '00', '00', hex(rand(48))],
  ];
  for (const args of cases) {
    let status = 0;
    try {
      execFileSync(TOOL, args, { stdio: 'pipe' });
    } catch (e) {
      status = e.status;
    }
    assert.equal(status, 2, `pq-tool ${args.join(' ')}`);
  }
  assert.deepEqual(tool('falcon1024-verify', '00', '', '00'), ['false']);
});
