#!/usr/bin/python3
"""Asks a card through PC/SC (pyscard), without the card core, what its PINs
are: for each REF:HEX argument the retry state (VERIFY without data) and
then whether the PIN holds the value (VERIFY with it).

usage: starcos_pin_probe.py READER REF:HEX...
REF is the PIN reference in hex, HEX the value's bytes in hex. Prints one
line per argument: REF STATE VERIFY, the two status words in hex.
"""
import sys

from smartcard.scard import (SCARD_LEAVE_CARD, SCARD_PCI_T1, SCARD_PROTOCOL_T1, SCARD_S_SUCCESS,
                             SCARD_SCOPE_USER, SCARD_SHARE_SHARED, SCardConnect, SCardDisconnect,
                             SCardEstablishContext, SCardReleaseContext, SCardTransmit)


def transmit(card, apdu):
    hr, answer = SCardTransmit(card, SCARD_PCI_T1, apdu)
    if hr != SCARD_S_SUCCESS or len(answer) < 2:
        raise SystemExit("transmit failed: %x" % hr)
    return answer[-2] << 8 | answer[-1]


def main():
    reader = sys.argv[1]
    hr, context = SCardEstablishContext(SCARD_SCOPE_USER)
    if hr != SCARD_S_SUCCESS:
        raise SystemExit("no context: %x" % hr)
    hr, card, _ = SCardConnect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1)
    if hr != SCARD_S_SUCCESS:
        raise SystemExit("connect failed: %x" % hr)
    try:
        for item in sys.argv[2:]:
            ref_text, value_text = item.split(":")
            ref = int(ref_text, 16)
            value = list(bytes.fromhex(value_text))
            state = transmit(card, [0x00, 0x20, 0x00, ref])
            verify = transmit(card, [0x00, 0x20, 0x00, ref, len(value)] + value)
            print("%02X %04X %04X" % (ref, state, verify))
    finally:
        SCardDisconnect(card, SCARD_LEAVE_CARD)
        SCardReleaseContext(context)


if __name__ == "__main__":
    main()
