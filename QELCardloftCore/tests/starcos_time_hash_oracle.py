#!/usr/bin/python3
"""Independent checks of what the Starcos 3.7 PIN change leaves on the card,
with python's own hashlib and datetime (no card-core code).

usage: starcos_time_hash_oracle.py sha1 HEX
         prints the SHA-1 of the bytes in HEX, in upper-case hex
       starcos_time_hash_oracle.py age utc|local HEX
         HEX holds 7 BCD bytes of DDMMYYYYhhmmss; prints how many seconds
         before now (in UTC or local time) that moment lies
"""
import datetime
import hashlib
import sys


def main():
    if sys.argv[1] == "sha1":
        print(hashlib.sha1(bytes.fromhex(sys.argv[2])).hexdigest().upper())
        return
    zone, digits = sys.argv[2], sys.argv[3]
    if len(digits) != 14 or not digits.isdigit():
        raise SystemExit("not 7 BCD bytes: " + digits)
    moment = datetime.datetime.strptime(digits, "%d%m%Y%H%M%S")
    now = datetime.datetime.utcnow() if zone == "utc" else datetime.datetime.now()
    print(int(abs((now - moment).total_seconds())))


if __name__ == "__main__":
    main()
