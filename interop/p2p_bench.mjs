// Noise + yamux throughput with 4 MiB messages, one stream each: js -> js (baseline), js -> ours,
// ours -> js; connection set-up time js -> ours and js -> js. Prints MB/s and ratios.
// Run: PELUN_BIN_DIR=build-full/bin node --import ./polyfill.mjs p2p_bench.mjs
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { randomBytes } from 'node:crypto'
import { startJs, startTool, readAll, sendAll, HASH } from './p2p_lib.mjs'

const N = 20
// js-libp2p reports some connection resets of its own redials as uncaught errors; they do not
// touch the figures.
process.on('uncaughtException', (e) => console.error('js:', e.message))
const MSG = 4 << 20
const big = randomBytes(MSG)

async function jsSend (from, peer) {
  const t0 = performance.now()
  for (let i = 0; i < N; i++) {
    const s = await from.dialProtocol(peer, HASH)
    await sendAll(s, big)
    await readAll(s)
  }
  return (N * MSG / 1e6) / ((performance.now() - t0) / 1000)
}

// js-libp2p accepts at most 5 inbound connections per second from one host, so the dials are
// spaced out; only the dial itself is timed.
async function setup (from, addr, peer) {
  let total = 0
  for (let i = 0; i < 10; i++) {
    const t0 = performance.now()
    await from.dial(addr)
    total += performance.now() - t0
    await from.hangUp(peer)
    await new Promise(r => setTimeout(r, 250))
  }
  return total / 10
}

const a = await startJs()
const b = await startJs()
const tool = startTool(['--listen', '/ip4/127.0.0.1/tcp/0'])
const ourId = (await tool.wait('peer-id ')).split(' ')[1]
const ourAddr = multiaddr(`${(await tool.wait('listening ')).split(' ')[1]}/p2p/${ourId}`)

await a.dial(b.getMultiaddrs()[0])
await a.dial(ourAddr)
const jsjs = await jsSend(a, b.peerId)
const jsours = await jsSend(a, peerIdFromString(ourId))
let t0 = performance.now()
for (let i = 0; i < N; i++) { tool.send(`hash ${a.peerId} ${MSG}`); await tool.wait('hash ', 30000) }
const oursjs = (N * MSG / 1e6) / ((performance.now() - t0) / 1000)
await a.hangUp(b.peerId)
await a.hangUp(peerIdFromString(ourId))
const setupJs = await setup(a, b.getMultiaddrs()[0], b.peerId)
const setupOurs = await setup(a, ourAddr, peerIdFromString(ourId))

console.log(`throughput js -> js     ${jsjs.toFixed(1)} MB/s`)
console.log(`throughput js -> ours   ${jsours.toFixed(1)} MB/s (ratio to js -> js ${(jsours / jsjs).toFixed(2)})`)
console.log(`throughput ours -> js   ${oursjs.toFixed(1)} MB/s (ratio to js -> js ${(oursjs / jsjs).toFixed(2)})`)
console.log(`set-up js -> js         ${setupJs.toFixed(2)} ms`)
console.log(`set-up js -> ours       ${setupOurs.toFixed(2)} ms (ratio ${(setupOurs / setupJs).toFixed(2)})`)
tool.stop()
await a.stop()
await b.stop()
process.exit(0)
