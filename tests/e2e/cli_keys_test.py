#!/usr/bin/env python3
"""Black-box tests of keygen, keygen-public, keys inspect and keys seal: the built binary on
temporary directories, its files read back by the layouts and hashed with hashlib."""
import os
import select
import struct
import subprocess
import sys
import termios
import unittest

sys.dont_write_bytecode = True  # nothing is left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_support import (BIN, PLAINTEXT, TempDir, clean_env, keygen_plaintext, parse_plaintext_keystore,  # noqa: E402
                         randao_commitment, read, run, sha3, write)

TMP_PREFIX = "validator.key.tmp-"
SEALED_TMP = "validator.key.sealed.tmp"
PASSPHRASE = "correct horse battery"


class LockHolder:
    """Another process holding flock on the directory's LOCK file until the context ends."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "LOCK")

    def __enter__(self):
        code = ("import fcntl, sys\n"
                "f = open(sys.argv[1], 'a')\n"
                "fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                "print('locked', flush=True)\n"
                "sys.stdin.read()\n")
        self.p = subprocess.Popen(["/usr/bin/python3", "-c", code, self.path], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        assert self.p.stdout.readline() == b"locked\n"
        return self

    def __exit__(self, *exc):
        self.p.stdin.close()
        self.p.wait(timeout=60)
        self.p.stdout.close()


def passphrase_file(directory, text=PASSPHRASE, mode=0o600, name="pass"):
    path = os.path.join(directory, name)
    write(path, text.encode("utf-8"), mode)
    return path


def keygen_sealed(directory, index, passphrase_path):
    status, out, err = run("keygen", "--dir", directory, "--index", index,
                           env=clean_env(PELUN_KEYSTORE_PASSPHRASE_FILE=passphrase_path))
    assert status == 0, err
    return out


def dir_state(directory):
    """Every file of the directory with its bytes and mode."""
    out = {}
    for n in sorted(os.listdir(directory)):
        p = os.path.join(directory, n)
        out[n] = (read(p), os.stat(p).st_mode & 0o7777)
    return out


class Keygen(unittest.TestCase):
    def test_plaintext_keystore_and_its_result_line(self):
        with TempDir() as t:
            d = os.path.join(t, "a", "b")  # parents are created
            out = keygen_plaintext(d, 5)
            path = os.path.join(d, "validator.key")
            self.assertEqual(os.stat(path).st_mode & 0o7777, 0o600)
            index, pubkey, secret, seed = parse_plaintext_keystore(read(path))
            self.assertEqual(index, 5)
            self.assertEqual(len(pubkey), 3749)
            self.assertEqual(pubkey[:4], bytes([0x7E, 0x3A, 1, 0]))
            self.assertEqual(len(secret), 6341)
            self.assertEqual(out, "wrote %s/validator.key (devnet, throwaway): validator 5, pubkey sha3 %s, randao "
                                  "commitment %s\n" % (d, sha3(pubkey)[:4].hex(), randao_commitment(seed)[:4].hex()))
            self.assertEqual(sorted(os.listdir(d)), ["validator.key"])

    def test_sealed_keystore_under_the_passphrase_file(self):
        with TempDir() as t:
            d = os.path.join(t, "v")
            out = keygen_sealed(d, "1", passphrase_file(t))
            data = read(os.path.join(d, "validator.key"))
            self.assertEqual(data[:9], b"PNSKKEY2\x01")
            self.assertEqual(struct.unpack_from("<IIII", data, 9)[:3], (65536, 3, 1))
            self.assertEqual(struct.unpack_from("<I", data, 77)[0], 1)
            (n,) = struct.unpack_from("<I", data, 81)
            self.assertIn("pubkey sha3 %s," % sha3(data[85:85 + n])[:4].hex(), out)

    def test_replaces_a_0644_keystore_without_writing_into_it(self):
        with TempDir() as d:
            path = os.path.join(d, "validator.key")
            old = b"old keystore bytes" * 100
            write(path, old, 0o644)
            link = os.path.join(d, "old.link")
            os.link(path, link)
            keygen_plaintext(d, 0)
            self.assertEqual(read(link), old)
            self.assertEqual(os.stat(link).st_mode & 0o7777, 0o644)
            self.assertNotEqual(os.stat(path).st_ino, os.stat(link).st_ino)
            self.assertEqual(os.stat(path).st_mode & 0o7777, 0o600)
            self.assertEqual(read(path)[:8], b"PNSKKEY1")
            self.assertEqual(sorted(os.listdir(d)), ["old.link", "validator.key"])

    def test_index_values(self):
        with TempDir() as t:
            for text, index in [("auto", 4294967295), ("+7", 7), ("0", 0), ("4294967295", 4294967295),
                                ("007", 7)]:
                with self.subTest(index=text):
                    d = os.path.join(t, text)
                    out = keygen_plaintext(d, text)
                    self.assertIn(": validator %d, pubkey" % index, out)
                    self.assertEqual(parse_plaintext_keystore(read(os.path.join(d, "validator.key")))[0], index)

    def test_usage_errors(self):
        index_text = "keygen: --index <u32|auto> is required\n"
        with TempDir() as t:
            d = os.path.join(t, "v")
            for args, text in [(["--index", "1"], "keygen: --dir is required\n"),
                               (["--index", "1", "--dir"], "keygen: --dir is required\n"),
                               (["--dir", d], index_text),
                               (["--dir", d, "--index"], index_text)] + [
                               (["--dir", d, "--index", bad], index_text)
                               for bad in ["-1", "4294967296", "", "+", "-", "++7", " 7", "7 ", "0x7", "AUTO",
                                           "1e3", "\u0667"]]:
                with self.subTest(args=args):
                    status, out, err = run("keygen", PLAINTEXT, *args)
                    self.assertEqual((status, out, err), (2, "", text))
            self.assertFalse(os.path.exists(d))

    def test_no_unlock_writes_nothing(self):
        with TempDir() as t:
            d = os.path.join(t, "v")
            for env in [clean_env(), clean_env(PELUN_KEYSTORE_ALLOW_PLAINTEXT="TRUE")]:
                status, out, err = run("keygen", "--dir", d, "--index", "0", env=env)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith("keygen failed: no keystore passphrase configured: "), err)
                self.assertFalse(os.path.exists(d))


class KeygenPublic(unittest.TestCase):
    def test_row_of_six_columns(self):
        with TempDir() as d:
            keygen_plaintext(d, 12)
            index, pubkey, _secret, seed = parse_plaintext_keystore(read(os.path.join(d, "validator.key")))
            status, out, err = run("keygen-public", "--dir", d, PLAINTEXT)
            self.assertEqual((status, err), (0, ""))
            self.assertTrue(out.endswith("\t\t\t\n"))
            cols = out[:-1].split("\t")
            self.assertEqual(len(cols), 6)
            self.assertEqual(cols, [str(index), pubkey.hex(), randao_commitment(seed).hex(), "", "", ""])

    def test_failures(self):
        with TempDir() as d:
            self.assertEqual(run("keygen-public", PLAINTEXT), (2, "", "keygen-public: --dir is required\n"))
            status, out, err = run("keygen-public", "--dir", d, PLAINTEXT)
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, "keygen-public: cannot read %s: %s/validator.key: No such file or directory\n"
                             % (d, d))
            keygen_plaintext(d, 0)
            status, out, err = run("keygen-public", "--dir", d)  # no opt-in, no passphrase
            self.assertEqual((status, out), (1, ""))
            self.assertTrue(err.startswith("keygen-public: cannot read %s: no keystore passphrase configured" % d))


def inspect_lines(d, fmt, index, pubkey, kdf, mode, length):
    path = os.path.join(d, "validator.key")
    return ["file      : " + path,
            "format    : " + fmt,
            "index     : %d" % index,
            "pubkey    : sha3-256 %s (%d bytes)" % (sha3(pubkey)[:4].hex(), len(pubkey)),
            "kdf       : " + kdf,
            "mode      : " + mode,
            "length    : %d bytes" % length]


PLAIN_FORMAT = "plaintext (PNSKKEY1)"
SEALED_FORMAT = "sealed (PNSKKEY2, Argon2id + XChaCha20-Poly1305)"
PLAIN_KDF = "none (PLAINTEXT \u2014 run `pelun-pos keys seal`)"
WARNING = "  <-- readable by group/others: the loader will refuse it"


class KeysInspect(unittest.TestCase):
    def test_header_lines(self):
        with TempDir() as t:
            sealed_dir = os.path.join(t, "sealed")
            keygen_sealed(sealed_dir, "auto", passphrase_file(t))
            sealed_path = os.path.join(sealed_dir, "validator.key")
            data = bytearray(read(sealed_path))
            # Stored costs are shown as stored: nothing is derived.
            struct.pack_into("<III", data, 9, 4096, 2, 4)
            write(sealed_path, bytes(data), 0o600)
            (n,) = struct.unpack_from("<I", data, 81)
            sealed_pub = bytes(data[85:85 + n])

            plain_dir = os.path.join(t, "plain")
            keygen_plaintext(plain_dir, 3)
            plain_path = os.path.join(plain_dir, "validator.key")
            plain = read(plain_path)
            _, plain_pub, _, _ = parse_plaintext_keystore(plain)
            os.chmod(plain_path, 0o644)

            cases = [
                (sealed_dir, inspect_lines(sealed_dir, SEALED_FORMAT, 4294967295, sealed_pub,
                                           "Argon2id m=4096 KiB t=2 p=4", "0600", len(data))),
                (plain_dir, inspect_lines(plain_dir, PLAIN_FORMAT, 3, plain_pub, PLAIN_KDF, "0644" + WARNING,
                                          len(plain))),
            ]
            for d, lines in cases:
                with self.subTest(d=d):
                    status, out, err = run("keys", "inspect", "--dir", d)
                    self.assertEqual((status, err), (0, ""))
                    lines = lines + ["data dir  : lock free (%s/LOCK)" % d]
                    self.assertEqual(out, "\n".join(lines) + "\n")

    def test_odd_modes(self):
        with TempDir() as d:
            keygen_plaintext(d, 0)
            path = os.path.join(d, "validator.key")
            for mode, shown in [(0o400, "0400"), (0o604, "0604" + WARNING), (0o4600, "4600"),
                                (0o610, "0610" + WARNING)]:
                with self.subTest(mode=oct(mode)):
                    os.chmod(path, mode)
                    status, out, _ = run("keys", "inspect", "--dir", d)
                    self.assertEqual(status, 0)
                    self.assertIn("\nmode      : %s\n" % shown, out)

    def test_malformed_files(self):
        pub = bytes([0x7E, 0x3A, 1, 0]) + bytes(60)
        sealed_head = b"PNSKKEY2\x01" + struct.pack("<III", 65536, 3, 1) + bytes(56)
        cases = [
            (b"PNSKK", "truncated keystore"),
            (b"", "truncated keystore"),
            (b"PNSKKEY2", "truncated keystore"),
            (b"PNSKKEY2\x02", "keystore uses a KDF this binary does not implement"),
            (b"PNSKKEY2\x02" + bytes(200), "keystore uses a KDF this binary does not implement"),
            (b"PNSKKEY2\x00" + bytes(200), "keystore uses a KDF this binary does not implement"),
            (b"PNSKKEY2\x01" + bytes(67), "truncated keystore"),  # 76 bytes
            (sealed_head + struct.pack("<I", 0), "truncated keystore"),  # no length field
            (sealed_head + struct.pack("<II", 0, len(pub) + 1) + pub, "truncated keystore"),
            (b"PNSKKEY3" + bytes(100), "not a pelun-pos keystore"),
            (b"pnskkey1" + bytes(100), "not a pelun-pos keystore"),
            (b"PNSKKEY1" + struct.pack("<I", 0), "truncated keystore"),
            (b"PNSKKEY1" + struct.pack("<II", 0, 8 * 1024 * 1024 + 1) + bytes(8 * 1024 * 1024 + 1),
             "truncated keystore"),
            (b"PNSKKEY1" + struct.pack("<II", 0, len(pub) + 1) + pub, "truncated keystore"),
        ]
        with TempDir() as d:
            path = os.path.join(d, "validator.key")
            for data, text in cases:
                with self.subTest(data=data[:24]):
                    write(path, data, 0o600)
                    status, out, err = run("keys", "inspect", "--dir", d)
                    self.assertEqual((status, out, err), (1, "", "keys inspect: cannot read %s: %s\n" % (path, text)))
            # The header alone is read: a plaintext file cut after the public key still inspects.
            write(path, b"PNSKKEY1" + struct.pack("<II", 9, len(pub)) + pub, 0o600)
            status, out, _ = run("keys", "inspect", "--dir", d)
            self.assertEqual(status, 0)
            self.assertIn("index     : 9\n", out)
            os.unlink(path)
            status, out, err = run("keys", "inspect", "--dir", d)
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, "keys inspect: cannot read %s: No such file or directory\n" % path)

    def test_lock_held_by_another_process(self):
        with TempDir() as d:
            keygen_plaintext(d, 0)
            with LockHolder(d):
                status, out, err = run("keys", "inspect", "--dir", d)
            self.assertEqual((status, err), (0, ""))
            self.assertTrue(out.endswith("\ndata dir  : IN USE by a running node \u2014 `keys seal` will refuse until "
                                         "it stops\n"), out)

    def test_usage(self):
        for args, text in [([], "keys: expected `seal` or `inspect` (see --help)\n"),
                           (["Seal"], "keys: expected `seal` or `inspect` (see --help)\n"),
                           (["show", "--dir", "x"], "keys: expected `seal` or `inspect` (see --help)\n"),
                           (["--dir", "x", "inspect"], "keys: expected `seal` or `inspect` (see --help)\n"),
                           (["inspect"], "keys inspect: --dir <datadir> is required\n"),
                           (["inspect", "--dir"], "keys inspect: --dir <datadir> is required\n"),
                           (["seal"], "keys seal: --dir <datadir> is required\n")]:
            with self.subTest(args=args):
                self.assertEqual(run("keys", *args), (2, "", text))


def seal_line(d, index, pubkey, old_length):
    return ("sealed %s/validator.key: validator %d, pubkey sha3 %s, Argon2id m=65536 KiB t=3 p=1, %d plaintext bytes "
            "zero-filled (best effort). Set PELUN_KEYSTORE_PASSPHRASE_FILE in the unit before the next start; the "
            "plaintext opt-in no longer opens this file.\n" % (d, index, sha3(pubkey)[:4].hex(), old_length))


def wait_for(fd, text, seen):
    """Reads the pipe fd into seen until text has appeared in it."""
    while text not in seen:
        r, _, _ = select.select([fd], [], [], 60)
        assert r, "timed out waiting for %r; saw %r" % (text, seen)
        chunk = os.read(fd, 4096)
        assert chunk, "pipe closed before %r; saw %r" % (text, seen)
        seen.extend(chunk)


def wait_echo_off(tty_fd):
    """Waits until the terminal's echo is switched off (the reader is ready for the line)."""
    poll = select.poll()
    for _ in range(60000):
        if not termios.tcgetattr(tty_fd)[3] & termios.ECHO:
            return
        poll.poll(1)
    raise AssertionError("echo never went off")


class KeysSeal(unittest.TestCase):
    def plaintext_dir(self, t, name="v", index=4):
        d = os.path.join(t, name)
        keygen_plaintext(d, index)
        return d

    def test_seal_in_place(self):
        with TempDir() as t:
            d = self.plaintext_dir(t)
            path = os.path.join(d, "validator.key")
            old = read(path)
            index, pubkey, _, _ = parse_plaintext_keystore(old)
            status, row_before, err = run("keygen-public", "--dir", d, PLAINTEXT)
            self.assertEqual(status, 0, err)
            link = os.path.join(t, "old.link")
            os.link(path, link)

            pp = passphrase_file(t)
            status, out, err = run("keys", "seal", "--dir", d, "--passphrase-file", pp)
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(out, seal_line(d, index, pubkey, len(old)))

            sealed = read(path)
            self.assertEqual(sealed[:8], b"PNSKKEY2")
            self.assertEqual(os.stat(path).st_mode & 0o7777, 0o600)
            self.assertFalse(os.path.exists(os.path.join(d, SEALED_TMP)))
            self.assertEqual(read(link), bytes(len(old)))
            # The sealed file opens under the passphrase and shows the same public row.
            status, row_after, err = run("keygen-public", "--dir", d, env=clean_env(PELUN_KEYSTORE_PASSPHRASE_FILE=pp))
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(row_after, row_before)
            # The plaintext opt-in no longer opens it.
            status, _, err = run("keygen-public", "--dir", d, PLAINTEXT)
            self.assertEqual(status, 1)
            self.assertIn("is sealed and no passphrase is configured", err)
            # Sealing again is refused and changes nothing.
            status, out, err = run("keys", "seal", "--dir", d, "--passphrase-file", pp)
            self.assertEqual((status, out), (1, ""))
            self.assertEqual(err, "keys seal failed: %s is already sealed (PNSKKEY2); nothing to do. Passphrase "
                                  "rotation is not what this command does\n" % path)
            self.assertEqual(read(path), sealed)

    def test_passphrase_on_the_command_line(self):
        text = ("keys seal: --passphrase <text> is not accepted (a command line is visible in `ps` and shell history). "
                "Use --passphrase-file <0600 file> or type it at the prompt.\n")
        with TempDir() as t:
            d = self.plaintext_dir(t)
            pp = passphrase_file(t)
            before = dir_state(d)
            for args in [["--passphrase", "x"], ["--passphrase-file", pp, "--passphrase", "x"],
                         ["--passphrase", "--passphrase-file", pp]]:
                with self.subTest(args=args):
                    self.assertEqual(run("keys", "seal", "--dir", d, *args), (2, "", text))
                    self.assertEqual(dir_state(d), before)  # not even LOCK was created
            # Standing last it has no value and is ignored.
            status, out, err = run("keys", "seal", "--dir", d, "--passphrase-file", pp, "--passphrase")
            self.assertEqual((status, err), (0, ""))
            self.assertTrue(out.startswith("sealed "))

    def test_passphrase_length_counts_characters(self):
        with TempDir() as t:
            for text, ok in [("\u00e9" * 11, False), ("x" * 11, False), ("\U0001F511" * 11, False),
                             ("\u00e9" * 12, True)]:
                with self.subTest(chars=len(text), utf8_bytes=len(text.encode())):
                    d = self.plaintext_dir(t, name="v%d%d" % (len(text.encode()), ok))
                    before = read(os.path.join(d, "validator.key"))
                    pp = passphrase_file(t, text, name="pp%d" % len(text.encode()))
                    status, out, err = run("keys", "seal", "--dir", d, "--passphrase-file", pp)
                    if ok:
                        self.assertEqual((status, err), (0, ""))
                        status, _, err = run("keygen-public", "--dir", d,
                                             env=clean_env(PELUN_KEYSTORE_PASSPHRASE_FILE=pp))
                        self.assertEqual(status, 0, err)
                    else:
                        self.assertEqual((status, out), (1, ""))
                        self.assertEqual(err, "keys seal failed: refusing to seal under a passphrase shorter than 12 "
                                              "characters\n")
                        self.assertEqual(read(os.path.join(d, "validator.key")), before)

    def test_passphrase_sources_and_their_failures(self):
        with TempDir() as t:
            d = self.plaintext_dir(t)
            before = dir_state(d)
            wide = passphrase_file(t, mode=0o640, name="wide")
            missing = os.path.join(t, "missing")
            good = passphrase_file(t)
            tty_text = ("keys seal: stdin is not a terminal; supply the passphrase with --passphrase-file <0600 "
                        "file>\n")
            cases = [
                (["--passphrase-file", wide], clean_env(),
                 "keys seal: passphrase file %s is mode 0640: readable by group or others; refusing (chmod 0600 it)\n"
                 % wide),
                (["--passphrase-file", missing], clean_env(),
                 "keys seal: %s: No such file or directory\n" % missing),
                ([], clean_env(PELUN_KEYSTORE_PASSPHRASE_FILE=wide),
                 "keys seal: PELUN_KEYSTORE_PASSPHRASE_FILE: passphrase file %s is mode 0640: readable by group or "
                 "others; refusing (chmod 0600 it)\n" % wide),
                # The flag wins over the environment.
                (["--passphrase-file", wide], clean_env(PELUN_KEYSTORE_PASSPHRASE_FILE=good),
                 "keys seal: passphrase file %s is mode 0640: readable by group or others; refusing (chmod 0600 it)\n"
                 % wide),
                # The passphrase variable is no source here: the terminal is asked, and stdin is not one.
                ([], clean_env(PELUN_KEYSTORE_PASSPHRASE=PASSPHRASE), tty_text),
                ([], clean_env(), tty_text),
            ]
            for args, env, text in cases:
                with self.subTest(args=args, env={k: v for k, v in env.items() if k.startswith("PELUN_")}):
                    self.assertEqual(run("keys", "seal", "--dir", d, *args, env=env), (1, "", text))
                    self.assertEqual(dir_state(d), before)

    def test_lock_held(self):
        with TempDir() as t:
            d = self.plaintext_dir(t)
            pp = passphrase_file(t)
            path = os.path.join(d, "validator.key")
            before = read(path)
            with LockHolder(d):
                status, out, err = run("keys", "seal", "--dir", d, "--passphrase-file", pp)
            self.assertEqual((status, out), (1, ""))
            prefix = ("keys seal failed: keys seal: cannot take the data-dir lock (data dir is already in use by "
                      "another pelun-pos process (lock %s/LOCK" % d)
            self.assertTrue(err.startswith(prefix), err)
            self.assertTrue(err.endswith(". If a node is running over this data dir, stop it first; sealing the "
                                         "keystore underneath a live validator is refused\n"), err)
            self.assertEqual(read(path), before)
            self.assertEqual(sorted(os.listdir(d)), ["LOCK", "validator.key"])

    def test_refused_keystores(self):
        with TempDir() as t:
            pp = passphrase_file(t)
            d = self.plaintext_dir(t)
            path = os.path.join(d, "validator.key")
            os.chmod(path, 0o640)
            before = read(path)
            status, out, err = run("keys", "seal", "--dir", d, "--passphrase-file", pp)
            self.assertEqual((status, out), (1, ""))
            self.assertTrue(err.startswith("keys seal failed: %s is mode 0640: readable by group or others." % path),
                            err)
            self.assertEqual(read(path), before)
            write(path, b"PNSKKEY1" + bytes(3), 0o600)
            self.assertEqual(run("keys", "seal", "--dir", d, "--passphrase-file", pp),
                             (1, "", "keys seal failed: truncated keystore\n"))

    def test_stale_wide_temporary_file(self):
        with TempDir() as t:
            d = self.plaintext_dir(t)
            tmp = os.path.join(d, SEALED_TMP)
            write(tmp, b"left over from an interrupted run" * 1000, 0o644)
            pp = passphrase_file(t)
            status, _, err = run("keys", "seal", "--dir", d, "--passphrase-file", pp)
            self.assertEqual((status, err), (0, ""))
            path = os.path.join(d, "validator.key")
            self.assertEqual(os.stat(path).st_mode & 0o7777, 0o600)
            self.assertFalse(os.path.exists(tmp))
            status, _, err = run("keygen-public", "--dir", d, env=clean_env(PELUN_KEYSTORE_PASSPHRASE_FILE=pp))
            self.assertEqual(status, 0, err)

    def test_terminal_entries(self):
        for first, second, expect_ok in [("a passphrase typed twice", "a passphrase typed twice", True),
                                         ("a passphrase typed twice", "a passphrase typed twice!", False)]:
            with self.subTest(same=expect_ok), TempDir() as t:
                d = self.plaintext_dir(t)
                path = os.path.join(d, "validator.key")
                before = read(path)
                master, slave = os.openpty()
                try:
                    p = subprocess.Popen([BIN, "keys", "seal", "--dir", d], stdin=slave, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, env=clean_env(), start_new_session=True)
                    seen = bytearray()
                    for prompt, entry in [(b"New keystore passphrase: ", first), (b"Repeat passphrase: ", second)]:
                        wait_for(p.stderr.fileno(), prompt, seen)
                        wait_echo_off(slave)
                        os.write(master, entry.encode() + b"\n")
                    out, err = p.communicate(timeout=120)
                    err = bytes(seen) + err
                finally:
                    os.close(master)
                    os.close(slave)
                self.assertNotIn(first.encode(), err)  # never echoed
                if expect_ok:
                    self.assertEqual(p.returncode, 0, err)
                    self.assertTrue(out.startswith(b"sealed "))
                    pp = passphrase_file(t, first)
                    status, _, e = run("keygen-public", "--dir", d, env=clean_env(PELUN_KEYSTORE_PASSPHRASE_FILE=pp))
                    self.assertEqual(status, 0, e)
                else:
                    self.assertEqual(p.returncode, 1)
                    self.assertEqual(out, b"")
                    self.assertEqual(err, b"New keystore passphrase: \nRepeat passphrase: \n"
                                          b"keys seal: passphrases do not match; nothing was written\n")
                    self.assertEqual(read(path), before)
                    self.assertEqual(sorted(os.listdir(d)), ["validator.key"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
