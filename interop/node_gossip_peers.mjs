// js-libp2p gossip peers with the pelun-g4 settings, driven line by line by a test that runs node
// processes (node_gossip_*_test.py). One command a line on standard input; answers and events a line
// on standard output:
//
//   start NAME                      -> started NAME PEER_ID
//   dial NAME MULTIADDR             -> ready NAME PEER_ID   (once the peer counts it as a subscriber of
//                                                            the three topics)
//   publish NAME TOPIC HEX          -> published NAME TOPIC RECIPIENTS | publish-error NAME TEXT
//   heartbeats NAME N               -> heartbeats NAME      (after NAME's gossip ran N more heartbeats)
//   conns NAME                      -> conns NAME PEER_ID,PEER_ID,...
//   stop NAME                       -> stopped NAME
//   every message a peer receives   -> message NAME TOPIC AUTHOR SOURCE MSG_ID_HEX DATA_HEX
//
// Commands for one peer run in the order given (a burst of publishes leaves in that order); a wait
// for heartbeats starts in its turn and lets the next commands run beside it. Received messages are
// reported Ignore at once, so that the js peers forward nothing of their own accord. A command that
// fails prints "error TEXT".
import readline from 'node:readline'
import { multiaddr } from '@multiformats/multiaddr'
import { startJs, until, WAIT, TOPICS } from './p2p_gossip_lib.mjs'

const peers = new Map()
const queues = new Map()  // name -> the promise of its last command
const hex = (b) => Buffer.from(b).toString('hex')
const say = (line) => process.stdout.write(line + '\n')

function get (name) {
  const p = peers.get(name)
  if (!p) throw new Error(`no peer ${name}`)
  return p
}

const commands = {
  async start (name) {
    const js = await startJs()
    peers.set(name, js)
    js.pubsub.addEventListener('gossipsub:message', (evt) => {
      const { msg, msgId, propagationSource } = evt.detail
      say(`message ${name} ${msg.topic} ${msg.from?.toString() ?? '-'} ${propagationSource.toString()} ` +
        `${Buffer.from(msgId, 'base64').toString('hex')} ${hex(msg.data)}`)
      js.pubsub.reportMessageValidationResult(msgId, propagationSource.toString(), 'ignore')
    })
    say(`started ${name} ${js.node.peerId.toString()}`)
  },
  async dial (name, addr) {
    const js = get(name)
    const conn = await js.node.dial(multiaddr(addr))
    const id = conn.remotePeer.toString()
    await until(() => TOPICS.every(t => js.pubsub.getSubscribers(t).map(String).includes(id)), WAIT,
      `${name} seeing ${id} subscribed`)
    say(`ready ${name} ${id}`)
  },
  async publish (name, topic, data) {
    try {
      const r = await get(name).pubsub.publish(topic, Buffer.from(data, 'hex'))
      say(`published ${name} ${topic} ${r.recipients.length}`)
    } catch (e) {
      say(`publish-error ${name} ${e.message ?? e}`)
    }
  },
  async heartbeats (name, n) {
    const { pubsub } = get(name)
    let left = Number(n)
    await new Promise((resolve) => {
      const on = () => { if (--left <= 0) { pubsub.removeEventListener('gossipsub:heartbeat', on); resolve() } }
      pubsub.addEventListener('gossipsub:heartbeat', on)
    })
    say(`heartbeats ${name}`)
  },
  async conns (name) {
    say(`conns ${name} ${get(name).node.getConnections().map(c => c.remotePeer.toString()).join(',')}`)
  },
  async stop (name) {
    await get(name).node.stop()
    peers.delete(name)
    say(`stopped ${name}`)
  }
}

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', (line) => {
  const [cmd, ...args] = line.trim().split(/\s+/)
  if (!cmd) return
  const f = commands[cmd]
  if (!f) { say(`error unknown command ${cmd}`); return }
  const run = () => f(...args).catch((e) => say(`error ${cmd} ${String(e.message ?? e).replace(/\n/g, ' ')}`))
  const name = args[0]
  const next = (queues.get(name) ?? Promise.resolve()).then(run)
  if (cmd !== 'heartbeats') queues.set(name, next)
})
rl.on('close', async () => {
  await Promise.all([...peers.values()].map(p => p.node.stop().catch(() => {})))
  process.exit(0)
})
