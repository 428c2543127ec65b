// js-libp2p against our stack: Noise + yamux + identify + request-response, both directions.
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { randomBytes } from 'node:crypto'
import { startJs, startTool, check, fail, readAll, sendAll, sha256hex, watchdog, until, WAIT, randomPeerId, ECHO, HASH } from './p2p_lib.mjs'

watchdog()
const js = await startJs()
const jsId = js.peerId.toString()
const tool = startTool(['--listen', '/ip4/127.0.0.1/tcp/0'])
try {
  const ourId = (await tool.wait('peer-id ')).split(' ')[1]
  const ourAddr = (await tool.wait('listening ')).split(' ')[1]

  // js dials us.
  const conn = await js.dial(multiaddr(`${ourAddr}/p2p/${ourId}`))
  check(conn.remotePeer.toString() === ourId, 'js sees our printed peer id')
  const connected = await tool.wait('connected ')
  check(connected.split(' ')[1] === jsId && connected.split(' ')[2] === 'listener', 'we see js\'s peer id on the inbound connection')

  // Identify in both directions.
  const ours = await tool.wait('identify ')
  const [, idPeer, , protos] = ours.split(' ')
  check(idPeer === jsId, 'we identified js')
  check(protos.split(',').includes('/ipfs/id/1.0.0') && protos.split(',').includes(ECHO), 'js announces identify and the echo protocol')
  let peer
  await until(async () => {
    peer = await js.peerStore.get(peerIdFromString(ourId)).catch(() => undefined)
    return peer?.metadata?.get('ProtocolVersion')
  }, WAIT, 'js identifying us')
  const pv = Buffer.from(peer.metadata.get('ProtocolVersion') ?? []).toString()
  check(pv === '/pelun-g4/1.0.0', `js sees our protocol version (${pv})`)
  check(peer.protocols.includes(ECHO) && peer.protocols.includes(HASH) && peer.protocols.includes('/ipfs/id/1.0.0'),
    `js sees our protocol list (${peer.protocols.join(',')})`)

  // Request-response, js -> us.
  const s = await js.dialProtocol(peerIdFromString(ourId), ECHO)
  await sendAll(s, Buffer.from('hello from js'))
  check((await readAll(s)).toString() === 'hello from js', 'js request answered by us')
  // Request-response, us -> js.
  tool.send(`request ${jsId} ${Buffer.from('hello from c++').toString('hex')}`)
  const resp = await tool.wait('response ')
  check(Buffer.from(resp.split(' ')[2], 'hex').toString() === 'hello from c++', 'our request answered by js')

  // 8 MiB through one stream, js -> us, hash compared.
  const big = randomBytes(8 << 20)
  const hs = await js.dialProtocol(peerIdFromString(ourId), HASH)
  await sendAll(hs, big)
  const got = (await readAll(hs)).toString('hex')
  check(got === sha256hex(big), '8 MiB js -> us with a matching hash')

  // A wrong expected peer id fails js's handshake with us.
  const wrongId = await randomPeerId()
  let refused = false
  try { await js.dial(multiaddr(`${ourAddr}/p2p/${wrongId}`), { signal: AbortSignal.timeout(5000) }) } catch { refused = true }
  check(refused, 'js dialling us under a wrong peer id fails')
} catch (e) {
  fail(e.stack ?? e)
} finally {
  tool.stop()
}

// We dial js.
const tool2 = startTool(['--dial', `${js.getMultiaddrs()[0].toString()}`])
try {
  const ourId = (await tool2.wait('peer-id ')).split(' ')[1]
  const c = await tool2.wait('connected ')
  check(c.split(' ')[1] === jsId && c.split(' ')[2] === 'dialer', 'we dialled js and see its peer id')
  const idl = await tool2.wait('identify ')
  check(idl.split(' ')[1] === jsId, 'we identified js on our outbound connection')
  await until(() => js.getConnections(peerIdFromString(ourId)).length > 0, WAIT, 'js seeing our inbound connection')
  check(js.getConnections(peerIdFromString(ourId)).length > 0, 'js sees our printed peer id on the inbound connection')
  tool2.send(`request ${jsId} 00ff`)
  check((await tool2.wait('response ')).split(' ')[2] === '00ff', 'request-response over our outbound connection')
  const s = await js.dialProtocol(peerIdFromString(ourId), ECHO)
  await sendAll(s, Buffer.from('back'))
  check((await readAll(s)).toString() === 'back', 'js request over the same connection')
  // 8 MiB through one stream, us -> js, hash compared.
  tool2.send(`hash ${jsId} ${8 << 20}`)
  const [, sent, echoed] = (await tool2.wait('hash ')).split(' ')
  check(sent === echoed, `8 MiB us -> js with a matching hash (${sent} ${echoed})`)
  // Our dial under a wrong peer id fails the handshake.
  const wrongId = await randomPeerId()
  const jsAddr = js.getMultiaddrs()[0].toString().replace(`/p2p/${jsId}`, '')
  tool2.send(`dial ${jsAddr}/p2p/${wrongId}`)
  const de = await tool2.wait('dial-error ')
  check(de.startsWith(`dial-error ${wrongId} `) && de.includes('is not the expected'), `our dial under a wrong peer id fails (${de})`)
} catch (e) {
  fail(e.stack ?? e)
} finally {
  tool2.stop()
}
await js.stop()
console.log('all interop checks passed')
process.exit(0)
