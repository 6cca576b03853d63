#!/usr/bin/python3
"""Reads the metadata record files of a Starcos card profile through PC/SC
(pyscard) and decodes them from the stored record layout, without the card
core: every object is a one-byte tag, a one-byte length and the value, read
by position; a record is 01, a length byte and the header and own objects.

usage: starcos_record_reader.py READER KIND [--dates]
KIND is 30, 35, 35esign or 37. Prints one line per used record:
  EF record objectId flags containerId set path label
with numbers in hex, the label last (trailing blanks removed). With
--dates the creation date (14 digits) stands before the label.
"""
import sys

from smartcard.scard import (SCARD_LEAVE_CARD, SCARD_PCI_T0, SCARD_PCI_T1, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1,
                             SCARD_S_SUCCESS, SCARD_SCOPE_USER, SCARD_SHARE_SHARED, SCardConnect,
                             SCardDisconnect, SCardEstablishContext, SCardReleaseContext, SCardTransmit)

LISTS = [0x5650, 0x5630, 0x5680, 0x5690, 0x5670]


# The protocol of the connection; T=0 leaves the transport's answers to
# the application (ISO/IEC 7816-3 10.3.4): 6Cxx repeats the command with
# Le xx, 61xx fetches the answer with GET RESPONSE.
PROTOCOL = {"pci": SCARD_PCI_T1}


def transmit(card, apdu):
    hr, answer = SCardTransmit(card, PROTOCOL["pci"], apdu)
    if hr != SCARD_S_SUCCESS:
        raise SystemExit("transmit failed: %x" % hr)
    if PROTOCOL["pci"] == SCARD_PCI_T0 and len(answer) == 2:
        if answer[0] == 0x6C:
            return transmit(card, apdu[:4] + [answer[1]])
        if answer[0] == 0x61:
            return transmit(card, [0x00, 0xC0, 0x00, 0x00, answer[1]])
    return bytes(answer[:-2]), answer[-2] << 8 | answer[-1]


def select(card, p1, fid):
    _, sw = transmit(card, [0x00, 0xA4, p1, 0x0C, 0x02, fid >> 8, fid & 0xFF])
    if sw != 0x9000:
        raise SystemExit("select %04X: %04X" % (fid, sw))


def objects(data, start, count):
    """`count` objects from `start`: (tag, value) pairs by position."""
    out, at = [], start
    for _ in range(count):
        if at + 2 > len(data):
            break
        length = data[at + 1]
        out.append((data[at], data[at + 2:at + 2 + length]))
        at += 2 + length
    return out, at


def decode(ef, record, kind, dates=False):
    short = kind == "30"
    header, at = objects(record, 2, 6 if short else 7)
    label = header[0][1].rstrip(b" ").decode("utf-8" if not short else "cp1250")
    object_id = int.from_bytes(header[1][1], "big")
    flags = int.from_bytes(header[2][1], "big")
    container_id = int.from_bytes(header[5][1], "big")
    own, _ = objects(record, at, 4)
    set_id, path = 0, b""
    if ef in (0x5630, 0x5680, 0x5690, 0x5670):
        path = own[0][1]
    if ef == 0x5630:
        set_id = int.from_bytes(own[3][1], "big")
    elif ef in (0x5680, 0x5690):
        set_id = int.from_bytes(own[1][1], "big")
    if dates:
        label = header[3][1].decode("ascii", "replace") + " " + label
    return "%04X %d %X %X %X %X %s %s" % (ef, 0, object_id, flags, container_id, set_id, path.hex().upper() or "-",
                                          label)


def main():
    reader, kind = sys.argv[1], sys.argv[2]
    dates = "--dates" in sys.argv[3:]
    hr, context = SCardEstablishContext(SCARD_SCOPE_USER)
    hr, card, protocol = SCardConnect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
    if hr != SCARD_S_SUCCESS:
        raise SystemExit("connect failed: %x" % hr)
    if protocol == SCARD_PROTOCOL_T0:
        PROTOCOL["pci"] = SCARD_PCI_T0
    directories = [0x3F50, 0x3F10] if kind in ("35esign", "37") else [0x3F10]
    for ef in LISTS:
        select(card, 0x00, 0x3F00)
        for df in directories:
            select(card, 0x01, df)
        select(card, 0x02, ef)
        number = 1
        while True:
            data, sw = transmit(card, [0x00, 0xB2, number, 0x04, 0x00])
            if sw == 0x6A83:
                break
            if sw != 0x9000:
                raise SystemExit("read record %d: %04X" % (number, sw))
            if data and data[0] == 0x01:
                line = decode(ef, data, kind, dates).split(" ", 2)
                print(" ".join([line[0], str(number), line[2]]))
            number += 1
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    SCardReleaseContext(context)


if __name__ == "__main__":
    main()
