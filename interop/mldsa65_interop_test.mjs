// ML-DSA-65 against two independent implementations: @noble/post-quantum (same xi and rnd give
// byte-identical keys and signatures) and PQClean's reference C code, natively built (signatures
// cross-verify both ways). A flipped byte in the message, key or signature is refused by all.
// Our side runs through pq-tool (PELUN_BIN_DIR).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import pqclean from 'pqclean';
import { hex, unhex, tool, toolKeygen, toolVerify, toolStatus, seededRandom } from './pq_tool.mjs';

const ours = {
  keygen: toolKeygen('mldsa65'),
  sign: (sk, msg, rnd) => unhex(tool('mldsa65-sign', hex(sk), hex(msg), hex(rnd))[0]),
  verify: toolVerify('mldsa65'),
};

const pqc = {
  keypair: () => pqclean.sign.generateKeyPair('ml-dsa-65'),
  pub: (pk) => new pqclean.sign.PublicKey('ml-dsa-65', pk),
  priv: (sk) => new pqclean.sign.PrivateKey('ml-dsa-65', sk),
};

const flipped = (b, i, bit = 1) => {
  const c = new Uint8Array(b);
  c[i] ^= bit;
  return c;
};

test('same xi and rnd: keys and signatures equal @noble/post-quantum byte for byte', () => {
  const randomBytes = seededRandom('same xi and rnd');
  const messages = [new Uint8Array(0), randomBytes(32), randomBytes(1), randomBytes(1000)];
  for (let i = 0; i < 6; i++) {
    const seed = randomBytes(32);
    const mine = ours.keygen(seed);
    const noble = ml_dsa65.keygen(new Uint8Array(seed));
    assert.equal(hex(mine.pk), hex(noble.publicKey), `public key, seed ${hex(seed)}`);
    assert.equal(hex(mine.sk), hex(noble.secretKey), `secret key, seed ${hex(seed)}`);
    const msg = messages[i % messages.length];
    const rnd = i === 0 ? new Uint8Array(32) : randomBytes(32);
    const sig = ours.sign(mine.sk, msg, rnd);
    const nobleSig = ml_dsa65.sign(msg, noble.secretKey, { extraEntropy: new Uint8Array(rnd) });
    assert.equal(hex(sig), hex(nobleSig), `signature, seed ${hex(seed)} rnd ${hex(rnd)}`);
    assert.ok(ml_dsa65.verify(sig, msg, noble.publicKey));
  }
});

test('PQClean signatures verify with ours and ours with PQClean', async () => {
  const randomBytes = seededRandom('PQClean and ours');
  for (let i = 0; i < 4; i++) {
    // PQClean's own keys and signatures, checked by us.
    const { publicKey, privateKey } = await pqc.keypair();
    const msg = randomBytes(32);
    const sig = new Uint8Array(await privateKey.sign(msg));
    const pk = new Uint8Array(publicKey.export());
    assert.equal(sig.length, 3309);
    assert.ok(ours.verify(pk, msg, sig), 'PQClean signature refused by us');

    // Our keys and signatures, checked by PQClean; PQClean signing with our secret key.
    const mine = ours.keygen(randomBytes(32));
    const ourSig = ours.sign(mine.sk, msg, randomBytes(32));
    assert.ok(await pqc.pub(mine.pk).verify(msg, ourSig), 'our signature refused by PQClean');
    const theirSig = new Uint8Array(await pqc.priv(mine.sk).sign(msg));
    assert.ok(ours.verify(mine.pk, msg, theirSig), 'PQClean signature with our key refused by us');
  }
});

test('a flipped byte anywhere is refused by all three', async () => {
  const randomBytes = seededRandom('a flipped byte');
  const mine = ours.keygen(randomBytes(32));
  const msg = randomBytes(32);
  const sig = ours.sign(mine.sk, msg, randomBytes(32));
  const pub = pqc.pub(mine.pk);
  assert.ok(ours.verify(mine.pk, msg, sig));
  assert.ok(await pub.verify(msg, sig));

  const cases = [];
  // Signature: c~ (0..47), z (48..3247), hint positions (3248..3302) and counts (3303..3308).
  for (const i of [0, 47, 48, 49, 700, 1500, 2333, 3247, 3248, 3260, 3302, 3303, 3306, 3308]) {
    cases.push({ what: `signature byte ${i}`, pk: mine.pk, msg, sig: flipped(sig, i) });
  }
  for (let k = 0; k < 6; k++) {
    const i = Buffer.from(randomBytes(4)).readUInt32LE(0) % sig.length;
    cases.push({ what: `signature byte ${i} (random)`, pk: mine.pk, msg, sig: flipped(sig, i, 1 << (k % 8)) });
  }
  // Public key: rho (0..31) and t1 (32..1951).
  for (const i of [0, 31, 32, 500, 1951]) {
    cases.push({ what: `public key byte ${i}`, pk: flipped(mine.pk, i), msg, sig });
  }
  for (const i of [0, 31]) cases.push({ what: `message byte ${i}`, pk: mine.pk, msg: flipped(msg, i), sig });

  for (const c of cases) {
    assert.equal(ours.verify(c.pk, c.msg, c.sig), false, `ours accepted ${c.what}`);
    assert.equal(ml_dsa65.verify(c.sig, c.msg, c.pk), false, `noble accepted ${c.what}`);
    let theirs;
    try {
      theirs = await pqc.pub(c.pk).verify(c.msg, c.sig);
    } catch {
      theirs = false;
    }
    assert.equal(theirs, false, `PQClean accepted ${c.what}`);
  }
});

test('pq-tool refuses bad hex with exit status 2', () => {
  for (const args of [['mldsa65-keygen', 'zz'], ['mldsa65-verify', '00', '0g', '00'], ['mldsa65-keygen', '00']]) {
    assert.equal(toolStatus(args), 2, `pq-tool ${args.join(' ')}`);
  }
  assert.deepEqual(tool('mldsa65-verify', '00', '', '00'), ['false']);
});
