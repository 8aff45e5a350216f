#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_rfcomm_mux_commands (fuzz/corpus/rfcomm_mux_commands/).

Each seed is a run of multiplexer commands a remote device could send on DLCI 0, in the input
layout that fuzz_rfcomm_mux_commands.cpp describes. Run it from anywhere; it replaces the inputs
it writes and leaves other files in the corpus alone.
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
from seed_corpus import write_seeds  # noqa: E402

FUZZ = pathlib.Path(__file__).resolve().parent.parent
CORPUS = FUZZ / "corpus" / "rfcomm_mux_commands"

PN, MSC, RPN, RLS, TEST, FCON, FCOFF, NSC, CR = 0x81, 0xE1, 0x91, 0x51, 0x21, 0xA1, 0x61, 0x11, 0x02
RESPONSE_ADDRESS, LONG_FRAME_LENGTH, ASK_SETTINGS, SEND_STATUS, CLOCK_AFTER = 0x01, 0x02, 0x04, 0x08, 0x10
DATA_DLCI = 2


def address(dlci, command=True):
    return dlci << 2 | (2 if command else 0) | 1


def cmd(kind, values, is_command=True, long_length=False, stated=None):
    n = len(values) if stated is None else stated
    if long_length or n > 127:
        length = bytes([(n & 0x7F) << 1, n >> 7])
    else:
        length = bytes([n << 1 | 1])
    return bytes([kind | (CR if is_command else 0)]) + length + values


def record(information, flags=0):
    return bytes([flags, len(information)]) + information


def pn(dlci, cl, n1, k, is_command=True):
    return cmd(PN, bytes([dlci, cl << 4, 0, 0, n1 & 0xFF, n1 >> 8, 0, k]), is_command)


SEEDS = {
    # PN for a new DLCI offering credit flow, for DLCI 0, and again for the open link.
    "pn_exchange": record(pn(4, 0xF, 200, 7)) + record(pn(0, 0, 127, 0)) + record(pn(DATA_DLCI, 0xF, 127, 7)),
    "pn_response_unasked": record(pn(DATA_DLCI, 0xE, 50, 3, is_command=False), RESPONSE_ADDRESS),
    # MSC with and without break, a response to the stack's own MSC, one for an unknown DLCI.
    "msc": record(cmd(MSC, bytes([address(DATA_DLCI), 0x8D])))
    + record(cmd(MSC, bytes([address(DATA_DLCI), 0x8F, 0x31])))
    + record(cmd(MSC, bytes([address(DATA_DLCI), 0x8D]), is_command=False), SEND_STATUS | RESPONSE_ADDRESS)
    + record(cmd(MSC, bytes([address(9), 0x8D]))),
    # RPN request (one value) and the full form, and answers to the stack's own request.
    "rpn_request_and_set": record(cmd(RPN, bytes([address(DATA_DLCI)])))
    + record(cmd(RPN, bytes([address(DATA_DLCI), 3, 3, 0, 0x11, 0x13, 0x7F, 0x3F])))
    + record(cmd(RPN, bytes([address(DATA_DLCI), 3, 3, 0, 0x11, 0x13, 0x7F, 0x3F]), is_command=False), ASK_SETTINGS),
    "rpn_request_times_out": record(cmd(TEST, b"t"), ASK_SETTINGS | CLOCK_AFTER),
    # Frame sizes no link can work with: refused for a data link, unanswered for DLCI 0.
    "pn_too_small": record(pn(4, 0xF, 1, 7)) + record(pn(6, 0, 0, 0)) + record(pn(0, 0, 0, 0)) + record(pn(4, 0xF, 2, 7)),
    # The port's settings answered, set again unchanged (nothing sent), then left unanswered.
    "rpn_agreed_then_unanswered": record(
        cmd(RPN, bytes([address(DATA_DLCI), 0, 0, 0, 0, 0, 0, 0]), is_command=False), ASK_SETTINGS | RESPONSE_ADDRESS)
    + record(cmd(TEST, b"t"), ASK_SETTINGS | CLOCK_AFTER)
    + record(cmd(MSC, bytes([address(DATA_DLCI), 0x8D]), is_command=False), SEND_STATUS | RESPONSE_ADDRESS),
    "rls": record(cmd(RLS, bytes([address(DATA_DLCI), 0x03]))) + record(cmd(RLS, bytes([address(DATA_DLCI), 0x00]), False)),
    # Test commands, one long enough for the two-octet length form.
    "test": record(cmd(TEST, b"0123456789")) + record(cmd(TEST, bytes(range(200)), long_length=True)),
    "flow_off_on": record(cmd(FCOFF, b"")) + record(cmd(FCON, b"")) + record(cmd(FCOFF, b"", is_command=False)),
    # An unknown type, answered with NSC; an NSC from the remote.
    "unknown_and_nsc": record(cmd(0x4D, b"\x01")) + record(cmd(NSC, bytes([0x4F]), is_command=False)),
    # Length octets that disagree with the values, the frame's own length in the long form, two
    # commands in one field, an empty field.
    "length_disagrees": record(cmd(PN, bytes([4, 0xF0, 0, 0, 127, 0]), stated=8))
    + record(cmd(MSC, bytes([address(DATA_DLCI), 0x8D, 0, 0]), stated=2))
    + record(cmd(TEST, b"ab", stated=120), LONG_FRAME_LENGTH)
    + record(cmd(FCON, b"") + cmd(FCOFF, b""))
    + record(b""),
}


if __name__ == "__main__":
    write_seeds(CORPUS, SEEDS)
