#!/usr/bin/env python3
"""Checks that the card core's source folders keep their layering: a file in
QELCardloftCore/src/<layer>/ includes headers of its own layer or of layers
below it, never of a layer above. Public headers (include/QELCardloftCore/)
count in the layer of their source file, or as the table below says.

    check-core-layers.py [ROOT]     ROOT: the checkout (default: this script's)
    check-core-layers.py --self-test

Exit 0 when the layering holds, 1 with one line per upward include."""
import os
import re
import sys
import tempfile

# Bottom-up. Sources directly in src/ (the core's start and stop) sit above
# every layer; src/platforms/ holds the per-system halves of the lower layers
# and may include up to the PC/SC layer.
LAYERS = [
    ("runtime", "settings, the core log, result codes, the exception, text conversion, utilities"),
    ("cardchange", "cross-process card-change detection"),
    ("pcsc", "the PC/SC interface, card connections, asynchronous calls, the reader watcher"),
    ("iso7816", "the ISO/IEC 7816-4 command layer with its TLV and APDU codecs"),
    ("records", "what a card holds as records: card information, object values, lists, the audit log"),
    ("objects", "core objects: keys, key parameters, hashes, random numbers, the PIN cache"),
    ("sm", "ciphers, MACs, secure messaging and device authentication"),
    ("card", "the card, readers and reader/card pairs, and certificates and key lists read from a card"),
    ("starcos", "the Starcos card classes and their shared parts, and card recognition"),
]
TOP = len(LAYERS)
PLATFORM_LIMIT = "pcsc"
# Public headers without a source file of their own.
HEADER_ONLY = {
    "CardloftCoreExport.h": "runtime",
    "CryptoSchemes.h": "objects",
    "List.h": "records",
    "ReaderFeatures.h": "pcsc",
    "StarcosTypes.h": "starcos",
    "WinSCard.h": "pcsc",
    "Startup.h": None,  # with Startup.cpp, above every layer
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def rank_of(name):
    return [n for n, _ in LAYERS].index(name)


def check(root):
    core = os.path.join(root, "QELCardloftCore")
    src = os.path.join(core, "src")
    public = os.path.join(core, "include", "QELCardloftCore")
    names = [n for n, _ in LAYERS]
    source_rank = {}  # stem -> rank of the folder its source lives in
    files = []  # (path, rank or "platform")
    for dirpath, _, filenames in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        first = rel.split(os.sep)[0]
        for f in filenames:
            if not f.endswith((".c", ".cpp", ".h")):
                continue
            if rel == ".":
                rank = TOP
            elif first == "platforms":
                rank = "platform"
            elif first in names:
                rank = rank_of(first)
            else:
                print(f"check-core-layers: {os.path.join('src', rel, f)} is in no known layer folder")
                return 1
            files.append((os.path.join(dirpath, f), rank))
            if rank != "platform":
                source_rank.setdefault(os.path.splitext(f)[0], rank)
    header_rank = {}
    for f in sorted(os.listdir(public)):
        if not f.endswith(".h"):
            continue
        if f in HEADER_ONLY:
            layer = HEADER_ONLY[f]
            header_rank[f] = TOP if layer is None else rank_of(layer)
        elif os.path.splitext(f)[0] in source_rank:
            header_rank[f] = source_rank[os.path.splitext(f)[0]]
        else:
            print(f"check-core-layers: public header {f} has no source and no entry in the table")
            return 1
        files.append((os.path.join(public, f), header_rank[f]))

    def target_rank(include):
        if include.startswith("QELCardloftCore/"):
            return header_rank.get(include[len("QELCardloftCore/"):])
        first = include.split("/")[0]
        if first == "platforms":
            return "platform"
        if first in names:
            return rank_of(first)
        return None  # another component's header

    faults = []
    for path, rank in files:
        with open(path, encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        for include in INCLUDE.findall(text):
            target = target_rank(include)
            if target is None or target == "platform":
                continue
            limit = rank_of(PLATFORM_LIMIT) if rank == "platform" else rank
            if target > limit:
                here = "platforms" if rank == "platform" else ("src" if rank == TOP else names[rank])
                faults.append(f"{os.path.relpath(path, root)} ({here}) includes {include} ({names[target] if target < TOP else 'src'})")
    for fault in faults:
        print("check-core-layers: upward include:", fault)
    if not faults:
        print(f"card core layers ok: {len(files)} files in {len(LAYERS)} layers, no include runs upward")
    return 1 if faults else 0


def self_test():
    # A lower layer that includes a higher one must be caught; the real tree
    # must not depend on that for the check to mean anything.
    with tempfile.TemporaryDirectory() as tmp:
        core = os.path.join(tmp, "QELCardloftCore")
        os.makedirs(os.path.join(core, "include", "QELCardloftCore"))
        for layer in ("runtime", "card"):
            os.makedirs(os.path.join(core, "src", layer))
        open(os.path.join(core, "include", "QELCardloftCore", "Log.h"), "w").close()
        open(os.path.join(core, "include", "QELCardloftCore", "Card.h"), "w").close()
        with open(os.path.join(core, "src", "card", "Card.cpp"), "w") as fh:
            fh.write('#include "QELCardloftCore/Card.h"\n#include "QELCardloftCore/Log.h"\n')
        with open(os.path.join(core, "src", "runtime", "Log.cpp"), "w") as fh:
            fh.write('#include "QELCardloftCore/Log.h"\n')
        if check(tmp) != 0:
            print("check-core-layers: self-test: a sound tree was refused")
            return 1
        with open(os.path.join(core, "src", "runtime", "Log.cpp"), "a") as fh:
            fh.write('#include "QELCardloftCore/Card.h"\n')
        if check(tmp) != 1:
            print("check-core-layers: self-test: an upward include was not caught")
            return 1
    print("check-core-layers: self-test passed")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.exit(check(root))
