#!/usr/bin/env python3
"""Writes a password-protected copy of an unencrypted minisign secret key with a chosen scrypt
cost, as `minisign -C` would with the tool's fixed (and slow) cost. Used once to make the test
keys here; the tests check that minisign itself reads the result.

Usage: encrypt-key.py IN.key OUT.key PASSWORD OPSLIMIT MEMLIMIT

The keys here (test keys, never used for anything else): key-a and key-b unencrypted
(`minisign -G -W`); key-c and key-d made that way and then encrypted by this script with the
password "moor-test-password" at OPSLIMIT/MEMLIMIT 65536/1073741824 (N=2^11, p=1) and
2097152/16777216 (N=2^14, p=4); key-full made by `minisign -G` at the tool's own cost, password
"hunter2".
"""
import base64
import hashlib
import os
import sys


def scrypt_cost(ops, mem):
    # (opslimit, memlimit) to (N, r, p), as the signing tool's library picks them.
    ops = max(ops, 32768)
    r = 8
    if ops < mem // 32:
        p = 1
        max_n = ops // (r * 4)
    else:
        max_n = mem // (r * 128)
    log_n = 1
    while log_n < 63 and (1 << log_n) <= max_n // 2:
        log_n += 1
    if not ops < mem // 32:
        p = min((ops // 4) // (1 << log_n), 0x3FFFFFFF) // r
    return 1 << log_n, r, p


def main():
    source, target, password, ops, mem = sys.argv[1:6]
    ops, mem = int(ops), int(mem)
    raw = bytearray(base64.b64decode(open(source).read().splitlines()[1]))
    assert len(raw) == 158 and raw[0:2] == b"Ed" and raw[2:4] == b"\0\0"
    key_id, secret = bytes(raw[54:62]), bytes(raw[62:126])
    checksum = hashlib.blake2b(b"Ed" + key_id + secret, digest_size=32).digest()
    salt = os.urandom(32)
    n, r, p = scrypt_cost(ops, mem)
    stream = hashlib.scrypt(password.encode(), salt=salt, n=n, r=r, p=p,
                            maxmem=256 * 1024 * 1024, dklen=104)
    sealed = bytes(a ^ b for a, b in zip(key_id + secret + checksum, stream))
    out = (b"Ed" + b"Sc" + b"B2" + salt + ops.to_bytes(8, "little") + mem.to_bytes(8, "little")
           + sealed)
    with open(target, "w") as f:
        f.write("untrusted comment: minisign encrypted secret key\n")
        f.write(base64.b64encode(out).decode() + "\n")
    print(f"{target}: N={n} r={r} p={p}")


main()
