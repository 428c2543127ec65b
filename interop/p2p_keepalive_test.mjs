// A connection between js-libp2p and us survives more than 60 seconds of js's pings (yamux
// keep-alive pings every 30 s, ping-protocol probes every 10 s, which we refuse with "na").
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { startJs, startTool, check, fail, readAll, sendAll, watchdog, ECHO } from './p2p_lib.mjs'

watchdog()
const js = await startJs()
const tool = startTool(['--listen', '/ip4/127.0.0.1/tcp/0'])
try {
  const ourId = (await tool.wait('peer-id ')).split(' ')[1]
  const ourAddr = (await tool.wait('listening ')).split(' ')[1]
  const conn = await js.dial(multiaddr(`${ourAddr}/p2p/${ourId}`))
  await tool.wait('connected ')
  await new Promise(r => setTimeout(r, 65000))
  check(conn.status === 'open', `js's connection is still open after 65 s (${conn.status})`)
  check(!tool.lines.some(l => l.startsWith('closed ')), 'we did not close or lose the connection')
  const s = await js.dialProtocol(peerIdFromString(ourId), ECHO)
  await sendAll(s, Buffer.from('still here'))
  check((await readAll(s)).toString() === 'still here', 'a request still goes through')
  check(js.getConnections(peerIdFromString(ourId)).length === 1, 'on the same single connection')
} catch (e) {
  fail(e.stack ?? e)
} finally {
  tool.stop()
}
await js.stop()
process.exit(0)
