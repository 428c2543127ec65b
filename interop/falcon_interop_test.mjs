// Falcon-1024 against two independent implementations: PQClean's reference C code and
// @noble/post-quantum. PQClean runs twice: natively through pqclean-falcon1024 (its own build from
// `npm ci`, driven with chosen randomness), which gives the expected keys and signatures byte for
// byte for the same 48-byte seed, nonce and sampler seed; and through the npm package's bindings
// (keys and signatures cross-verify both ways, its padded form included; which encodings verify is
// compared with its detached verifier case by case). noble must give the same bytes too.
// Our side runs through pq-tool (PELUN_BIN_DIR). Every input is fixed: the same run every time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { falcon1024, falcon1024padded } from '@noble/post-quantum/falcon.js';
import pqclean from 'pqclean';
import { BIN, TOOL, hex, unhex, tool, toolKeygen, toolVerify, toolStatus } from './pq_tool.mjs';

const ORACLE = path.join(BIN, 'pqclean-falcon1024');
assert.ok(existsSync(ORACLE), `${ORACLE} missing: configure the build after \`npm ci\` in interop/`);

// Deterministic test inputs: SHAKE256 of a label and a counter.
const stream = (label) => {
  let i = 0;
  return (n) => new Uint8Array(createHash('shake256', { outputLength: n }).update(`${label}/${i++}`).digest());
};

const ours = {
  keygen: toolKeygen('falcon1024'),
  sign: (sk, msg, nonce, seed) => unhex(tool('falcon1024-sign', hex(sk), hex(msg), hex(nonce), hex(seed))[0]),
  verify: toolVerify('falcon1024'),
};

// PQClean natively, on chosen randomness.
const oracle = {
  // one [pk, sk] pair (hex) per seed, in order
  keygen: async (seedsHex) => {
    const out = await new Promise((resolve, reject) => {
      const child = execFile(ORACLE, ['keygen'], { maxBuffer: 1 << 28 }, (err, stdout) =>
        err ? reject(err) : resolve(stdout));
      child.stdin.end(seedsHex.join('\n') + '\n');
    });
    return out.trim().split('\n').map((l) => l.split(' '));
  },
  sign: (sk, msg, nonce, seed, padded = false) =>
    unhex(execFileSync(ORACLE, [padded ? 'sign-padded' : 'sign', hex(sk), hex(msg), hex(nonce), hex(seed)], {
      encoding: 'utf8',
    }).trim()),
};

const pqc = {
  verify: async (pk, msg, sig, alg = 'falcon-1024') => {
    try {
      return await new pqclean.sign.PublicKey(alg, pk).verify(msg, sig);
    } catch {
      return false;
    }
  },
};

// noble may wipe what its randomness callback returns: hand it fresh copies.
const fixedRandom = (nonce, seed) => (n) => new Uint8Array(n === 40 ? nonce : seed);

// Seeds on which a key generation that rejected (f, g) differently from the reference (an
// NTRUSolve that was correct but did not reproduce the reference's arithmetic) gave other keys.
const REGRESSION_SEEDS = [
  '5d1a8436154564507964d8d5e10fc5652c7d35c10123264367fe5f19eb4fc5ecd49fe3899270b03a44f4ba0088006c9d',
  '801f1502e8eb47bb3628f3ead6a31fe4431f0a1414466f45e19b22f876bee373374b5760e7f4d33c4c937f9f85b80277',
  'cd2c9f6e8a2645a0e0f37f757f101f252a9c01de2c9fd911d1ad5b152bd4e5255e2006e550f0c36ecae4ace814470a16',
  'e45170d9b900c508065fb57a56f91b9237d43d7ad3794811ba8fba93c3cdb8dc7b8338325b10590123304430678de934',
  'e5c2d6f369c9908c4a1935db1500de4b5e67b68e1c32fe4932289c36a8a583fa0419cd87948473aa37f7f752319d10d7',
  '6bcad94d4b19fc6117fc2e0a715a941db55fd3cd0695aad9c2bd5d53451cd15a653c42e79458590f4cc1776a80f8018b',
  '65512bf7452b9424f7077667b8d3dc4152e7073b6864e4e8e8dea501ba4d5fea1199aed10957ab64431b09753aff6b72',
  '0ad88761b3f881f121d7f993e287f26ea6673b0a1d87bd6f81cb4bb24b170b37270f87e763fa991a3c3b9a256d27a60c',
  '74ae8091296896ea71c2cd1f9efbf430acfb0220fd8f21ddd7514cc45c0b576b143036e6b11b057b25e8e6ede8673359',
  'c21d77a1ea06368b0f0d44e9967869562e867ba17c5bbac0b83b601354125ec513d407c1cc9affa1bcf5470afc0c5562',
  'c4047c2cb76af57e09fd017e8f0014bb71bbe8d51e9ca870d8c7fba62bcaaf50c8c75ac17cb149b607421540385e0642',
  '724b0e76fbb2072d6c2aab781c86d828f5a498bca3f76dd5eee03862fc550085917180147ae52fccc02ea71ba7772939',
  'c88942f1ef915e065f8609477b930e78218a72513ac9da989852d18918b8b94e03da024c08e6a09c6b0b9cf5ba9bb157',
  '1fd91ebc98c80e0fb05033e7303ac123ce74800447ff0888fa4bb7e26cf79b08befb9486493e6f237073314f3f8ec207',
  '55209da62178de774d428ff94830a7071de2671220cf049d1571260c0ae3807e867bec71eb9302be63c29f6ddcf681a6',
  '801c29a8f21d0b9687dea984867d7b61de4993cef8148886e9e8d63aafc4eea64e695e65e299bf337f48cff22e0a48ff',
  '8f9704ee0b6f065b230cf5cdd64258254791619ca6fcd02456592e7220dfc6a99f3a9e764fd67677175b2bef3bf3c62d',
  '54777afae3ed35f554353ef03605df6ca392c1ca06988a5b40fad473ca4396a38b0240d3f130a55e77c196963c98d411',
  'f9ff325dbc24e7132a1bda9ad70cae4e5bc05a6174dcc3061b1c083868843b994a0e24603aa763aeac44b2756844a45a',
  '0887ea5a9b9a6435659980e8eae58696aef2d937e32d49303ee44ef1059c6c4182e6d68aedd44da8bf9a52113d3e3d85',
  '4cd4b413c58c8162a3b7cb7fd4b112d208bfc695ce1972013e5beebff29683d9cbd9fbc3f7ce0ac962c11f7455d84f5e',
  'f5a5ae3575631178dbbe847e8928064a6c180da4117a28447d8b80ab3eef99f6457aca8384800c4c418d80ee57e8f77c',
  '01e3833278fe6888727a88f382a3404159101208e475cb8cb7d2b002f39410c27d8dd2a0189cbd11af3a1f78f7b4443d',
  'ee4fa227ee0abc12f7caf338ed10825c0bb9a5566dcc1abdff491a48155c4297d7d8a6428f594c70d2a9625e9c20054c',
  '9f1fefd4459608b959d25e64f1a55e6e4adeddaa000a2e41f41f3d7a7861e6d8b18d327c28b3c77f830669c75663753a',
  'ab629c62833677763d6a99718384e12c06b853700d26fd19339eb8fc6ca98e3af7793e4f4cf842571e5dde4cca3e3a61',
  '8a66a7223ae2a849ae56ae08c0248fdfb261dec6757681ea746b5f187e726fb74d0ec3f69061c2c795c0b9d000800c8b',
  '1342031ce992c334b09be121b449548cea292b49d3602e51dc3eff5d021af84cc699e484f85fdd2f6b28f3ecebe66516',
  '36431390d45eb0a2fabd21465b16e9046f6135503fa5d8e79d680a20d6f2f3bdb7b3e6fc36ba2a4f8cf025ab949011b7',
  'd089f1f823d8032f41e7982906e6c6ac007faa4b533809aea3163b9d3a98f7a66480b5df392ca866edcd69e03cd0c373',
  'ec0c0e0451a436aba59485ce74fb7c5daca99591509c40848745d768ce79802a58f19fbed209c83cc9c34bdc27259785',
];
// (the third one is also one on which noble's key generation does not follow the reference)
// and a fixed list of others
const MORE_SEEDS = Array.from({ length: 192 }, (_, i) =>
  createHash('shake256', { outputLength: 48 }).update(`falcon1024 keygen seed ${i}`).digest('hex'));

const execFileP = promisify(execFile);

test('key generation: the same keys as PQClean for every fixed seed', async () => {
  const seeds = [...REGRESSION_SEEDS, ...MORE_SEEDS];
  const expected = oracle.keygen(seeds);
  const mine = new Array(seeds.length);
  let next = 0;
  const worker = async () => {
    while (next < seeds.length) {
      const i = next++;
      const { stdout } = await execFileP(TOOL, ['falcon1024-keygen', seeds[i]], { encoding: 'utf8' });
      mine[i] = stdout.trim().split('\n');
    }
  };
  await Promise.all([worker(), worker()]);
  const theirs = await expected;
  assert.equal(theirs.length, seeds.length);
  const differ = seeds.filter((s, i) => mine[i][0] !== theirs[i][0] || mine[i][1] !== theirs[i][1]);
  assert.deepEqual(differ, [], `keys differ from PQClean's for ${differ.length} of ${seeds.length} seeds`);
});

// noble is an independent implementation with its own rare key-generation divergences from the
// reference (it rejects or keeps some (f, g) differently): where its keys differ while PQClean's
// equal ours, the seed is recorded and noble skipped for it; everywhere else it must agree.
test('same seeds: keys and signatures equal PQClean and @noble/post-quantum byte for byte', async (t) => {
  const rand = stream('same seeds: keys and signatures equal PQClean and @noble/post-quantum byte for byte');
  const messages = [new Uint8Array(0), rand(32), rand(1), rand(700)];
  const seeds = [...REGRESSION_SEEDS.slice(0, 3).map(unhex), rand(48), rand(48)];
  const expected = await oracle.keygen(seeds.map(hex));
  const nobleDiffers = [];
  for (let i = 0; i < seeds.length; i++) {
    const seed = seeds[i];
    const mine = ours.keygen(seed);
    assert.equal(hex(mine.pk), expected[i][0], `public key against PQClean, seed ${hex(seed)}`);
    assert.equal(hex(mine.sk), expected[i][1], `secret key against PQClean, seed ${hex(seed)}`);
    const msg = messages[i % messages.length];
    const nonce = rand(40);
    const sseed = rand(48);
    const sig = ours.sign(mine.sk, msg, nonce, sseed);
    assert.equal(hex(sig), hex(oracle.sign(mine.sk, msg, nonce, sseed)), `signature against PQClean, seed ${hex(seed)}`);
    assert.ok(sig.length <= 1462 && sig[0] === 0x3a);

    const noble = falcon1024.keygen(new Uint8Array(seed));
    if (hex(noble.publicKey) !== hex(mine.pk)) {
      nobleDiffers.push(hex(seed));
      t.diagnostic(`noble's key differs from PQClean's and ours, seed ${hex(seed)}: noble skipped`);
    } else {
      assert.equal(hex(mine.sk), hex(noble.secretKey), `secret key against noble, seed ${hex(seed)}`);
    }
    // noble signs with our key whatever its own key generation gave
    const nobleSig = falcon1024.sign(msg, mine.sk, { random: fixedRandom(nonce, sseed) });
    assert.equal(hex(sig), hex(nobleSig), `signature against noble, seed ${hex(seed)}`);
    assert.ok(falcon1024.verify(sig, msg, mine.pk));
  }
  assert.ok(nobleDiffers.length <= 1, `noble's keys differ for ${nobleDiffers.length} of ${seeds.length} seeds`);
});

test('PQClean keys and signatures verify with ours, ours with PQClean', async () => {
  const rand = stream('PQClean keys and signatures verify with ours, ours with PQClean');
  const seeds = [rand(48), rand(48), rand(48)];
  const theirKeys = await oracle.keygen(seeds.map(hex));
  for (let i = 0; i < seeds.length; i++) {
    const msg = rand(32);
    const pk = unhex(theirKeys[i][0]);
    const sk = unhex(theirKeys[i][1]);
    const sig = oracle.sign(sk, msg, rand(40), rand(48));
    assert.ok(ours.verify(pk, msg, sig), 'PQClean signature refused by us');
    assert.ok(await pqc.verify(pk, msg, sig), 'PQClean signature refused by its own bindings');

    const mine = ours.keygen(rand(48));
    const ourSig = ours.sign(mine.sk, msg, rand(40), rand(48));
    assert.ok(await pqc.verify(mine.pk, msg, ourSig), 'our signature refused by PQClean');
    const theirSig = oracle.sign(mine.sk, msg, rand(40), rand(48));
    assert.ok(ours.verify(mine.pk, msg, theirSig), 'PQClean signature with our key refused by us');
  }
});

test('padded (1,280-byte) signatures of PQClean and noble verify with ours', async () => {
  const rand = stream('padded (1,280-byte) signatures of PQClean and noble verify with ours');
  const mine = ours.keygen(rand(48));
  const msg = rand(32);
  const padded = oracle.sign(mine.sk, msg, rand(40), rand(48), true);
  assert.equal(padded.length, 1280);
  assert.ok(ours.verify(mine.pk, msg, padded), 'PQClean padded signature refused');
  assert.ok(await pqc.verify(mine.pk, msg, padded, 'falcon-padded-1024'));
  const noblePadded = falcon1024padded.sign(msg, mine.sk, { random: fixedRandom(rand(40), rand(48)) });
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
  const rand = stream('which encodings verify: ours agrees with PQClean detached verifier case by case');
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
  const rand = stream('pq-tool Falcon commands refuse bad hex and wrong lengths with exit status 2');
  const cases = [
    ['falcon1024-keygen', 'zz'],
    ['falcon1024-keygen', '00'],
    ['falcon1024-verify', '00', '0g', '00'],
    ['falcon1024-sign', '00', '00', '00', hex(rand(48))],
  ];
  for (const args of cases) {
    assert.equal(toolStatus(args), 2, `pq-tool ${args.join(' ')}`);
  }
  assert.deepEqual(tool('falcon1024-verify', '00', '', '00'), ['false']);
});
