#!/usr/bin/python3
"""One side of a Noise_XX_25519_AESGCM_SHA256 handshake on dissononce, an
implementation of the Noise Protocol Framework written by others, driven line
by line over stdin and stdout so a test can put our own side against it.

    noise_peer.py initiator|responder STATIC EPHEMERAL PROLOGUE

Keys are 32-byte private keys in hex, the prologue is hex; "-" stands for no
bytes wherever hex is expected. The peer first prints "ready". During the
handshake it prints "msg HEX" for each message it writes and expects
"msg HEX" for each one it reads; then it prints "hash HEX" (the handshake
hash) and "remote HEX" (the peer's static key it learned). After that it
answers commands with the transport ciphers of the split:

    seal AAD PLAINTEXT  ->  "sealed HEX"
    open AAD SEALED     ->  "opened HEX" or "error TEXT"
    quit

Any failure prints "error TEXT" and ends with a non-zero status.
"""

import sys

try:
    from dissononce.cipher.aesgcm import AESGCMCipher
    from dissononce.dh.private import PrivateKey
    from dissononce.dh.x25519.x25519 import X25519DH
    from dissononce.extras.dh.dangerous.dh_nogen import NoGenDH
    from dissononce.hash.sha256 import SHA256Hash
    from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
    from dissononce.processing.impl.cipherstate import CipherState
    from dissononce.processing.impl.handshakestate import HandshakeState
    from dissononce.processing.impl.symmetricstate import SymmetricState
except ImportError as missing:
    print("error python3-dissononce is not installed (%s)" % missing, flush=True)
    sys.exit(2)


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def tohex(data):
    return data.hex() if data else "-"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def expect(word):
    line = sys.stdin.readline().split()
    if len(line) != 2 or line[0] != word:
        raise ValueError("expected '%s HEX', got %r" % (word, line))
    return unhex(line[1])


def main(role, static, ephemeral, prologue):
    initiator = role == "initiator"
    dh = X25519DH()
    static_pair = dh.generate_keypair(PrivateKey(unhex(static)))
    # NoGenDH hands out the given ephemeral key instead of a random one.
    fixed = NoGenDH(dh, PrivateKey(unhex(ephemeral)))
    state = HandshakeState(SymmetricState(CipherState(AESGCMCipher()), SHA256Hash()), fixed)
    state.initialize(XXHandshakePattern(), initiator, unhex(prologue), s=static_pair)
    say("ready")

    ciphers = None
    for index in range(3):
        writes = (index % 2 == 0) == initiator
        if writes:
            message = bytearray()
            ciphers = state.write_message(b"", message)
            say("msg " + tohex(bytes(message)))
        else:
            payload = bytearray()
            ciphers = state.read_message(expect("msg"), payload)
    say("hash " + state.symmetricstate.get_handshake_hash().hex())
    say("remote " + state.rs.data.hex())

    # The initiator sends with the first cipher of the split.
    sending, receiving = ciphers if initiator else (ciphers[1], ciphers[0])
    for line in sys.stdin:
        words = line.split()
        if words == ["quit"]:
            return
        if len(words) != 3:
            raise ValueError("bad command %r" % words)
        command, aad, data = words[0], unhex(words[1]), unhex(words[2])
        if command == "seal":
            say("sealed " + tohex(sending.encrypt_with_ad(aad, data)))
        elif command == "open":
            try:
                say("opened " + tohex(receiving.decrypt_with_ad(aad, data)))
            except Exception as failure:  # a wrong tag is an answer, not the end
                say("error " + type(failure).__name__)
        else:
            raise ValueError("unknown command %r" % command)


if __name__ == "__main__":
    try:
        main(*sys.argv[1:5])
    except Exception as failure:
        say("error %s: %s" % (type(failure).__name__, failure))
        sys.exit(1)
