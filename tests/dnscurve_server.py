#!/usr/bin/python3
"""A DNSCurve authoritative test server for one small zone, over UDP and TCP.

It accepts plain DNS queries and both DNSCurve forms:
  streamlined: query magic (8), client public key (32), client nonce half
    (12), box (authenticator and encrypted padded query); reply: response
    magic (8), client nonce half (12), server nonce half (12), box;
  TXT: a TXT question whose name is base32 labels of client nonce half, box,
    then the label "x1a" + 51 base32 digits of the client public key, then
    the zone; reply: one TXT record (owner C0 0C, TTL 0) whose strings hold
    server nonce half and box, with header flags 84 00.
Boxes are Curve25519/XSalsa20/Poly1305 with the nonce client half + server
half (the server half of a query is 12 zero bytes). DNSCurve base32 puts the
lowest 5 bits of the first byte into the first digit.

Usage: dnscurve_server.py --ip ADDR --secret HEX64 --zone ZONE --log FILE
         [--record "NAME TYPE RDATA"]... [--ignore FORM]... [--forge]
         [--port 53] [--query-magic M] [--response-magic M]

On start it prints one line "ready HEX BASE32" (its public key as 64 hex
digits and as 51 base32 digits). For every query it appends one line to the
log file: "FORM NONCE QNAME QTYPE ACTION", FORM being streamlined, txt or
plain, NONCE the client nonce half in hex (- for plain), ACTION answered,
ignored or forged (a reply sealed with another key, carrying the address
192.0.2.66, is sent before the genuine one). SIGTERM ends it.
"""

import argparse
import os
import signal
import socket
import struct
import sys
import threading

import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdatatype
import dns.rrset
import nacl.bindings
import nacl.public

ALPHABET = "0123456789bcdfghjklmnpqrstuvwxyz"
FORGED_ADDRESS = "192.0.2.66"


def base32_encode(data):
    acc = bits = 0
    out = []
    for byte in data:
        acc |= byte << bits
        bits += 8
        while bits >= 5:
            out.append(ALPHABET[acc & 31])
            acc >>= 5
            bits -= 5
    if bits:
        out.append(ALPHABET[acc])
    return "".join(out)


def base32_decode(text):
    """Strict decoding: leftover bits must be fewer than 5 and zero."""
    acc = bits = 0
    out = bytearray()
    for ch in text.lower():
        v = ALPHABET.find(ch)
        if v < 0:
            raise ValueError("not a base32 digit")
        acc |= v << bits
        bits += 5
        if bits >= 8:
            out.append(acc & 255)
            acc >>= 8
            bits -= 8
    if bits >= 5 or acc:
        raise ValueError("bad final digit")
    return bytes(out)


def key_digits(pk):
    """The 51 digits of a public key (its top bit is always 0)."""
    return base32_encode(pk)[:51]


def read_name(wire, pos):
    """Uncompressed labels from pos; returns (labels, position after)."""
    labels = []
    while True:
        if pos >= len(wire):
            raise ValueError("name runs past the packet")
        n = wire[pos]
        if n == 0:
            return labels, pos + 1
        if n > 63 or pos + 1 + n > len(wire):
            raise ValueError("bad label")
        labels.append(wire[pos + 1:pos + 1 + n])
        pos += 1 + n


class Server:
    def __init__(self, args):
        self.args = args
        self.sk = nacl.public.PrivateKey(bytes.fromhex(args.secret))
        self.pk = bytes(self.sk.public_key)
        self.forger = nacl.public.PrivateKey.generate()
        self.zone = dns.name.from_text(args.zone)
        self.records = {}
        for text in args.record:
            owner, rdtype, rdata = text.split(None, 2)
            name = dns.name.from_text(owner, origin=self.zone)
            self.records.setdefault((name, dns.rdatatype.from_text(rdtype)), []).append(rdata)
        self.qmagic = args.query_magic.encode()
        self.rmagic = args.response_magic.encode()
        self.log = open(args.log, "a", buffering=1)
        self.lock = threading.Lock()

    # --- the zone -------------------------------------------------------

    def respond(self, query, address=None):
        r = dns.message.make_response(query)
        r.flags |= dns.flags.AA
        q = query.question[0]
        name = q.name
        rdatas = self.records.get((name, q.rdtype))
        if rdatas is None and len(name) > 1:
            rdatas = self.records.get((dns.name.Name((b"*",) + name.labels[1:]), q.rdtype))
        if address is not None:
            rdatas = [address]
        if rdatas:
            r.answer.append(dns.rrset.from_text_list(name, 300, "IN", q.rdtype, rdatas))
        elif not any(k[0] == name for k in self.records):
            r.set_rcode(dns.rcode.NXDOMAIN)
        return r.to_wire()

    def note(self, form, nonce, query, action):
        q = query.question[0] if query is not None and query.question else None
        line = "%s %s %s %s %s\n" % (form, nonce.hex() if nonce else "-",
                                     q.name.to_text().lower() if q else "?",
                                     q.rdtype if q else "?", action)
        with self.lock:
            self.log.write(line)

    def action(self, form):
        if form in self.args.ignore:
            return "ignored"
        return "forged" if self.args.forge else "answered"

    # --- the three forms ------------------------------------------------

    def handle(self, wire, udp):
        """Returns the list of replies to send (forged ones first)."""
        if wire[:8] == self.qmagic and len(wire) >= 68:
            return self.streamlined(wire, udp)
        replies = self.txt(wire, udp)
        if replies is not None:
            return replies
        try:
            outer = dns.message.from_wire(wire)
        except Exception:
            return []
        act = self.action("plain")
        self.note("plain", None, outer, act)
        return [] if act == "ignored" else [self.respond(outer)]

    def curve(self, form, client, nonce, box, udp, wrap, **parse):
        """Opens a query box; returns the replies, each sealed and then
        wrapped by wrap(server nonce half, sealed box) into a packet."""
        try:
            inner = nacl.public.Box(self.sk, nacl.public.PublicKey(client)).decrypt(
                box, nonce + bytes(12))
            query = dns.message.from_wire(inner, **parse)
        except Exception:
            return []
        act = self.action(form)
        self.note(form, nonce, query, act)
        if act == "ignored":
            return []

        def seal(sk, plain):
            server = os.urandom(12)
            sealed = nacl.public.Box(sk, nacl.public.PublicKey(client)).encrypt(
                plain, nonce + server).ciphertext
            return wrap(server, sealed)
        replies = [seal(self.sk, self.respond(query))]
        if act == "forged" and udp:
            replies.insert(0, seal(self.forger, self.respond(query, FORGED_ADDRESS)))
        return replies

    def streamlined(self, wire, udp):
        nonce = wire[40:52]
        # The padding behind the question is left unparsed.
        return self.curve("streamlined", wire[8:40], nonce, wire[52:], udp,
                          lambda server, box: self.rmagic + nonce + server + box,
                          ignore_trailing=True)

    def txt(self, wire, udp):
        """None when the question is no DNSCurve TXT query."""
        try:
            labels, end = read_name(wire, 12)
        except ValueError:
            return None
        keyat = next((i for i, label in enumerate(labels)
                      if len(label) == 54 and label[:3].lower() == b"x1a"), None)
        if keyat is None or wire[4:6] != b"\0\1" or wire[end:end + 4] != b"\0\x10\0\1":
            return None
        try:
            client = base32_decode(labels[keyat][3:].decode() + "0")[:32]
            blob = base32_decode(b"".join(labels[:keyat]).decode())
        except ValueError:
            return []

        def wrap(server, box):
            data = server + box
            rdata = b"".join(bytes([len(data[i:i + 200])]) + data[i:i + 200]
                             for i in range(0, len(data), 200))
            return (wire[:2] + bytes([0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0]) + wire[12:end]
                    + bytes([0, 16, 0, 1, 0xc0, 12, 0, 16, 0, 1, 0, 0, 0, 0])
                    + struct.pack(">H", len(rdata)) + rdata)
        return self.curve("txt", client, blob[:12], blob[12:], udp, wrap)

    # --- transport ------------------------------------------------------

    def serve_udp(self, sock):
        while True:
            wire, src = sock.recvfrom(65535)
            for r in self.handle(wire, True):
                sock.sendto(r, src)

    def serve_tcp(self, sock):
        while True:
            conn, _ = sock.accept()
            with conn:
                conn.settimeout(3)
                try:
                    n = struct.unpack(">H", recv_exactly(conn, 2))[0]
                    for r in self.handle(recv_exactly(conn, n), False):
                        conn.sendall(struct.pack(">H", len(r)) + r)
                except (OSError, EOFError):
                    pass


def recv_exactly(conn, n):
    b = b""
    while len(b) < n:
        chunk = conn.recv(n - len(b))
        if not chunk:
            raise EOFError
        b += chunk
    return b


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ip", required=True)
    p.add_argument("--port", type=int, default=53)
    p.add_argument("--secret", required=True)
    p.add_argument("--zone", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--record", action="append", default=[])
    p.add_argument("--ignore", action="append", default=[],
                   choices=["streamlined", "txt", "plain"])
    p.add_argument("--forge", action="store_true")
    p.add_argument("--query-magic", default="Q6fnvWj8")
    p.add_argument("--response-magic", default="R6fnvWJ8")
    args = p.parse_args()
    server = Server(args)
    family = socket.AF_INET6 if ":" in args.ip else socket.AF_INET
    udp = socket.socket(family, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind((args.ip, args.port))
    tcp = socket.socket(family, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((args.ip, args.port))
    tcp.listen(16)
    for target, sock in ((server.serve_udp, udp), (server.serve_tcp, tcp)):
        threading.Thread(target=target, args=(sock,), daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready %s %s" % (server.pk.hex(), key_digits(server.pk)), flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
