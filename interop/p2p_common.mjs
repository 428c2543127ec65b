// What the libp2p interop libraries share: failing the test, its watchdog, the js-libp2p transport
// stack, and one of our tools as a child process read line by line.
import { spawn } from 'node:child_process'
import path from 'node:path'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'

export function fail (msg) { console.error('FAIL:', msg); process.exit(1) }

export const sleep = (ms) => new Promise(resolve => setTimeout(resolve, ms))

// Milliseconds any awaited event may take on a loaded machine: the limit only bounds how long a
// failing test hangs, so it is generous enough that no machine busy with other work trips it.
export const WAIT = 120000

// The whole test's limit, under the test runner's own (900 s): it ends a test whose handles would
// keep it from ending, with a line saying so.
export const WATCHDOG = 600000

// Waits until pred() holds.
export async function until (pred, ms = WAIT, what = 'condition') {
  const end = Date.now() + ms
  while (Date.now() < end) {
    if (await pred()) return
    await sleep(50)
  }
  throw new Error(`timed out waiting for ${what}`)
}

// Ends the test process even if a handle stays open.
export function watchdog (ms = WATCHDOG) { setTimeout(() => fail(`test took longer than ${ms} ms`), ms).unref() }

// createLibp2p options of a node on 127.0.0.1 over TCP, Noise and yamux.
export function localTransports () {
  return {
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()]
  }
}

// A child that ends with this process however it ends (a test killed on a time-out would otherwise
// leave our tool running): setpriv asks the kernel for SIGKILL when the parent dies, and the shell
// execs the program only if its parent is still this process (tests/e2e/children.py does the same).
const GUARD = '[ "$PPID" = "$0" ] && exec "$@"; exit 125'
export function spawnChild (bin, args, options) {
  return spawn('setpriv', ['--pdeathsig', 'KILL', '--', '/bin/sh', '-c', GUARD, String(process.pid), bin, ...args], options)
}

// Starts our tool `name` from PELUN_BIN_DIR (else defaultDir) and hands each line of its standard
// output to onLine. Standard error passes through.
export function spawnTool (name, defaultDir, args, onLine) {
  const bin = path.join(process.env.PELUN_BIN_DIR ?? defaultDir, name)
  const child = spawnChild(bin, args, { stdio: ['pipe', 'pipe', 'inherit'] })
  let buf = ''
  child.stdout.on('data', (d) => {
    buf += d.toString()
    let i
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i)
      buf = buf.slice(i + 1)
      onLine(line)
    }
  })
  return child
}
