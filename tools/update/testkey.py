#!/usr/bin/env python3
"""A minisign key pair for test builds, and signatures made with it.

  testkey.py keygen DIR          makes DIR/secret.pem and DIR/pubkey.b64 (once; kept if present)
  testkey.py sign DIR FILE [--key-id HEX] [--legacy] [--version V] [--file NAME]
                                 prints the Base64 of FILE's minisign signature file

The signing is OpenSSL's Ed25519, independent of the program's own
verification. --key-id puts another key id in the signature (a package
"signed with an unknown key"); --legacy signs the bytes themselves ("Ed")
instead of their BLAKE2b-512 digest ("ED"). The trusted comment names the
file (FILE's own name, or NAME) and, with --version, the version, as the
publishing step signs them.
"""
import base64
import hashlib
import os
import secrets
import subprocess
import sys
import tempfile

TIMEOUT = 30


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True, timeout=TIMEOUT).stdout


def raw_public(pem_path):
    der = openssl("pkey", "-in", pem_path, "-pubout", "-outform", "DER")
    return der[-32:]


def sign_bytes(pem_path, message):
    with tempfile.NamedTemporaryFile() as f:
        f.write(message)
        f.flush()
        return openssl("pkeyutl", "-sign", "-rawin", "-inkey", pem_path, "-in", f.name)


def keygen(folder):
    os.makedirs(folder, exist_ok=True)
    pem = os.path.join(folder, "secret.pem")
    pub = os.path.join(folder, "pubkey.b64")
    if not (os.path.exists(pem) and os.path.exists(pub)):
        openssl("genpkey", "-algorithm", "ed25519", "-out", pem)
        key_id = secrets.token_bytes(8)
        with open(os.path.join(folder, "key_id"), "wb") as f:
            f.write(key_id)
        line = base64.b64encode(b"Ed" + key_id + raw_public(pem)).decode()
        shown = int.from_bytes(key_id, "little")
        text = f"untrusted comment: minisign public key {shown:016X}\n{line}\n"
        with open(pub, "w") as f:
            f.write(base64.b64encode(text.encode()).decode())
    with open(pub) as f:
        sys.stdout.write(f.read())


def sign(folder, path, key_id_hex=None, legacy=False, version=None, name=None):
    pem = os.path.join(folder, "secret.pem")
    with open(os.path.join(folder, "key_id"), "rb") as f:
        key_id = f.read()
    if key_id_hex:
        key_id = int(key_id_hex, 16).to_bytes(8, "little")
    with open(path, "rb") as f:
        data = f.read()
    algorithm = b"Ed" if legacy else b"ED"
    message = data if legacy else hashlib.blake2b(data, digest_size=64).digest()
    signature = sign_bytes(pem, message)
    trusted = f"timestamp:1700000000\tfile:{name or os.path.basename(path)}"
    if version is not None:
        trusted += f"\tversion:{version}"
    global_sig = sign_bytes(pem, signature + trusted.encode())
    text = (
        "untrusted comment: signature from minisign secret key\n"
        + base64.b64encode(algorithm + key_id + signature).decode()
        + "\n"
        + "trusted comment: "
        + trusted
        + "\n"
        + base64.b64encode(global_sig).decode()
        + "\n"
    )
    sys.stdout.write(base64.b64encode(text.encode()).decode())


def main(argv):
    if len(argv) >= 2 and argv[0] == "keygen":
        keygen(argv[1])
    elif len(argv) >= 3 and argv[0] == "sign":
        # The last of an option given twice wins, so a caller can override a default.
        def option(flag):
            at = [i for i, a in enumerate(argv) if a == flag]
            return argv[at[-1] + 1] if at else None

        key_id = option("--key-id")
        version = option("--version")
        name = option("--file")
        sign(argv[1], argv[2], key_id, "--legacy" in argv, version, name)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
