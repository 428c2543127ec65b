// The halves of hybrid keys and signatures cross-checked with @noble/post-quantum and PQClean:
// our hybrid signatures split into an ML-DSA-65 and a Falcon-1024 signature that both peers accept,
// and hybrid signatures assembled from the peers' halves verify with ours.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { falcon1024 } from '@noble/post-quantum/falcon.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import pqclean from 'pqclean';
import { hex, unhex, tool, toolStatus, seededRandom } from './pq_tool.mjs';

const rand = seededRandom('hybrid');
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) {
    out.set(p, o);
    o += p.length;
  }
  return out;
};
const ENV1 = new Uint8Array([0x7e, 0x3a, 0x01, 0x00]);
const ML_PK = 1952, ML_SK = 4032, ML_SIG = 3309;

const pqVerify = async (alg, pk, msg, sig) => {
  try {
    return await new pqclean.sign.PublicKey(alg, pk).verify(msg, sig);
  } catch {
    return false;
  }
};
const pqSign = async (alg, sk, msg) => new Uint8Array(await new pqclean.sign.PrivateKey(alg, sk).sign(msg));
const hybridVerify = (pk, msg, sig) => tool('hybrid-verify', hex(pk), hex(msg), hex(sig))[0] === 'true';

test('our hybrid signature halves verify with noble and PQClean', async () => {
  for (let i = 0; i < 3; i++) {
    const [pkHex, skHex] = tool('hybrid-keygen');
    const pk = unhex(pkHex);
    assert.equal(pk.length, 3749);
    assert.equal(skHex.length / 2, 6341);
    const msg = rand(32);
    const sig = unhex(tool('hybrid-sign', skHex, hex(msg))[0]);
    assert.ok(hybridVerify(pk, msg, sig));
    const mlPk = pk.subarray(4, 4 + ML_PK), faPk = pk.subarray(4 + ML_PK);
    const mlSig = sig.subarray(4, 4 + ML_SIG), faSig = sig.subarray(4 + ML_SIG);
    assert.ok(faSig.length <= 1462);
    assert.ok(ml_dsa65.verify(mlSig, msg, mlPk), 'noble refused the ML-DSA-65 half');
    assert.ok(falcon1024.verify(faSig, msg, faPk), 'noble refused the Falcon-1024 half');
    assert.ok(await pqVerify('ml-dsa-65', mlPk, msg, mlSig), 'PQClean refused the ML-DSA-65 half');
    assert.ok(await pqVerify('falcon-1024', faPk, msg, faSig), 'PQClean refused the Falcon-1024 half');
  }
});

test('hybrid keys and signatures built from the peers\' halves verify with ours', async () => {
  const msg = rand(32);
  // noble keys, noble halves
  const ml = ml_dsa65.keygen(rand(32));
  const fa = falcon1024.keygen(rand(48));
  const pk = concat(ENV1, ml.publicKey, fa.publicKey);
  const sig = concat(ENV1, ml_dsa65.sign(msg, ml.secretKey), falcon1024.sign(msg, fa.secretKey));
  assert.ok(hybridVerify(pk, msg, sig), 'noble halves refused');
  // the raw 3,745-byte key and the signature without envelope
  assert.ok(hybridVerify(pk.subarray(4), msg, sig.subarray(4)));
  // PQClean halves over the same keys, and our hybrid-sign with the peers' secret keys
  const pqSig = concat(ENV1, await pqSign('ml-dsa-65', ml.secretKey, msg), await pqSign('falcon-1024', fa.secretKey, msg));
  assert.ok(hybridVerify(pk, msg, pqSig), 'PQClean halves refused');
  const sk = concat(ENV1, ml.secretKey, fa.secretKey);
  const ourSig = unhex(tool('hybrid-sign', hex(sk), hex(msg))[0]);
  assert.ok(ml_dsa65.verify(ourSig.subarray(4, 4 + ML_SIG), msg, ml.publicKey));
  assert.ok(falcon1024.verify(ourSig.subarray(4 + ML_SIG), msg, fa.publicKey));
  // a PQClean key pair for each half
  const pml = await pqclean.sign.generateKeyPair('ml-dsa-65');
  const pfa = await pqclean.sign.generateKeyPair('falcon-1024');
  const pk2 = concat(ENV1, new Uint8Array(pml.publicKey.export()), new Uint8Array(pfa.publicKey.export()));
  const sig2 = concat(ENV1, new Uint8Array(await pml.privateKey.sign(msg)), new Uint8Array(await pfa.privateKey.sign(msg)));
  assert.ok(hybridVerify(pk2, msg, sig2), 'PQClean key pair refused');
  // any altered half is refused
  const bad = new Uint8Array(sig2);
  bad[4 + ML_SIG + 50] ^= 1;
  assert.equal(hybridVerify(pk2, msg, bad), false);
  const bad2 = new Uint8Array(sig2);
  bad2[4 + 10] ^= 1;
  assert.equal(hybridVerify(pk2, msg, bad2), false);
});

test('pq-tool hybrid commands: 32-byte messages only, errors as exit statuses', () => {
  const status = (...args) => toolStatus(args);
  assert.equal(status('hybrid-sign', '00', hex(rand(31))), 2);
  assert.equal(status('hybrid-verify', '00', hex(rand(33)), '00'), 2);
  assert.equal(status('hybrid-sign', 'xyz', hex(rand(32))), 2);
  assert.equal(status('hybrid-sign', '7e3a01', hex(rand(32))), 1);
  assert.deepEqual(tool('hybrid-verify', '00', hex(rand(32)), '00'), ['false']);
});
