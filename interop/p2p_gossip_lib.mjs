// Shared pieces of the gossip interop tests: js-libp2p nodes running @libp2p/gossipsub with the
// pelun-g4 settings, and our p2p-gossip-tool as a child process.
import { createHash } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { fail, localTransports, spawnTool, WAIT } from './p2p_common.mjs'

export { fail, watchdog, until, WAIT } from './p2p_common.mjs'

export const BLOCKS = 'pelun-g4/blocks/1'
export const ATTESTATIONS = 'pelun-g4/attestations/1'
export const TXS = 'pelun-g4/txs/1'
export const TOPICS = [BLOCKS, ATTESTATIONS, TXS]

let passed = 0
export function check (cond, msg) { if (!cond) fail(msg); else { passed++; console.log('ok -', msg) } }
export function summary () { console.log(`${passed} passed, 0 failed`) }

// The message id of the network: the first 16 bytes of SHA3-256 of the message data.
export function messageId (data) { return createHash('sha3-256').update(data).digest().subarray(0, 16) }

function topicParams (topicWeight, invalidWeight) {
  return {
    topicWeight,
    timeInMeshWeight: 0.1,
    timeInMeshQuantum: 1000,
    timeInMeshCap: 100,
    firstMessageDeliveriesWeight: 1.0,
    firstMessageDeliveriesDecay: 0.97,
    firstMessageDeliveriesCap: 100,
    meshMessageDeliveriesWeight: 0,
    meshMessageDeliveriesDecay: 0,
    meshMessageDeliveriesCap: 0,
    meshMessageDeliveriesThreshold: 0,
    meshMessageDeliveriesWindow: 0,
    meshMessageDeliveriesActivation: 0,
    meshFailurePenaltyWeight: 0,
    meshFailurePenaltyDecay: 0,
    invalidMessageDeliveriesWeight: invalidWeight,
    invalidMessageDeliveriesDecay: 0.5
  }
}

// The pelun-g4 score table. IP colocation is off here: every test node shares 127.0.0.1.
export const scoreParams = {
  topics: {
    [BLOCKS]: topicParams(0.5, -100),
    [ATTESTATIONS]: topicParams(0.4, -100),
    [TXS]: topicParams(0.3, -50)
  },
  topicScoreCap: 3600,
  appSpecificScore: () => 0,
  appSpecificWeight: 1.0,
  IPColocationFactorWeight: 0,
  IPColocationFactorThreshold: 3,
  IPColocationFactorWhitelist: new Set(),
  behaviourPenaltyWeight: -10,
  behaviourPenaltyThreshold: 0,
  behaviourPenaltyDecay: 0.2,
  decayInterval: 60000,
  decayToZero: 0.01,
  retainScore: 3600000
}
export const scoreThresholds = {
  gossipThreshold: -100,
  publishThreshold: -200,
  graylistThreshold: -400,
  acceptPXThreshold: 10,
  opportunisticGraftThreshold: 5
}

// A js node. pelun: our protocol ids, strict signing, our message id, explicit validation.
// Otherwise the library's defaults (the standard meshsub ids).
export async function startJs ({ pelun = true } = {}) {
  const opts = {
    fallbackToFloodsub: false,
    globalSignaturePolicy: 'StrictSign',
    msgIdFn: (msg) => messageId(msg.data),
    scoreParams,
    scoreThresholds,
    seenTTL: 30000,
    heartbeatInterval: 1000
  }
  if (pelun) opts.asyncValidation = true
  const node = await createLibp2p({
    start: false,
    ...localTransports(),
    services: { identify: identify(), pubsub: gossipsub(opts) }
  })
  // The library's `protocols` option is not honoured in this version; the ids it registers and
  // dials with live in this field, read when the service starts.
  if (pelun) node.services.pubsub.protocols = ['/pelun-g4/1.1.0', '/pelun-g4/1.0.0']
  await node.start()
  const received = []
  node.services.pubsub.addEventListener('gossipsub:message', (evt) => { received.push(evt.detail) })
  for (const t of TOPICS) node.services.pubsub.subscribe(t)
  return { node, pubsub: node.services.pubsub, received }
}

export function startGossipTool (args) {
  const lines = []
  const waiters = []
  const child = spawnTool('p2p-gossip-tool', '../build/bin', args, (line) => {
    const w = waiters.find(w => line.startsWith(w.prefix))
    if (w) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line) } else lines.push(line)
  })
  return {
    child,
    lines,
    send (cmd) { child.stdin.write(cmd + '\n') },
    // The next line starting with prefix (taken from those already printed, else awaited).
    wait (prefix, ms = WAIT) {
      const i = lines.findIndex(l => l.startsWith(prefix))
      if (i >= 0) return Promise.resolve(lines.splice(i, 1)[0])
      return new Promise((resolve, reject) => {
        const w = { prefix, resolve }
        waiters.push(w)
        setTimeout(() => {
          if (waiters.includes(w)) {
            waiters.splice(waiters.indexOf(w), 1)
            reject(new Error(`timed out waiting for "${prefix}"; output so far:\n${lines.join('\n')}`))
          }
        }, ms)
      })
    },
    // Lines starting with prefix printed so far (not taken).
    seen (prefix) { return lines.filter(l => l.startsWith(prefix)) },
    stop () { child.stdin.end(); setTimeout(() => child.kill(), 1000).unref() }
  }
}

