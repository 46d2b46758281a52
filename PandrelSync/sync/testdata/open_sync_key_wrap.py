#!/usr/bin/env python3
"""Opens a wrapped sync key with python3-cryptography, independently of our own code.

Usage: open_sync_key_wrap.py RECIPIENT_SCALAR_HEX WRAPPED_HEX [PAIRING_SECRET]
Prints the key as lowercase hex; exits 1 when it does not open, 77 without python3-cryptography.
"""
import sys

try:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError:
    sys.exit(77)

scalar = bytes.fromhex(sys.argv[1])
wrapped = bytes.fromhex(sys.argv[2])
secret = sys.argv[3] if len(sys.argv) > 3 else ""
info = b"sync-key-wrapping/qr1/" + secret.encode() if secret else b"sync-key-wrapping"

recipient = ec.derive_private_key(int.from_bytes(scalar, "big"), ec.SECP256R1())
ephemeral = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), wrapped[:65])
shared = recipient.exchange(ec.ECDH(), ephemeral)
key = HKDF(hashes.SHA256(), 32, salt=None, info=info).derive(shared)
try:
    print(AESGCM(key).decrypt(wrapped[65:77], wrapped[77:], None).hex())
except Exception:
    sys.exit(1)
