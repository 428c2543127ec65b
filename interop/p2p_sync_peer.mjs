// A js-libp2p peer that speaks the block sync protocol "/pelun-g4/sync/1", written from its byte
// layout: it serves the first N records of a blocks.log and sends requests of its own. It is driven
// line by line on standard input and answers on standard output:
//   (at start)                       peer-id <id>, then listening <address with /p2p/>
//   serve <blocks.log> <n>           serve the first n records; each request served prints
//                                    served <peer> <from> <max> <entries>
//   dial <address>                   dialed <peer>
//   request <peer> <from> <max> <file>
//                                    writes the raw response to file; response <entries>
//   flood <peer> <file> <from1> <max1> <from2> <max2>
//                                    one request (from1, max1), its raw response written to file, then
//                                    requests (from2, max2) back to back until one is answered with an
//                                    empty list: flood <answered with blocks> <elapsed ms> <requests>
//                                    (elapsed from sending the first to receiving the last with blocks)
//   raw <peer> <size> <first byte>   a request stream of size bytes beginning with the byte (hex), the
//                                    rest zero: raw <how it ended> <bytes received>
// Errors print "error <command> <message>".
import { createInterface } from 'node:readline'
import { readFileSync, writeFileSync } from 'node:fs'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { localTransports } from './p2p_common.mjs'
import { readAll, sendAll } from './p2p_lib.mjs'

export const SYNC = '/pelun-g4/sync/1'
const FRAME_CAP = 8388608
const BLOCK_CAP = 128
const ENTRY_BUDGET = 8387580

const say = (line) => process.stdout.write(line + '\n')

// The records of a blocks.log: u32 length, then the envelope; the slot is the u64 at byte 100.
function readLog (path, n) {
  const data = readFileSync(path)
  const out = []
  let at = 0
  while (at + 4 <= data.length && out.length < n) {
    const len = data.readUInt32LE(at)
    if (at + 4 + len > data.length) break
    const env = data.subarray(at + 4, at + 4 + len)
    out.push({ slot: env.readBigUInt64LE(100), env })
    at += 4 + len
  }
  return out
}

function encodeRequest (from, max) {
  const b = Buffer.alloc(13)
  b[0] = 0x01
  b.writeBigUInt64LE(BigInt(from), 1)
  b.writeUInt32LE(Number(max), 9)
  return b
}

function decodeRequest (b) {
  if (b.length === 0) throw new Error('truncated')
  if (b[0] !== 0x01) throw new Error('unknown sync request tag')
  if (b.length < 13) throw new Error('truncated')
  if (b.length > 13) throw new Error('trailing bytes')
  return { from: b.readBigUInt64LE(1), max: b.readUInt32LE(9) }
}

function encodeResponse (entries) {
  const size = 5 + entries.reduce((s, e) => s + 4 + e.length, 0)
  const b = Buffer.alloc(size)
  b[0] = 0x01
  b.writeUInt32LE(entries.length, 1)
  let at = 5
  for (const e of entries) {
    b.writeUInt32LE(e.length, at)
    e.copy(b, at + 4)
    at += 4 + e.length
  }
  return b
}

// The number of entries of a response, checked whole.
function responseCount (b) {
  if (b.length < 5 || b[0] !== 0x01) throw new Error(`bad response of ${b.length} bytes`)
  const c = b.readUInt32LE(1)
  if (c > BLOCK_CAP) throw new Error('over the block cap')
  let at = 5
  for (let i = 0; i < c; i++) {
    if (at + 4 > b.length) throw new Error('truncated')
    const len = b.readUInt32LE(at)
    if (at + 4 + len > b.length) throw new Error('truncated')
    at += 4 + len
  }
  if (at !== b.length) throw new Error('trailing bytes')
  return c
}

// At most max (up to 128) records after `from`, while the entry budget holds.
function serve (records, from, max) {
  const out = []
  let total = 0
  for (const r of records) {
    if (out.length >= Math.min(max, BLOCK_CAP)) break
    if (r.slot <= from) continue
    if (total + r.env.length > ENTRY_BUDGET) break
    out.push(r.env)
    total += r.env.length + 4
  }
  return out
}

async function readCapped (stream) {
  const b = await readAll(stream)
  if (b.length > FRAME_CAP) throw new Error('sync frame over byte cap')
  return b
}

const node = await createLibp2p({ ...localTransports(), services: { identify: identify() } })
say(`peer-id ${node.peerId.toString()}`)
say(`listening ${node.getMultiaddrs()[0].toString()}`)

let records = null
await node.handle(SYNC, async (stream, connection) => {
  const peer = connection.remotePeer.toString()
  try {
    const req = decodeRequest(await readCapped(stream))
    const entries = records ? serve(records, req.from, req.max) : []
    await sendAll(stream, encodeResponse(entries))
    say(`served ${peer} ${req.from} ${req.max} ${entries.length}`)
  } catch (e) {
    say(`serve-error ${peer} ${e.message}`)
    stream.abort(e)
  }
}, { maxInboundStreams: 64 })

async function request (peer, from, max) {
  const s = await node.dialProtocol(peerIdFromString(peer), SYNC)
  await sendAll(s, encodeRequest(from, max))
  return readCapped(s)
}

async function run (words) {
  const [cmd, ...a] = words
  if (cmd === 'serve') {
    records = readLog(a[0], Number(a[1]))
    say(`serving ${records.length}`)
  } else if (cmd === 'dial') {
    const c = await node.dial(multiaddr(a[0]))
    say(`dialed ${c.remotePeer.toString()}`)
  } else if (cmd === 'request') {
    const b = await request(a[0], BigInt(a[1]), Number(a[2]))
    writeFileSync(a[3], b)
    say(`response ${responseCount(b)}`)
  } else if (cmd === 'flood') {
    const [peer, file, from1, max1, from2, max2] = a
    const start = Date.now()
    let last = start
    let served = 0
    let requests = 0
    for (;;) {
      const first = requests === 0
      const b = await request(peer, BigInt(first ? from1 : from2), Number(first ? max1 : max2))
      requests++
      if (first) writeFileSync(file, b)
      if (responseCount(b) === 0) break
      served++
      last = Date.now()
      if (requests > 100000) throw new Error('never refused')
    }
    say(`flood ${served} ${last - start} ${requests}`)
  } else if (cmd === 'raw') {
    const [peer, size, first] = a
    const body = Buffer.alloc(Number(size))
    body[0] = parseInt(first, 16)
    const s = await node.dialProtocol(peerIdFromString(peer), SYNC)
    let how = 'ended'
    let got = Buffer.alloc(0)
    try {
      await sendAll(s, body)
    } catch (e) {
      how = e.name
    }
    try {
      got = await readAll(s)
    } catch (e) {
      if (how === 'ended') how = e.name
    }
    if (how === 'ended' && s.status === 'reset') how = 'StreamResetError'
    say(`raw ${how} ${got.length}`)
  } else {
    throw new Error(`unknown command ${cmd}`)
  }
}

// Commands run one after another, in the order given.
let chain = Promise.resolve()
const rl = createInterface({ input: process.stdin })
rl.on('line', (line) => {
  const words = line.trim().split(/\s+/)
  if (!words[0]) return
  chain = chain.then(() => run(words)).catch((e) => say(`error ${words[0]} ${e.message}`))
})
rl.on('close', () => { chain.then(() => node.stop()).then(() => process.exit(0)) })
