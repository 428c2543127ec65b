// What the post-quantum interop tests share: our side through pq-tool (PELUN_BIN_DIR), and hex.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import path from 'node:path';

const BIN = process.env.PELUN_BIN_DIR;
assert.ok(BIN, 'PELUN_BIN_DIR must name the directory holding pq-tool');
export { BIN };
export const TOOL = path.join(BIN, 'pq-tool');

export const hex = (b) => Buffer.from(b).toString('hex');
export const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));

// The random inputs a test draws all come from one seed, printed when the test fails;
// PELUN_TEST_SEED=<hex> replays it. seededRandom(label)(n) gives n bytes: SHAKE256 of the seed,
// the label and a counter.
export const TEST_SEED = process.env.PELUN_TEST_SEED || randomBytes(16).toString('hex');
process.on('exit', (code) => {
  if (code !== 0) console.error(`random inputs were drawn from PELUN_TEST_SEED=${TEST_SEED}`);
});
export const seededRandom = (label) => {
  let i = 0;
  return (n) => new Uint8Array(createHash('shake256', { outputLength: n }).update(`${TEST_SEED}/${label}/${i++}`).digest());
};
// pq-tool's output lines.
export const tool = (...args) => execFileSync(TOOL, args, { encoding: 'utf8' }).trim().split('\n');

// Key generation of one scheme ('mldsa65', 'falcon1024') from a seed.
export const toolKeygen = (scheme) => (seed) => {
  const [pk, sk] = tool(`${scheme}-keygen`, hex(seed));
  return { pk: unhex(pk), sk: unhex(sk) };
};

// Verification of one scheme; pq-tool must print true or false.
export const toolVerify = (scheme) => (pk, msg, sig) => {
  const out = tool(`${scheme}-verify`, hex(pk), hex(msg), hex(sig))[0];
  assert.ok(out === 'true' || out === 'false', `pq-tool printed ${out}`);
  return out === 'true';
};

// pq-tool's exit status for these arguments (0 when it succeeds).
export const toolStatus = (args) => {
  let status = 0;
  try {
    execFileSync(TOOL, args, { stdio: 'pipe' });
  } catch (e) {
    status = e.status;
  }
  return status;
};
