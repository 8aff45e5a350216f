#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_l2cap_fragments (fuzz/corpus/l2cap_fragments/).

Each seed is a sequence of ACL packets in the input layout that fuzz_l2cap_fragments.cpp
describes. Run it from anywhere; it replaces the inputs it writes and leaves other files in the
corpus alone. Inputs that once
showed a fault of the stack are seeds too (REGRESSIONS): they guard against its return.
"""
import pathlib
import sys
import struct

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
from seed_corpus import write_seeds  # noqa: E402

FUZZ = pathlib.Path(__file__).resolve().parent.parent
CORPUS = FUZZ / "corpus" / "l2cap_fragments"

CHANNEL, UNUSED, SIGNALLING, NAMED = range(4)
OPEN_LCID, OPEN_RCID = 0x0040, 0x0070


def u16(*values):
    return b"".join(struct.pack("<H", v) for v in values)


def pattern(n, seed=0):
    return bytes((seed + i) & 0xFF for i in range(n))


def start(announced, carried, to=CHANNEL, cid=None, cut=False, fail=False):
    kind = 1 | to << 1 | (0x08 if cut else 0) | (0x10 if fail else 0)
    named = u16(cid) if to == NAMED else b""
    return bytes([kind]) + named + u16(announced, len(carried)) + carried


def continuation(octets, fail=False):
    return bytes([0x10 if fail else 0]) + u16(len(octets)) + octets


def command(code, identifier, data=b""):
    return bytes([code, identifier]) + u16(len(data)) + data


def signalling(*commands):
    body = b"".join(commands)
    return start(len(body), body, to=SIGNALLING)


def frame_in_pieces(length, first, rest, seed=0):
    """A frame of `length` octets: a start packet carrying `first`, then pieces of `rest`."""
    octets = pattern(length, seed)
    out = start(length, octets[:first])
    for at in range(first, length, rest):
        out += continuation(octets[at:at + rest])
    return out


def mtu(value):
    return u16(value)


SEEDS = {
    "no_records": mtu(0),
    "whole_frame": mtu(672) + start(10, pattern(10)),
    "three_packets": mtu(672) + frame_in_pieces(500, 180, 180),
    # Frames of exactly the MTU, in packets of a 192-octet controller buffer, for the MTUs the
    # benchmark uses; then one octet more than the MTU, which is not taken.
    "mtu_48": mtu(48) + frame_in_pieces(48, 20, 28) + frame_in_pieces(49, 10, 39, seed=1),
    "mtu_1013": mtu(1013) + frame_in_pieces(1013, 188, 192) + frame_in_pieces(1014, 188, 192, seed=2),
    "largest_mtu": mtu(16384) + frame_in_pieces(16384, 1017, 1021),
    "unused_channel": mtu(672) + start(100, pattern(50), to=UNUSED) + continuation(pattern(50)) + start(4, b"okay"),
    # A signalling frame arrives while the channel's frame is half done.
    "signalling_in_between": mtu(672)
    + start(100, pattern(40))
    + signalling(command(0x08, 0x40, b"ping"))
    + continuation(pattern(60)),
    "excess_continuation": mtu(672) + start(20, pattern(10)) + continuation(pattern(30)),
    "start_longer_than_announced": mtu(672) + start(10, pattern(20)),
    "continuation_without_start": mtu(672) + continuation(pattern(30)),
    "allocation_failure": mtu(672) + start(300, pattern(100), fail=True) + continuation(pattern(200)),
    # The remote device reconfigures the channel between two packets of a frame, then closes it.
    "reconfigured_then_closed": mtu(672)
    + start(100, pattern(50))
    + signalling(command(0x04, 0x41, u16(OPEN_LCID, 0)))
    + continuation(pattern(50))
    + start(8, pattern(8))
    + signalling(command(0x06, 0x42, u16(OPEN_LCID, OPEN_RCID)))
    + start(8, pattern(8)),
    "named_channels": mtu(672) + start(6, pattern(6), to=NAMED, cid=OPEN_LCID) + start(6, pattern(6), to=NAMED, cid=0x0002),
    "empty_payload": mtu(672) + start(0, b"") + start(5, b"") + continuation(pattern(5)),
}

# Inputs that once made the target report a fault of the stack.
REGRESSIONS = {
    # A start packet too short for the L2CAP header arrives in the middle of a frame: the frame
    # can no longer be completed, yet the next continuation packet completes it.
    "start_too_short": mtu(672) + start(100, pattern(40)) + start(0, b"", cut=True) + continuation(pattern(60)),
}


if __name__ == "__main__":
    write_seeds(CORPUS, {**SEEDS, **REGRESSIONS})
