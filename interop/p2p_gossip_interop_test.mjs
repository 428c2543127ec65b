// Our gossip against js-libp2p's @libp2p/gossipsub set to the pelun-g4 protocol ids, strict
// signing, the SHA3 message id and the score table, over real sockets on 127.0.0.1.
//
// Line: js1 — ours — js2, and js3 on the standard meshsub ids connected to ours.
import { multiaddr } from '@multiformats/multiaddr'
import { check, fail, summary, until, watchdog, WAIT, startJs, startGossipTool, messageId, BLOCKS, TXS } from './p2p_gossip_lib.mjs'

watchdog()
const js1 = await startJs()
const js2 = await startJs()
const js3 = await startJs({ pelun: false })
// Our scores run on the real clock from here: the score check below bounds what time can add.
const toolStarted = Date.now()
const tool = startGossipTool(['--listen', '/ip4/127.0.0.1/tcp/0', '--manual'])
const hex = (b) => Buffer.from(b).toString('hex')
try {
  const ourId = (await tool.wait('peer-id ')).split(' ')[1]
  const ourAddr = (await tool.wait('listening ')).split(' ')[1]
  const us = multiaddr(`${ourAddr}/p2p/${ourId}`)
  await js1.node.dial(us)
  await js2.node.dial(us)
  await js3.node.dial(us)
  const js1Id = js1.node.peerId.toString()
  const js2Id = js2.node.peerId.toString()
  const js3Id = js3.node.peerId.toString()

  await until(() => js1.pubsub.getMeshPeers(BLOCKS).includes(ourId) && js2.pubsub.getMeshPeers(BLOCKS).includes(ourId),
    WAIT, 'js nodes grafting us')
  // js holding us in its mesh says nothing yet of ours: ask our side until its mesh has both.
  let mesh = []
  await until(async () => {
    tool.send(`mesh ${BLOCKS}`)
    mesh = (await tool.wait(`mesh ${BLOCKS} `)).split(' ')[2].split(',')
    return mesh.includes(js1Id) && mesh.includes(js2Id)
  }, WAIT, 'us grafting both pelun js nodes')
  check(mesh.includes(js1Id) && mesh.includes(js2Id), 'both pelun js nodes are in our blocks mesh')
  check(!mesh.includes(js3Id), 'the meshsub js node is not')

  // 1. Ours -> js: a valid signature (js runs StrictSign) and the same message id.
  const ourData = Buffer.from('block published by c++')
  tool.send(`publish ${BLOCKS} ${hex(ourData)}`)
  const pub = (await tool.wait('published ')).split(' ')
  check(pub[1] === 'published', `our publish succeeded (${pub.slice(1).join(' ')})`)
  check(pub[2] === hex(messageId(ourData)), 'our message id is the first 16 bytes of SHA3-256 of the data')
  await until(() => js1.received.length > 0 && js2.received.length > 0, WAIT, 'js receiving our message')
  for (const [name, js] of [['js1', js1], ['js2', js2]]) {
    const { msg, msgId, propagationSource } = js.received[0]
    check(msg.type === 'signed' && msg.from.toString() === ourId, `${name} got our signed message authored by us`)
    check(Buffer.from(msg.data).equals(ourData), `${name} got our bytes`)
    check(Buffer.from(msgId, 'base64').toString('hex') === pub[2] && propagationSource.toString() === ourId,
      `${name} files it under the same message id`)
    js.pubsub.reportMessageValidationResult(msgId, propagationSource.toString(), 'accept')
  }
  js1.received.length = 0
  js2.received.length = 0

  // 2. js1 -> ours -> js2: held until we accept. A second message, accepted at once, travels the
  // same path behind the first: once js2 has it, a first message forwarded without our verdict
  // would have reached js2 before it.
  const got = (js, data) => js.received.find(r => Buffer.from(r.msg.data).equals(data))
  const good = Buffer.from('block from js1')
  const next = Buffer.from('block from js1, accepted first')
  await js1.pubsub.publish(BLOCKS, good)
  const line = (await tool.wait('message ')).split(' ')
  const [, idHex, source, author, , topic, dataHex] = line
  check(idHex === hex(messageId(good)) && source === js1Id && author === js1Id && topic === BLOCKS &&
    dataHex === hex(good), 'js1\'s message reached our application with its id, source and author')
  await js1.pubsub.publish(BLOCKS, next)
  const nextLine = (await tool.wait('message ')).split(' ')
  check(nextLine[1] === hex(messageId(next)), 'js1\'s second message reached us behind the first')
  tool.send(`report ${nextLine[1]} ${nextLine[2]} accept`)
  check((await tool.wait('reported ')).endsWith(' 1'), 'our verdict on the second message found it held')
  await until(() => got(js2, next), WAIT, 'js2 receiving the second message')
  check(!got(js2, good), 'js2 has not had the first message while we hold it')
  tool.send(`report ${idHex} ${source} accept`)
  check((await tool.wait('reported ')).endsWith(' 1'), 'our verdict found the message held')
  await until(() => got(js2, good), WAIT, 'js2 receiving the accepted message')
  const fwd = got(js2, good)
  check(fwd.msg.from.toString() === js1Id && fwd.propagationSource.toString() === ourId,
    'js2 got js1\'s message from us, js1\'s signature intact')
  for (const r of js2.received) js2.pubsub.reportMessageValidationResult(r.msgId, ourId, 'accept')
  js2.received.length = 0

  // 3. A message we reject goes no further and js's view of us stays normal.
  const bad = Buffer.from('transaction that fails our checks')
  await js1.pubsub.publish(TXS, bad)
  const badLine = (await tool.wait('message ')).split(' ')
  tool.send(`report ${badLine[1]} ${badLine[2]} reject`)
  await tool.wait('reported ')
  tool.send(`score ${js1Id}`)
  const score = Number((await tool.wait(`score ${js1Id}`)).split(' ')[2])
  // The rejection costs 0.3 * -50 * 1^2 = -15. What the real clock adds cannot be pinned, only
  // bounded: time in mesh earns at most 0.1 a second per topic (weights 0.5 + 0.4 + 0.3) since the
  // tool started, js1's two first deliveries on blocks ('good', 'next') 1.0 * 0.5 each, and the penalty only shrinks at a
  // decay, which our side runs once a minute.
  const elapsed = (Date.now() - toolStarted) / 1000
  const ceiling = elapsed < 60 ? -15 + 1.0 + 0.12 * Math.ceil(elapsed) : 0
  check(score >= -15 - 1e-6 && score < ceiling,
    `js1 pays for the rejected transaction (${score}: -15 plus at most ${(ceiling + 15).toFixed(2)} after ${elapsed} s)`)
  check(js1.pubsub.getScore(ourId) >= 0, `js1 still scores us normally (${js1.pubsub.getScore(ourId)})`)
  // (Our side prunes js1 from its meshes while js1's score is negative, as gossipsub does.)
  check(js1.pubsub.getPeers().map(String).includes(ourId), 'js1 still counts us as a gossip peer')
  const after = Buffer.from('block after the rejection')
  await js1.pubsub.publish(BLOCKS, after)
  const afterLine = (await tool.wait('message ')).split(' ')
  check(afterLine[1] === hex(messageId(after)), 'js1 goes on sending to us')
  tool.send(`report ${afterLine[1]} ${afterLine[2]} accept`)
  await until(() => got(js2, after), WAIT, 'js2 receiving the next message')
  // The rejected message would have left us when we gave the verdict, before js1 sent the next one.
  check(!got(js2, bad), 'the rejected message was not forwarded')

  // 4. js3 on the meshsub ids exchanges no gossip with us.
  check(!js3.pubsub.getPeers().map(String).includes(ourId), 'js3 does not count us as a gossip peer')
  let refused = false
  try { await js3.pubsub.publish(BLOCKS, Buffer.from('meshsub only')) } catch { refused = true }
  check(refused, 'js3 finds no peer to publish to')
  // An identify exchange over the same connection, begun after the publish, completes behind
  // anything js3 could have sent with it.
  const js3Conn = js3.node.getConnections().find(c => c.remotePeer.toString() === ourId)
  const idResult = await js3.node.services.identify.identify(js3Conn)
  check(idResult.peerId.toString() === ourId, 'js3 completes an identify exchange with us after publishing')
  check(tool.seen('message ').length === 0, 'nothing from js3 reached us')
  summary()
} catch (e) {
  fail(e.stack ?? e)
} finally {
  tool.stop()
  await Promise.all([js1.node.stop(), js2.node.stop(), js3.node.stop()])
}
process.exit(0)
