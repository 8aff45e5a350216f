#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_sdp_client (fuzz/corpus/sdp_client/).

Each seed is one exchange a remote SDP server could have with a query of the stack's client, in
the input layout that fuzz_sdp_client.cpp describes. Run it from anywhere; it replaces the inputs
it writes and leaves other files in the corpus alone.
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
from seed_corpus import write_seeds  # noqa: E402

FUZZ = pathlib.Path(__file__).resolve().parent.parent
CORPUS = FUZZ / "corpus" / "sdp_client"

NORMAL, LONG, SHORT = 0, 1, 2
WITH_CLASS, ASK_NAME = 0x04, 0x08
ERROR, SEARCH_RSP, ATTR_RSP, SEARCH_ATTR_RSP = 0x01, 0x03, 0x05, 0x07


def le16(v):
    return bytes([v & 0xFF, v >> 8])


def be16(v):
    return bytes([v >> 8, v & 0xFF])


def des(content):
    if len(content) < 256:
        return bytes([0x35, len(content)]) + content
    return bytes([0x36]) + be16(len(content)) + content


def uint8(v):
    return bytes([0x08, v])


def uint16(v):
    return bytes([0x09]) + be16(v)


def uuid16(v):
    return bytes([0x19]) + be16(v)


def text(s):
    return bytes([0x25, len(s)]) + s


def attr(attribute_id, value):
    return uint16(attribute_id) + value


def built(pdu_id, parameters):
    return bytes([0, pdu_id]) + le16(len(parameters)) + parameters


def raw(payload):
    return bytes([1]) + le16(len(payload)) + payload


def attribute_response(octets, continuation=b""):
    return bytes([2]) + le16(len(octets)) + octets + bytes([len(continuation)]) + continuation


def search_response(handles):
    return bytes([3, len(handles)]) + b"".join(h.to_bytes(4, "big") for h in handles)


def remote_closes():
    return bytes([4])


def link(reason=0x13):
    return bytes([5, reason])


def another_query():
    return bytes([6])


def clock(seconds):
    return bytes([7, seconds])


SERIAL_PORT = des(
    attr(0x0001, des(uuid16(0x1101)))
    + attr(0x0004, des(des(uuid16(0x0100)) + des(uuid16(0x0003) + uint8(3))))
    + attr(0x0100, text(b"COM"))
)
PRINTER = des(
    attr(0x0004, des(des(uuid16(0x0100) + uint16(0x1001)) + des(uuid16(0x0012))
                     + des(uuid16(0x0100) + uint16(0x1003)) + des(uuid16(0x0014))))
    + attr(0x0101, text(b"printer"))
    + attr(0x0102, text(b"maker"))
)
LISTS = des(SERIAL_PORT + PRINTER)


def normal_record(first):
    """The five attribute responses of one record in the one-attribute-at-a-time procedure."""
    return (attribute_response(des(attr(0x0001, des(uuid16(0x1101))))) +
            attribute_response(des(attr(0x0004, des(des(uuid16(0x0100)) + des(uuid16(0x0003) + uint8(first))))))
            + attribute_response(des(attr(0x0100, text(b"Port"))))
            + attribute_response(des(attr(0x0101, text(b"Desc"))))
            + attribute_response(des(attr(0x0102, text(b"Maker")))))


SEEDS = {
    "short_two_records": bytes([SHORT]) + attribute_response(LISTS),
    "long_with_class": bytes([LONG | WITH_CLASS | ASK_NAME]) + attribute_response(LISTS),
    # The lists in three pieces, cut inside elements.
    "continuation_three_pieces": bytes([SHORT])
    + attribute_response(LISTS[:7], b"\xAA\xBB")
    + attribute_response(LISTS[7:30], b"\xCC")
    + attribute_response(LISTS[30:]),
    "normal_two_records": bytes([NORMAL]) + search_response([0x10000, 0x10001]) + normal_record(1) + normal_record(2),
    "normal_with_continuation": bytes([NORMAL])
    + search_response([0x10000])
    + attribute_response(b"\x35\x05\x09", b"\x01")
    + attribute_response(b"\x00\x01\x35\x00"),
    "error_response": bytes([SHORT]) + built(ERROR, be16(3)),
    "no_records": bytes([NORMAL]) + search_response([]),
    "two_queries": bytes([SHORT]) + another_query() + attribute_response(LISTS) + attribute_response(LISTS),
    "remote_closes": bytes([SHORT]) + remote_closes() + clock(30),
    "link_lost": bytes([NORMAL]) + search_response([1, 2, 3]) + link(0x08),
    # Responses that break their own format.
    "record_count_past_pdu": bytes([NORMAL]) + built(SEARCH_RSP, be16(9) + be16(9) + bytes(4) + b"\x00"),
    "long_continuation": bytes([SHORT]) + attribute_response(b"", bytes(17)),
    "byte_count_past_parameters": bytes([SHORT]) + built(SEARCH_ATTR_RSP, be16(200) + b"\x35\x00\x00"),
    "wrong_pdu_for_state": bytes([SHORT]) + built(SEARCH_RSP, be16(1) + be16(1) + bytes(4) + b"\x00"),
    "short_header": bytes([SHORT]) + raw(b"\x07\x00"),
    "deep_nesting": bytes([SHORT]) + attribute_response(b"\x35\x14" + b"\x35\x12" * 9 + b"\x00\x00"),
    "text_past_list": bytes([SHORT]) + attribute_response(des(des(attr(0x0100, b"\x25\x7F" + b"abc")))),
    "endless_continuation": bytes([SHORT]) + attribute_response(b"\x09\x00", b"\x01") * 70,
}


if __name__ == "__main__":
    write_seeds(CORPUS, SEEDS)
