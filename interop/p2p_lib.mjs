// Shared pieces of the libp2p interop tests: a js-libp2p node and our p2p-tool as a child process.
import { createHash } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { fail, localTransports, spawnTool, WAIT } from './p2p_common.mjs'

export { fail, watchdog, until, WAIT } from './p2p_common.mjs'

export const ECHO = '/pelun-test/echo/1'
export const HASH = '/pelun-test/hash/1'

export function sha256hex (buf) { return createHash('sha256').update(buf).digest('hex') }

export function check (cond, msg) { if (!cond) fail(msg); else console.log('ok -', msg) }

// Reads a whole stream (until the remote closes its writing side).
export async function readAll (stream) {
  const parts = []
  for await (const chunk of stream) parts.push(chunk.subarray ? chunk.subarray() : chunk)
  return Buffer.concat(parts.map(p => Buffer.from(p)))
}

export async function sendAll (stream, buf) {
  for (let i = 0; i < buf.length; i += 65536) {
    if (!stream.send(buf.subarray(i, i + 65536))) await stream.onDrain()
  }
  await stream.close()
}

export async function startJs () {
  const node = await createLibp2p({
    ...localTransports(),
    services: { identify: identify() }
  })
  // Echo: read the request to its end, answer with the same bytes, close.
  await node.handle(ECHO, async (stream) => {
    const req = await readAll(stream)
    await sendAll(stream, req)
  })
  // Hash: read to the end, answer with the SHA-256 of what arrived.
  await node.handle(HASH, async (stream) => {
    const all = await readAll(stream)
    await sendAll(stream, createHash('sha256').update(all).digest())
  }, { maxInboundStreams: 4 })
  return node
}

export async function randomPeerId () {
  const { generateKeyPair } = await import('@libp2p/crypto/keys')
  const { peerIdFromPrivateKey } = await import('@libp2p/peer-id')
  return peerIdFromPrivateKey(await generateKeyPair('Ed25519')).toString()
}

// Our p2p-tool; lines() waits for output lines matching a prefix.
export function startTool (args) {
  const lines = []
  const waiters = []
  const child = spawnTool('p2p-tool', '../build-full/bin', args, (line) => {
    lines.push(line)
    for (const w of [...waiters]) if (line.startsWith(w.prefix)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line) }
  })
  return {
    child,
    lines,
    send (cmd) { child.stdin.write(cmd + '\n') },
    wait (prefix, ms = WAIT) {
      const seen = lines.find(l => l.startsWith(prefix) && !l._taken)
      if (seen) { lines.splice(lines.indexOf(seen), 1); return Promise.resolve(seen) }
      return new Promise((resolve, reject) => {
        const w = { prefix, resolve }
        waiters.push(w)
        setTimeout(() => reject(new Error(`timed out waiting for "${prefix}"; output so far:\n${lines.join('\n')}`)), ms)
      })
    },
    stop () { child.stdin.end(); setTimeout(() => child.kill(), 1000).unref() }
  }
}
