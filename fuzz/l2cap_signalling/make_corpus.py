#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_l2cap_signalling (fuzz/corpus/l2cap_signalling/).

Each seed is one exchange a remote device could have with the stack, in the input layout that
fuzz_l2cap_signalling.cpp describes. Run it from anywhere; it replaces the inputs it writes and
leaves other files in the corpus alone. Inputs that once
showed a fault of the stack are seeds too (REGRESSIONS): they guard against its return.
"""
import pathlib
import sys
import struct

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
from seed_corpus import write_seeds  # noqa: E402

FUZZ = pathlib.Path(__file__).resolve().parent.parent
CORPUS = FUZZ / "corpus" / "l2cap_signalling"

# What the stack has before the input (see the target's header comment).
OPEN_LCID, OPEN_RCID = 0x0040, 0x0070
WAITING_LCID, WAITING_ID = 0x0041, 2
PSM = 0x1001

REJECT, CONN_REQ, CONN_RSP, CONF_REQ, CONF_RSP = 0x01, 0x02, 0x03, 0x04, 0x05
DISC_REQ, DISC_RSP, ECHO_REQ, ECHO_RSP, INFO_REQ, INFO_RSP = 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B

ACCEPT, ASK_USER = 0x01, 0x02
ASK_AUTHENTICATION, WANT_ENCRYPTION = 0x04, 0x08
SECURITY_FAILS, SECURITY_NEVER = 0x10, 0x20
FAIL_ALLOCATIONS = 0x40

CONNECT, DISCONNECT, WRITE, AUTHORIZE, CONFIG_ANSWER, CONNECT_ANSWER = range(6)


def u16(*values):
    return b"".join(struct.pack("<H", v) for v in values)


def command(code, identifier, data=b""):
    return bytes([code, identifier]) + u16(len(data)) + data


def frame(*commands):
    body = b"".join(commands)
    assert len(body) <= 255
    return bytes([0, len(body)]) + body


def frame_stated(length, *commands):
    body = b"".join(commands)
    return bytes([1]) + u16(length) + bytes([len(body)]) + body


def continuation(octets):
    return bytes([2, len(octets)]) + octets


def clock(seconds):
    return bytes([3, seconds])


def user(operation, argument=0):
    return bytes([4, operation | argument << 3])


def link(reason=0x13):
    return bytes([5, reason])


def option(kind, value):
    return bytes([kind, len(value)]) + value


FLOW = bytes([0, 1]) + struct.pack("<IIIII", 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF)

SEEDS = {
    "no_records": bytes([ACCEPT]),
    # A new channel from the remote device, configured both ways (with an MTU option), then
    # written to by its user.
    "connection_request": bytes([ACCEPT])
    + frame(command(CONN_REQ, 0x10, u16(PSM, 0x0071)))
    + frame(command(CONF_RSP, 3, u16(0x0042, 0, 0)), command(CONF_REQ, 0x11, u16(0x0042, 0) + option(1, u16(0x0200))))
    + user(WRITE, 2),
    # The stack's outstanding request answered with success, then configured with every option.
    "connection_response": bytes([ACCEPT])
    + frame(command(CONN_RSP, WAITING_ID, u16(0x0080, WAITING_LCID, 0, 0)))
    + frame(command(CONF_RSP, 3, u16(WAITING_LCID, 0, 0)))
    + frame(command(CONF_REQ, 0x12, u16(WAITING_LCID, 0) + option(1, u16(48)) + option(2, u16(0xFFFF)) + option(3, FLOW))),
    # Pending, then nothing until the request runs out.
    "connection_pending_times_out": bytes([ACCEPT])
    + frame(command(CONN_RSP, WAITING_ID, u16(0, WAITING_LCID, 1, 2)))
    + clock(100),
    "connection_refused": bytes([ACCEPT]) + frame(command(CONN_RSP, WAITING_ID, u16(0, WAITING_LCID, 2, 0))),
    # The open channel reconfigured: an MTU below the least, an unknown option, a hint, and an
    # option running past its command.
    "configuration_options": bytes([ACCEPT])
    + frame(command(CONF_REQ, 0x20, u16(OPEN_LCID, 0) + option(1, u16(40)) + option(0x05, u16(7)) + option(0x85, b"\x01")))
    + frame(command(CONF_REQ, 0x21, u16(OPEN_LCID, 0) + bytes([1, 9, 0])))
    + user(CONFIG_ANSWER, 0),
    # The remote device closes the open channel (once with the wrong source id); the user closes
    # the waiting one and the answer comes.
    "disconnection": bytes([ACCEPT])
    + frame(command(DISC_REQ, 0x30, u16(OPEN_LCID, 0x0099)))
    + frame(command(DISC_REQ, 0x31, u16(OPEN_LCID, OPEN_RCID)))
    + user(DISCONNECT, 1)
    + frame(command(DISC_RSP, 3, u16(0, WAITING_LCID)))
    + clock(11),
    # The user closes the open channel; the remote device answers.
    "disconnection_response": bytes([ACCEPT])
    + user(DISCONNECT, 0)
    + frame(command(DISC_RSP, 3, u16(OPEN_RCID, OPEN_LCID))),
    "echo_and_information": bytes([ACCEPT])
    + frame(command(ECHO_REQ, 0x40, bytes(range(10))), command(INFO_REQ, 0x41, u16(1)), command(INFO_REQ, 0x42, u16(2)))
    + frame(command(INFO_REQ, 0x43, b"\x01"), command(ECHO_RSP, 0x44), command(INFO_RSP, WAITING_ID, u16(1, 0))),
    "command_reject": bytes([ACCEPT]) + frame(command(REJECT, WAITING_ID, u16(0))),
    # Unknown code, a command claiming more than the frame holds, frames whose L2CAP length
    # says less and more than they carry, a continuation of a signalling frame.
    "malformed": bytes([ACCEPT])
    + frame(command(0x0C, 0x50, b"\x00\x00"), bytes([ECHO_REQ, 0x51, 0x20, 0x00, 0x01]))
    + frame_stated(2, command(ECHO_REQ, 0x52, b"ab"))
    + frame_stated(300, command(INFO_REQ, 0x53, u16(1)))
    + continuation(command(ECHO_REQ, 0x54)),
    # Every timer: the waiting request, configuration and the idle link.
    "timers": bytes([ACCEPT])
    + clock(6)
    + frame(command(CONN_REQ, 0x60, u16(PSM, 0x0072)))
    + clock(25)
    + frame(command(DISC_REQ, 0x61, u16(OPEN_LCID, OPEN_RCID)))
    + clock(11),
    # The link goes with both channels and comes back; the user asks again and is answered.
    "link_lost_and_back": bytes([ACCEPT])
    + link(0x08)
    + link()
    + user(CONNECT)
    + frame(command(CONN_RSP, 3, u16(0x0081, OPEN_LCID, 0, 0))),
    # The host asks the user; the user grants, then refuses a second channel.
    "authorization": bytes([ASK_USER])
    + frame(command(CONN_REQ, 0x10, u16(PSM, 0x0071)))
    + user(AUTHORIZE, 1)
    + frame(command(CONN_REQ, 0x11, u16(PSM, 0x0073)))
    + user(AUTHORIZE, 0),
    "authentication_and_encryption": bytes([ACCEPT | ASK_AUTHENTICATION | WANT_ENCRYPTION])
    + frame(command(CONN_REQ, 0x10, u16(PSM, 0x0071))),
    "authentication_fails": bytes([ACCEPT | ASK_AUTHENTICATION | SECURITY_FAILS])
    + frame(command(CONN_REQ, 0x10, u16(PSM, 0x0071))),
    "security_never_answered": bytes([ACCEPT | ASK_AUTHENTICATION | SECURITY_NEVER])
    + frame(command(CONN_REQ, 0x10, u16(PSM, 0x0071)))
    + clock(121),
    # A Connection Request that repeats a channel id in use, one for an unknown PSM, one with a
    # channel id below the dynamic range, and the user's late answer.
    "connection_requests_refused": bytes([ACCEPT])
    + frame(command(CONN_REQ, 0x10, u16(PSM, OPEN_RCID)), command(CONN_REQ, 0x11, u16(0x0003, 0x0074)))
    + frame(command(CONN_REQ, 0x12, u16(PSM, 0x0001)), command(CONN_REQ, 0x13, u16(PSM)))
    + user(CONNECT_ANSWER, 1 | 4 * 3),
    "allocation_failures": bytes([ACCEPT | FAIL_ALLOCATIONS, 3])
    + frame(command(CONN_REQ, 0x10, u16(PSM, 0x0071)), command(ECHO_REQ, 0x11, b"xyz"))
    + frame(command(CONF_REQ, 0x12, u16(OPEN_LCID, 0) + option(0x05, b"\x00")))
    + user(WRITE, 3),
}

# Inputs that once made the target report a fault of the stack.
REGRESSIONS = {
    # An Echo Request of 200 octets (in a 212-octet ACL packet the controller may hand over): the
    # stack answers with one ACL packet longer than the controller's 192-octet buffer.
    "echo_longer_than_controller_buffer": bytes([ACCEPT]) + frame(command(ECHO_REQ, 0x40, bytes(range(200)))),
}


if __name__ == "__main__":
    write_seeds(CORPUS, {**SEEDS, **REGRESSIONS})
