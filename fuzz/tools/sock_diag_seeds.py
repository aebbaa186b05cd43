#!/usr/bin/env python3
"""Writes the sock_diag fuzz target's seeds: well-formed netlink answers of several kinds (a
match over IPv4 and IPv6 with attributes, errors with and without the request echoed, NOOP and
OVERRUN before the answer, a reply for other ports, truncated and unaligned messages) in the
target's input form: the peer port and the local port (big-endian), then the answer's bytes.

    fuzz/tools/sock_diag_seeds.py fuzz/corpus/sock_diag
"""
import os
import struct
import sys

NLMSG_NOOP, NLMSG_ERROR, NLMSG_DONE, NLMSG_OVERRUN = 1, 2, 3, 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_MULTI, NLM_F_CAPPED, NLM_F_ACK_TLVS = 0x2, 0x100, 0x200
AF_INET, AF_INET6 = 2, 10
TCP_ESTABLISHED = 1
INET_DIAG_MEMINFO, INET_DIAG_INFO, INET_DIAG_CONG, INET_DIAG_SHUTDOWN = 1, 2, 4, 8
ENOENT, EPERM, EINVAL = 2, 1, 22

PEER, LOCAL = 41000, 60443


def align(n):
    return (n + 3) & ~3


def message(kind, payload, flags=NLM_F_MULTI, seq=1, length=None, pad=True):
    size = 16 + len(payload) if length is None else length
    body = struct.pack("<IHHII", size, kind, flags, seq, 0) + payload
    return body + b"\0" * (align(len(body)) - len(body)) if pad else body


def attribute(kind, data):
    body = struct.pack("<HH", 4 + len(data), kind) + data
    return body + b"\0" * (align(len(body)) - len(body))


def address(family, text):
    if family == AF_INET:
        return bytes(int(p) for p in text.split(".")) + b"\0" * 12
    words = text.split(":")
    return b"".join(struct.pack(">H", int(w or "0", 16)) for w in words)


def reply(sport=PEER, dport=LOCAL, uid=1000, inode=123456, family=AF_INET, src="127.0.0.1", dst="127.0.0.1",
          attributes=b""):
    sockid = struct.pack(">HH", sport, dport) + address(family, src) + address(family, dst)
    sockid += struct.pack("<III", 0, 0xFFFFFFFF, 0xFFFFFFFF)
    head = struct.pack("<BBBB", family, TCP_ESTABLISHED, 0, 0)
    tail = struct.pack("<IIIII", 0, 0, 0, uid, inode)
    return message(SOCK_DIAG_BY_FAMILY, head + sockid + tail + attributes)


def request(sport=PEER, dport=LOCAL):
    # inet_diag_req_v2 as PeerLookup sends it, for the error answers that echo it.
    sockid = struct.pack(">HH", sport, dport) + address(AF_INET, "127.0.0.1") * 2
    sockid += struct.pack("<III", 0, 0xFFFFFFFF, 0xFFFFFFFF)
    req = struct.pack("<BBBBI", AF_INET, 6, 0, 0, 1 << TCP_ESTABLISHED) + sockid
    return message(SOCK_DIAG_BY_FAMILY, req, flags=1)


def error(code, echoed=b"", flags=0):
    header = echoed[:16] if echoed else struct.pack("<IHHII", 0, 0, 0, 0, 0)
    return message(NLMSG_ERROR, struct.pack("<i", -code) + header + echoed[16:], flags=flags)


def seed(messages, peer=PEER, local=LOCAL):
    return struct.pack(">HH", peer, local) + b"".join(messages)


info = attribute(INET_DIAG_INFO, bytes(range(104)))
seeds = {
    "found_v4": seed([reply()]),
    "found_v6_attrs": seed([reply(family=AF_INET6, src="::1", dst="::1", uid=1001, inode=0xFFFFFFFF,
                                  attributes=attribute(INET_DIAG_MEMINFO, b"\1\0\0\0" * 4) + info +
                                  attribute(INET_DIAG_CONG, b"cubic\0") + attribute(INET_DIAG_SHUTDOWN, b"\0"))]),
    "noop_overrun_then_found": seed([message(NLMSG_NOOP, b""), message(NLMSG_OVERRUN, b""), reply(uid=0)]),
    "other_type_then_found": seed([message(0x10, b"\0" * 8), message(0xFFFF, b""), reply(uid=65534)]),
    "other_ports": seed([reply(sport=PEER + 1)]),
    "found_then_done": seed([reply(), message(NLMSG_DONE, struct.pack("<i", 0))]),
    "done": seed([message(NLMSG_DONE, struct.pack("<i", 0))]),
    "enoent": seed([error(ENOENT)]),
    "eperm": seed([error(EPERM)]),
    "error_echoing_request": seed([error(ENOENT, request(), flags=NLM_F_CAPPED)]),
    "error_with_tlvs": seed([error(EINVAL, request()[:16], flags=NLM_F_CAPPED | NLM_F_ACK_TLVS) +
                             attribute(1, b"bad request\0")]),
    "error_truncated": seed([message(NLMSG_ERROR, struct.pack("<i", -ENOENT))]),
    "reply_truncated": seed([reply()[:16 + 40]]),
    "reply_short_length": seed([message(SOCK_DIAG_BY_FAMILY, reply()[16:], length=16 + 71)]),
    "unaligned_length": seed([message(NLMSG_NOOP, b"\0\0\0\0\0", pad=True), reply()]),
    "length_past_end": seed([message(SOCK_DIAG_BY_FAMILY, reply()[16:], length=4096)]),
    "length_below_header": seed([message(NLMSG_NOOP, b"", length=8), reply()]),
    "many_noops_then_found": seed([message(NLMSG_NOOP, b"", seq=i) for i in range(24)] + [reply()]),
    "two_replies": seed([reply(sport=1), reply()]),
    "ports_zero": seed([reply(sport=0, dport=0)], peer=0, local=0),
}

folder = sys.argv[1] if len(sys.argv) > 1 else "."
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
