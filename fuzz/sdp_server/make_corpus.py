#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_sdp_server (fuzz/corpus/sdp_server/).

Each seed is one conversation a remote device could have with the SDP server, in the input
layout that fuzz_sdp_server.cpp describes. Run it from anywhere; it replaces the inputs it
writes and leaves other files in the corpus alone.
"""
import pathlib
import struct
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
from seed_corpus import write_seeds  # noqa: E402

FUZZ = pathlib.Path(__file__).resolve().parent.parent
CORPUS = FUZZ / "corpus" / "sdp_server"

FAIL_ALLOCATIONS, PAYLOAD_SIZE = 0x01, 0x02
PDU, DATABASE, ECHO, CLOCK = 0, 1, 2, 3
FIX_LENGTH = 0x04
ADD, DELETE, HIDE, SHOW = range(4)

ERROR_RSP, SS_REQ, SS_RSP, SA_REQ, SA_RSP, SSA_REQ, SSA_RSP = range(1, 8)


def be16(*values):
    return b"".join(struct.pack(">H", v) for v in values)


def des(*elements):
    body = b"".join(elements)
    return bytes([0x35, len(body)]) + body


def uuid16(value):
    return b"\x19" + be16(value)


def id_range(low, high):
    return b"\x0a" + be16(low, high)


def attr_id(value):
    return b"\x09" + be16(value)


def pdu(pdu_id, parameters, tid=0x0101):
    return bytes([pdu_id]) + be16(tid, len(parameters)) + parameters


def send(octets, fix_length=False):
    return bytes([PDU | (FIX_LENGTH if fix_length else 0)]) + struct.pack("<H", len(octets)) + octets


# Sends the last attribute request answered in parts again, with the last state handed out.
ECHO_LAST = bytes([ECHO])


def database(operation, argument):
    return bytes([DATABASE, operation | argument << 2])


ALL = des(id_range(0x0000, 0xFFFF))
NO_CONTINUATION = b"\x00"


def ss(pattern, maximum, continuation=NO_CONTINUATION, tid=0x0101):
    return send(pdu(SS_REQ, pattern + be16(maximum) + continuation, tid))


def sa(handle, maximum, ids, continuation=NO_CONTINUATION, tid=0x0102):
    return send(pdu(SA_REQ, struct.pack(">I", handle) + be16(maximum) + ids + continuation, tid))


def ssa(pattern, maximum, ids, continuation=NO_CONTINUATION, tid=0x0103):
    return send(pdu(SSA_REQ, pattern + be16(maximum) + ids + continuation, tid))


SEEDS = {
    "root_record": b"\x00" + sa(0, 0xFFFF, ALL),
    "searches": b"\x00" + ss(des(uuid16(0x1101)), 10) + ss(des(uuid16(0x0100), uuid16(0x0003)), 2)
    + ss(des(uuid16(0x1103)), 5) + ss(des(uuid16(0x1105)), 1),
    "search_attribute_all": b"\x00" + ssa(des(uuid16(0x0100)), 0xFFFF, ALL)
    + ssa(des(uuid16(0x1105)), 0x0040, des(attr_id(0x0101), id_range(0x0000, 0x0009))),
    "attribute_ranges": b"\x00" + sa(0x10000, 7, ALL) + sa(0x10002, 0xFFFF, des(id_range(0x0100, 0x0101), attr_id(0x0000)))
    + sa(0x10001, 30, des(attr_id(0x0001), attr_id(0x0001))),
    "forged_continuations": b"\x00" + ss(des(uuid16(0x1101)), 5, b"\x01\x00")
    + sa(0, 0xFFFF, ALL, b"\x02\x00\x10") + ssa(des(uuid16(0x1101)), 0xFFFF, ALL, b"\x10" + bytes(16))
    + ssa(des(uuid16(0x1101)), 0xFFFF, ALL, b"\x11" + bytes(17)) + sa(0, 0xFFFF, ALL, b"\x08\x01"),
    "bad_lists": b"\x00" + ss(des(*[uuid16(0x1101)] * 13), 5) + ss(des(), 5) + ss(uuid16(0x1101), 5)
    + sa(0, 0xFFFF, des(b"\x08\x01")) + sa(0, 0xFFFF, des()) + sa(0, 0xFFFF, des(*[attr_id(i) for i in range(65)]))
    + ssa(des(uuid16(0x1101)), 6, ALL) + ss(b"\x35\x09\x19\x11", 5) + ss(b"\x37\xff\xff\xff\xff\x19\x11\x01", 5),
    "malformed_pdus": b"\x00" + send(b"") + send(b"\x02\x01") + send(pdu(SS_REQ, des(uuid16(0x1101)) + be16(5) + b"\x00")[:-1])
    + send(pdu(0x08, b"")) + send(pdu(0x00, b"\x01")) + send(pdu(SS_RSP, bytes(5))) + send(pdu(ERROR_RSP, be16(3)))
    + send(b"\x04\x00\x01\xff\xff\x00\x00", fix_length=True),
    "small_channel": bytes([PAYLOAD_SIZE, 0]) + ssa(des(uuid16(0x0100)), 0xFFFF, ALL) + ss(des(uuid16(0x0100)), 20)
    + sa(0x10002, 0xFFFF, ALL),
    "small_channel_many_records": bytes([PAYLOAD_SIZE, 0]) + b"".join(database(ADD, c) for c in range(2, 14))
    + ss(des(uuid16(0x1101)), 20) + ssa(des(uuid16(0x1101)), 0xFFFF, ALL),
    "database_changes": b"\x00" + b"".join(database(ADD, c) for c in range(2, 16)) + ss(des(uuid16(0x1101)), 20)
    + database(HIDE, 0) + database(DELETE, 3) + database(SHOW, 1) + sa(0x10003, 0xFFFF, ALL)
    + ssa(des(uuid16(0x1101)), 0xFFFF, ALL),
    "attribute_in_parts": b"\x00" + sa(0x10002, 20, ALL) + ECHO_LAST * 20 + ECHO_LAST,
    "search_attribute_in_parts": bytes([PAYLOAD_SIZE, 0]) + ssa(des(uuid16(0x0100)), 0xFFFF, ALL) + ECHO_LAST * 12
    + ssa(des(uuid16(0x1101)), 0x0010, ALL) + ECHO_LAST + sa(0x10000, 9, ALL) + ECHO_LAST + ECHO_LAST * 8,
    "parts_filling_the_channel": bytes([PAYLOAD_SIZE, 255]) + b"".join(database(ADD, c) for c in range(2, 30))
    + ssa(des(uuid16(0x1101)), 0xFFFF, ALL) + ECHO_LAST + ECHO_LAST,
    "parts_interrupted": b"\x00" + sa(0x10002, 30, ALL) + ECHO_LAST + database(DELETE, 2)
    + ss(des(uuid16(0x1101)), 5) + ECHO_LAST + sa(0x10002, 31, ALL, bytes([8]) + bytes(8))
    + ssa(des(uuid16(0x1101)), 7, ALL) + ECHO_LAST * 3,
    "parts_allocation_failures": bytes([FAIL_ALLOCATIONS | PAYLOAD_SIZE, 6, 0]) + sa(0x10002, 0xFFFF, ALL)
    + ECHO_LAST * 12,
    "allocation_failures": bytes([FAIL_ALLOCATIONS, 2]) + sa(0, 0xFFFF, ALL) + ss(des(uuid16(0x1101)), 5)
    + database(ADD, 9) + ssa(des(uuid16(0x1101)), 0xFFFF, ALL),
}


if __name__ == "__main__":
    write_seeds(CORPUS, SEEDS)
