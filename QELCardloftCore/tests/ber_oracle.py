#!/usr/bin/python3
"""Reads one BER encoding a line, in hex, from standard input and prints how
asn1crypto's BER parser reads the element at its start: "ok CLASS METHOD TAG
HEADER_LENGTH CONTENTS_LENGTH" or "err MESSAGE". Bytes after the element are
allowed (strict=False)."""
import sys

from asn1crypto import parser

for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    try:
        cls, method, tag, header, contents, _trailer = parser.parse(bytes.fromhex(line), strict=False)
        print("ok %d %d %d %d %d" % (cls, method, tag, len(header), len(contents)))
    except Exception as error:  # every refusal counts as one
        print("err %s" % str(error).splitlines()[0][:80])
