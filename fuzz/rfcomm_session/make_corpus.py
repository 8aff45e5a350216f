#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_rfcomm_session (fuzz/corpus/rfcomm_session/).

Each seed is one exchange a remote device could have with the stack's RFCOMM multiplexer, in
the input layout that fuzz_rfcomm_session.cpp describes. Run it from anywhere; it replaces the
inputs it writes and leaves other files in the corpus alone.
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
from seed_corpus import write_seeds  # noqa: E402

FUZZ = pathlib.Path(__file__).resolve().parent.parent
CORPUS = FUZZ / "corpus" / "rfcomm_session"

TAKE_READ_DATA, FAIL_ALLOCATIONS = 0x01, 0x02
SABM, UA, DM, DISC, UIH, PF = 0x2F, 0x63, 0x0F, 0x43, 0xEF, 0x10
PN, MSC, RPN, RLS, TEST, FCON, FCOFF, NSC, CR = 0x81, 0xE1, 0x91, 0x51, 0x21, 0xA1, 0x61, 0x11, 0x02
WRITE, READ, CLOSE, FLUSH, MODEM_STATUS, PORT_SETTINGS, CONNECT, LISTEN = range(8)
DATA_DLCI = 2


def crc8(octets):
    """The frame check sequence: reflected CRC-8 of x^8 + x^2 + x + 1, register from 0xFF."""
    fcs = 0xFF
    for o in octets:
        fcs ^= o
        for _ in range(8):
            fcs = (fcs >> 1) ^ 0xE0 if fcs & 1 else fcs >> 1
    return 0xFF - fcs


def address(dlci, command=True):
    return dlci << 2 | (2 if command else 0) | 1


def built(addr, control, information=b"", long_length=False, credits=None, fcs=None):
    flags = (1 if long_length else 0) | (2 if credits is not None else 0) | (4 if fcs is not None else 0)
    out = bytes([0, addr, control, flags])
    if credits is not None:
        out += bytes([credits])
    out += bytes([len(information)]) + information
    if fcs is not None:
        out += bytes([fcs])
    return out


def raw(octets, fix_fcs=False):
    return bytes([1 | (8 if fix_fcs else 0), len(octets) & 0xFF, len(octets) >> 8]) + octets


def clock(seconds):
    return bytes([2, seconds])


def user(operation, argument=0):
    return bytes([3, operation | argument << 3])


def data(information, credits=0):
    return bytes([4, credits, len(information)]) + information


def link(reason=0x13):
    return bytes([5, reason])


def command(kind, values, is_command=True):
    info = bytes([kind | (CR if is_command else 0), len(values) << 1 | 1]) + values
    return bytes([7, len(info)]) + info


def pn(dlci, cl, n1, k, is_command=True):
    return command(PN, bytes([dlci, cl << 4, 0, 0, n1 & 0xFF, n1 >> 8, 0, k]), is_command)


SEEDS = {
    "no_records": bytes([0]),
    # Data within credits and credits returned, read by the port user.
    "data_with_credits": bytes([TAKE_READ_DATA])
    + data(b"hello", credits=3)
    + data(b"world")
    + user(READ, 1)
    + user(READ, 0)
    + user(WRITE, 2)
    + user(WRITE, 5),
    # The port writes until its credits run out, then the remote grants more with an empty frame.
    "credits_exhausted": bytes([0])
    + user(WRITE, 3) * 8
    + data(b"", credits=4)
    + user(WRITE, 3),
    # A second data link: PN without credit flow, SABM on an unregistered channel (refused), a
    # stop and go by modem status.
    "second_link_without_credits": bytes([0])
    + user(LISTEN, 0)
    + pn(4, 0, 100, 0)
    + built(address(4), SABM | PF)
    + command(MSC, bytes([address(DATA_DLCI), 0x8F]))
    + command(MSC, bytes([address(DATA_DLCI), 0x8D])),
    # The port connects to the remote's server channel 3: PN answered, SABM answered with UA.
    "outgoing_link": bytes([0])
    + user(CONNECT, 3)
    + pn(7, 0xE, 127, 5, is_command=False)
    + built(address(7, False), UA | PF)
    + user(WRITE, 1),
    # Modem status and port settings asked by the port, answered and not.
    "modem_status_and_settings": bytes([0])
    + user(MODEM_STATUS, 0x19)
    + command(MSC, bytes([address(DATA_DLCI), 0x8D]), is_command=False)
    + user(PORT_SETTINGS, 3)
    + clock(21),
    # Frames with wrong FCS, a long length form, a credit octet on DLCI 0, a length past the
    # payload, an unknown type, a bad address, and raw octets with the FCS fixed.
    "malformed_frames": bytes([0])
    + built(address(DATA_DLCI), UIH, b"bad", fcs=0x00)
    + built(address(DATA_DLCI), UIH, b"long form", long_length=True)
    + built(address(0), UIH | PF, b"\x23\x01", credits=5)
    + raw(bytes([address(DATA_DLCI), UIH, 0x41, 0x01, 0x02, 0x00]), fix_fcs=True)
    + built(address(DATA_DLCI), 0x99)
    + built(0x08, SABM | PF)
    + raw(bytes([address(0), SABM | PF, 0x01])),
    # A test command, flow off and on for the multiplexer, an unknown command.
    "test_and_flow": bytes([0])
    + command(TEST, b"ping")
    + command(FCOFF, b"")
    + user(WRITE, 1)
    + command(FCON, b"")
    + command(0x4D, b"\x01\x02"),
    # The queue fills past its stop level while the port device takes the data; then flushed.
    "read_queue_flush": bytes([TAKE_READ_DATA])
    + data(b"x" * 120, credits=20) * 6
    + user(FLUSH)
    + user(READ, 31),
    # SABMs on DLCIs no link can use (server channels 0 and 31, DLCI 61), refused with DM; a DISC
    # and a SABM without P there, dropped.
    "sabm_unused_dlcis": bytes([0])
    + built(address(62), SABM | PF)
    + built(address(63), SABM | PF)
    + built(address(61), SABM | PF)
    + built(address(1), SABM | PF)
    + built(address(62), DISC | PF)
    + built(address(63), SABM),
    # Port settings sent and answered, sent again unchanged, then left unanswered.
    "port_settings_agreed": bytes([0])
    + user(PORT_SETTINGS, 3)
    + command(RPN, bytes([address(DATA_DLCI), 3, 3, 0, 0x11, 0x13, 0x7F, 0x3F]), is_command=False)
    + user(PORT_SETTINGS, 3)
    + user(PORT_SETTINGS, 5)
    + clock(21)
    + user(WRITE, 1),
    "allocation_failures": bytes([FAIL_ALLOCATIONS, 4])
    + data(b"abc", credits=1)
    + user(WRITE, 2)
    + command(TEST, b"xyz")
    + user(CONNECT, 3),
}

# Inputs that once showed a fault of the stack (a data link freed before the port layer was told
# it closed or failed, which then read it): seeds too, guarding against its return.
REGRESSIONS = {
    # The remote closes the data link, then the multiplexer.
    "disc_data_link": bytes([0])
    + built(address(DATA_DLCI), DISC | PF)
    + built(address(0), DISC | PF),
    # The port closes; the remote answers the DISC with UA, and DLCI 0 then closes too.
    "local_close": bytes([0])
    + user(CLOSE, 0)
    + built(address(DATA_DLCI, False), UA | PF)
    + built(address(0, False), UA | PF),
    # The outgoing link is refused with DM; the response timers run out for the next one.
    "outgoing_refused_and_timeout": bytes([0])
    + user(CONNECT, 3)
    + pn(7, 0, 127, 0, is_command=False)
    + built(address(7, False), DM | PF)
    + user(CONNECT, 4)
    + clock(25)
    + clock(65),
    # The link goes and comes back with the channel and DLCI 0; the port listens again.
    "link_lost_and_back": bytes([0]) + link(0x08) + link() + user(LISTEN, 0) + built(address(DATA_DLCI), SABM | PF),
}


if __name__ == "__main__":
    write_seeds(CORPUS, {**SEEDS, **REGRESSIONS})
