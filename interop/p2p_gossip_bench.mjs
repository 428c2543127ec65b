// Gossip through a line of three js-libp2p nodes (js1 - js2 - js3) with the pelun-g4 settings of
// p2p_gossip_lib.mjs (our protocol ids, strict signing, the SHA3 message id, explicit validation,
// the score table): js1 publishes, js2 accepts and forwards, js3 accepts. The js line beside
// bench/p2p_gossip_bench.cpp (the libp2p layer's line) and bench/p2p_node_bench.cpp (the node's):
// latency of single messages from the publish on js1 to the delivery on js3, and messages per
// second, for 1 KiB, 100 KiB and 1 MiB payloads. Prints the machine load before and after.
// Run: PELUN_BIN_DIR=build/bin node --import ./polyfill.mjs p2p_gossip_bench.mjs
import { randomBytes } from 'node:crypto'
import { loadavg } from 'node:os'
import { startJs, until, BLOCKS } from './p2p_gossip_lib.mjs'

const load = (when) => console.log(`load average ${when}: ${loadavg().map(l => l.toFixed(2)).join(' ')}`)
load('before the run')

const nodes = [await startJs(), await startJs(), await startJs()]
const [js1, js2, js3] = nodes
const id = (n) => n.node.peerId.toString()

// js2 and js3 accept every message at once; js3 counts them and wakes whoever waits for a count.
let delivered = 0
let waiter = null
for (const n of [js2, js3]) {
  n.pubsub.addEventListener('gossipsub:message', (evt) => {
    const { msgId, propagationSource } = evt.detail
    n.pubsub.reportMessageValidationResult(msgId, propagationSource.toString(), 'accept')
    n.received.length = 0 // the library's copy is not needed here
    if (n === js3) {
      delivered++
      if (waiter && delivered >= waiter.n) { const w = waiter; waiter = null; w.resolve() }
    }
  })
}
function deliveredAtLeast (n, ms) {
  if (delivered >= n) return Promise.resolve()
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`messages lost: ${delivered} of ${n} delivered`)), ms)
    waiter = { n, resolve: () => { clearTimeout(t); resolve() } }
  })
}

await js1.node.dial(js2.node.getMultiaddrs()[0])
await js3.node.dial(js2.node.getMultiaddrs()[0])
const meshed = (a, b) => a.pubsub.getMeshPeers(BLOCKS).includes(id(b))
await until(() => meshed(js1, js2) && meshed(js2, js1) && meshed(js2, js3) && meshed(js3, js2), 30000, 'the line\'s meshes')
if (js1.node.getConnections(js3.node.peerId).length > 0) throw new Error('js1 and js3 are connected: not a line')
// Let the meshes settle past a few heartbeats, then start from a quiet line.
await new Promise(resolve => setTimeout(resolve, 3000))

let counter = 0
function payload (size) {
  const b = randomBytes(size)
  b.writeUInt32LE(++counter, 0) // distinct data, distinct message ids
  return b
}

const KiB = 1024
const MiB = 1024 * KiB
const label = (size) => size >= MiB ? `${size / MiB} MiB` : `${size / KiB} KiB`

async function latency (size, rounds) {
  let total = 0
  for (let i = 0; i < rounds; i++) {
    const data = payload(size)
    const target = delivered + 1
    const t0 = performance.now()
    await js1.pubsub.publish(BLOCKS, data)
    await deliveredAtLeast(target, 10000)
    total += performance.now() - t0
  }
  return total / rounds
}

async function throughput (size, batch, minMs) {
  let sent = 0
  const t0 = performance.now()
  while (performance.now() - t0 < minMs) {
    const target = delivered + batch
    // The whole batch is handed over before any publish is awaited, as our benchmarks do.
    const pubs = []
    for (let i = 0; i < batch; i++) pubs.push(js1.pubsub.publish(BLOCKS, payload(size)))
    await Promise.all(pubs)
    await deliveredAtLeast(target, 60000)
    sent += batch
  }
  return sent / ((performance.now() - t0) / 1000)
}

for (const [size, rounds, batch] of [[KiB, 200, 256], [100 * KiB, 100, 32], [MiB, 30, 8]]) {
  await latency(size, 5) // warm-up
  const ms = await latency(size, rounds)
  const rate = await throughput(size, batch, 3000)
  console.log(`js line ${label(size).padEnd(8)} latency ${ms.toFixed(3)} ms   ${rate.toFixed(0)} messages/s`)
}
load('after the run')
for (const n of nodes) await n.node.stop()
process.exit(0)
