"""Baseline signatures (ETSI EN 319 122-1) read and hashed with
python3-asn1crypto, the independent side of the baseline tests.

  baseline_tool.py entries FILE SIGNER ALGORITHM
      The hashes an ATS hash index v3 lists for signer SIGNER: "cert HEX"
      per stored certificates element, "crl HEX" per stored crls element,
      "attr HEX" per unsigned attribute (the DER of its type, then the DER
      of its one value), each in stored order.
  baseline_tool.py ocsp-entries FILE ALGORITHM
      For each stored crls element of the other alternative (RFC 5652
      OtherRevocationInfoFormat): "ocsp HEX RESPONSE" when its format is
      id-ri-ocsp-response (RFC 5940), "basic HEX RESPONSE" when it is
      id-pkix-ocsp-basic (a BasicOCSPResponse, RFC 6960), else "other HEX
      RESPONSE"; HEX is the hash of the whole element (as an ATS hash index
      v3 lists it), RESPONSE the hex of its otherRevInfo.
  baseline_tool.py make-index VERSION ALGORITHM FILE SIGNER OUT [CHANGE...]
      Writes a DER Attribute holding an ATS hash index of VERSION (v1, v2,
      v3) over signer SIGNER, the hash input of each unsigned attribute as
      that version takes it (v1: the whole Attribute; v2: the dotted type
      text and the value; v3: the type's DER and the value). CHANGE:
      drop-cert, dup-cert (the first entry again in place of the last),
      extra-cert (one certificate entry more than
      there are certificates), wrong-cert, wrong-crl, extra-crl,
      wrong-attr, extra-attr, no-crls (an empty crls list), with-algorithm
      (a v1 index with a v2 layout).
  baseline_tool.py archive FILE SIGNER DIR [CONTENT]
      For each archive time stamp v3 (0.4.0.1733.2.4) of signer SIGNER in
      order: writes the token to DIR/atsK.der and prints "ats K PATH
      ALGORITHM IMPRINT RECOMPUTED INDEX": the token's message imprint, the
      archive-time-stamp-v3 hash recomputed over the stored bytes (ETSI EN
      319 122-1, 5.5.3) with the index the token carries (the first of v1,
      v2, v3 present), and "index-ok" when that index lists exactly the
      stored certificates, crls and the unsigned attributes that stood
      before the time stamp, hashed as its version and algorithm say (v1
      without hashIndAlgorithm: SHA-256), else "index-differs". CONTENT is
      the content of a detached signature.
  baseline_tool.py archive-hash FILE SIGNER INDEX ALGORITHM
      Prints the archive-time-stamp-v3 hash of an attached signature's
      signer SIGNER with the value of the index Attribute in file INDEX.
  baseline_tool.py attach-ats FILE SIGNER RESPONSE INDEX OUT
      Writes the message with an archive time stamp v3 appended to signer
      SIGNER's unsigned attributes: the token of the TimeStampResp in
      RESPONSE, with the index Attribute of file INDEX as the one unsigned
      attribute of its TSA signer. Spliced into the stored bytes.
  baseline_tool.py damage FILE SIGNER OUT KIND
      Writes the message with one change after archiving: KIND
      token-signature (one bit of the newest archive token's TSA
      signature flipped), two-index (the newest token's index attribute
      twice), v1-index (the newest token's v3 index replaced by a v1
      index with the same lists), drop-cert (the last stored certificate
      removed from the SignedData), dup-cert (the first stored
      certificate once more at the end of the certificates), ocsp-format
      (the OCSP responses among the crls re-labelled with another
      otherRevInfoFormat, id-ri-scvp), ocsp-basic (each id-ri-ocsp-response
      entry rewritten as id-pkix-ocsp-basic holding the BasicOCSPResponse
      bytes taken out of its OCSPResponse, as they were stored).
"""
import hashlib
import os
import sys

from asn1crypto import algos, cms, core, ocsp, tsp

ATS_V3 = "0.4.0.1733.2.4"
OCSP_FORMAT = "1.3.6.1.5.5.7.16.2"
SCVP_FORMAT = "1.3.6.1.5.5.7.16.4"
BASIC_FORMAT = "1.3.6.1.5.5.7.48.1.1"
INDEX_OIDS = {"v1": "0.4.0.1733.2.5", "v2": "0.4.0.19122.1.4", "v3": "0.4.0.19122.1.5"}


class HashList(core.SequenceOf):
    _child_spec = core.OctetString


class IndexV1(core.Sequence):
    _fields = [
        ("certificatesHashIndex", HashList),
        ("crlsHashIndex", HashList),
        ("unsignedAttrValuesHashIndex", HashList),
    ]


class IndexV2(core.Sequence):
    _fields = [
        ("hashIndAlgorithm", algos.DigestAlgorithm),
        ("certificatesHashIndex", HashList),
        ("crlsHashIndex", HashList),
        ("unsignedAttrValuesHashIndex", HashList),
    ]


def load(path):
    with open(path, "rb") as f:
        return cms.ContentInfo.load(f.read())


def digest(algorithm, data):
    return hashlib.new(algorithm, data).digest()


def stored(signed_data, field):
    value = signed_data[field]
    if isinstance(value, core.Void):
        return []
    return [element.dump() for element in value]


def attr_input(version, attribute):
    if version == "v1":
        return attribute.dump()
    kind = attribute["type"]
    value = attribute["values"][0].dump()
    if version == "v2":
        return kind.dotted.encode("ascii") + value
    return kind.dump() + value


def unsigned_attrs(signer):
    attrs = signer["unsigned_attrs"]
    return [] if isinstance(attrs, core.Void) else list(attrs)


def index_hashes(version, algorithm, signed_data, signer, attrs=None):
    attrs = unsigned_attrs(signer) if attrs is None else attrs
    return (
        [digest(algorithm, c) for c in stored(signed_data, "certificates")],
        [digest(algorithm, c) for c in stored(signed_data, "crls")],
        [digest(algorithm, attr_input(version, a)) for a in attrs],
    )


def cmd_entries(path, signer_index, algorithm):
    sd = load(path)["content"]
    certs, crls, attrs = index_hashes("v3", algorithm, sd, sd["signer_infos"][int(signer_index)])
    for kind, hashes in (("cert", certs), ("crl", crls), ("attr", attrs)):
        for h in hashes:
            print(kind, h.hex())


def cmd_ocsp_entries(path, algorithm):
    sd = load(path)["content"]
    if isinstance(sd["crls"], core.Void):
        return
    for element in sd["crls"]:
        if element.name != "other":
            continue
        other = element.chosen
        kind = {OCSP_FORMAT: "ocsp", BASIC_FORMAT: "basic"}.get(other["other_rev_info_format"].dotted, "other")
        print(kind, digest(algorithm, element.dump()).hex(), other["other_rev_info"].dump().hex())


def cmd_make_index(version, algorithm, path, signer_index, out, *changes):
    sd = load(path)["content"]
    certs, crls, attrs = index_hashes(version, algorithm, sd, sd["signer_infos"][int(signer_index)])
    wrong = digest(algorithm, b"not an item")
    for change in changes:
        if change == "drop-cert":
            certs = certs[1:]
        elif change == "dup-cert":
            certs = certs[:-1] + certs[:1]
        elif change == "extra-cert":
            certs = certs + [wrong]
        elif change == "wrong-cert":
            certs = certs[:-1] + [wrong]
        elif change == "wrong-crl":
            crls = crls[:-1] + [wrong]
        elif change == "extra-crl":
            crls = crls + [wrong]
        elif change == "wrong-attr":
            attrs = attrs[:-1] + [wrong]
        elif change == "extra-attr":
            attrs = attrs + [wrong]
        elif change == "no-crls":
            crls = []
        elif change != "with-algorithm":
            raise SystemExit("unknown change " + change)
    lists = {
        "certificatesHashIndex": HashList(certs),
        "crlsHashIndex": HashList(crls),
        "unsignedAttrValuesHashIndex": HashList(attrs),
    }
    if version == "v1" and "with-algorithm" not in changes:
        value = IndexV1(lists)
    else:
        value = IndexV2(dict(lists, hashIndAlgorithm=algos.DigestAlgorithm({"algorithm": algorithm})))
    attribute = core.Sequence.load(
        core.Sequence(
            contents=core.ObjectIdentifier(INDEX_OIDS[version]).dump() + core.SetOf(contents=value.dump()).dump()
        ).dump()
    )
    with open(out, "wb") as f:
        f.write(attribute.dump())


def archive_hash(sd, signer, algorithm, index_value, content):
    eci = sd["encap_content_info"]
    if content is None:
        # eContent [0] EXPLICIT OCTET STRING: the octets of the OCTET STRING.
        content = eci["content"].contents
    h = hashlib.new(algorithm)
    h.update(eci["content_type"].dump())
    h.update(digest(algorithm, content))
    for field in ("version", "sid", "digest_algorithm", "signed_attrs", "signature_algorithm", "signature"):
        h.update(signer[field].dump())
    h.update(index_value)
    return h.digest()


def cmd_archive(path, signer_index, directory, content_path=None):
    sd = load(path)["content"]
    signer = sd["signer_infos"][int(signer_index)]
    content = None
    if content_path:
        with open(content_path, "rb") as f:
            content = f.read()
    attrs = unsigned_attrs(signer)
    k = 0
    for position, attribute in enumerate(attrs):
        if attribute["type"].dotted != ATS_V3:
            continue
        token = attribute["values"][0]
        token_path = os.path.join(directory, "ats%d.der" % k)
        with open(token_path, "wb") as f:
            f.write(token.dump())
        token_sd = cms.ContentInfo.load(token.dump())["content"]
        tst = tsp.TSTInfo.load(token_sd["encap_content_info"]["content"].parsed.dump())
        imprint = tst["message_imprint"]
        algorithm = imprint["hash_algorithm"]["algorithm"].native
        version, value = token_index(token_sd)
        recomputed = archive_hash(sd, signer, algorithm, value, content)
        parsed = None
        if value and version == "v1" and len(core.Sequence.load(value)) == 3:
            parsed, index_algorithm = IndexV1.load(value), "sha256"
        elif value:
            parsed = IndexV2.load(value)
            index_algorithm = parsed["hashIndAlgorithm"]["algorithm"].native
        if parsed is not None:
            certs, crls, hashes = index_hashes(version, index_algorithm, sd, signer, attrs[:position])
        ok = parsed is not None and (
            [h.native for h in parsed["certificatesHashIndex"]] == certs
            and [h.native for h in parsed["crlsHashIndex"]] == crls
            and [h.native for h in parsed["unsignedAttrValuesHashIndex"]] == hashes
        )
        print(
            "ats",
            k,
            token_path,
            algorithm,
            imprint["hashed_message"].native.hex(),
            recomputed.hex(),
            "index-ok" if ok else "index-differs",
        )
        k += 1


def token_index(token_sd):
    """Version and value DER of the first index the token's signer carries."""
    attrs = unsigned_attrs(token_sd["signer_infos"][0])
    for version in ("v1", "v2", "v3"):
        found = [a for a in attrs if a["type"].dotted == INDEX_OIDS[version]]
        if found:
            return version, found[0]["values"][0].dump()
    return None, b""


def index_value(path):
    with open(path, "rb") as f:
        return cms.CMSAttribute.load(f.read())["values"][0].dump()


def cmd_archive_hash(path, signer_index, index_path, algorithm):
    sd = load(path)["content"]
    print(archive_hash(sd, sd["signer_infos"][int(signer_index)], algorithm, index_value(index_path), None).hex())


def cmd_attach_ats(path, signer_index, response_path, index_path, out):
    with open(path, "rb") as f:
        raw = f.read()
    with open(response_path, "rb") as f:
        token = tsp.TimeStampResp.load(f.read())["time_stamp_token"].dump()
    with open(index_path, "rb") as f:
        index = f.read()
    # The index goes into the TSA signer as its [1] unsigned attributes.
    token_path = signed_data_path(token)
    token_signers = children(token, token_path[-1])[-1]
    tsigner = children(token, token_signers)[0]
    if token[children(token, tsigner)[-1]] == 0xA1:
        raise SystemExit("the TSA signer has unsigned attributes already")
    end = len(element(token, tsigner)) + tsigner
    unsigned_field = bytes([0xA1]) + encoded_length(len(index)) + index
    token = spliced(token, token_path + [token_signers, tsigner], end, end, unsigned_field)
    # The token as the last unsigned attribute of the signer.
    path_, unsigned = signer_unsigned_attrs(raw, signer_index)
    end = len(element(raw, unsigned)) + unsigned
    with open(out, "wb") as f:
        f.write(spliced(raw, path_ + [unsigned], end, end, attribute_der(ATS_V3, token)))


def attribute_der(oid, value_der):
    return core.Sequence(
        contents=core.ObjectIdentifier(oid).dump() + core.SetOf(contents=value_der).dump()
    ).dump()


def damaged_token(token_der, kind):
    """The token with its TSA signer damaged, spliced into its stored bytes
    (see signed_data_path)."""
    path = signed_data_path(token_der)
    signer_infos = children(token_der, path[-1])[-1]
    tsigner = children(token_der, signer_infos)[0]
    fields = children(token_der, tsigner)
    if kind == "token-signature":
        _, body, length = tlv_header(token_der, fields[-2] if token_der[fields[-1]] == 0xA1 else fields[-1])
        damaged = bytearray(token_der)
        damaged[body + length // 2] ^= 0x01
        return bytes(damaged)
    unsigned = fields[-1]
    if token_der[unsigned] != 0xA1:
        raise SystemExit("the TSA signer has no unsigned attributes")
    index = [a for a in children(token_der, unsigned)
             if cms.CMSAttribute.load(element(token_der, a))["type"].dotted == INDEX_OIDS["v3"]][0]
    stored = element(token_der, index)
    enclosing = path + [signer_infos, tsigner, unsigned]
    if kind == "two-index":
        end = index + len(stored)
        return spliced(token_der, enclosing, end, end, stored)
    if kind == "v1-index":
        value = IndexV2.load(element(token_der, children(token_der, children(token_der, index)[1])[0]))
        v1 = IndexV1({name: value[name] for name, _ in IndexV1._fields})
        return spliced(token_der, enclosing, index, index + len(stored), attribute_der(INDEX_OIDS["v1"], v1.dump()))
    raise SystemExit("unknown damage " + kind)


def relabelled(choice, basic=False):
    if choice.name != "other" or choice.chosen["other_rev_info_format"].dotted != OCSP_FORMAT:
        return choice
    # Built from bytes: asn1crypto would want an SCVP structure as value.
    value = choice.chosen["other_rev_info"].dump()
    if basic:
        # The octets of responseBytes.response as stored, not re-encoded.
        value = ocsp.OCSPResponse.load(value)["response_bytes"]["response"].contents
    label = BASIC_FORMAT if basic else SCVP_FORMAT
    entry = bytearray(core.Sequence(contents=core.ObjectIdentifier(label).dump() + value).dump())
    entry[0] = 0xA1  # [1] IMPLICIT
    return cms.RevocationInfoChoice.load(bytes(entry))


def tlv_header(data, pos):
    """Tag, start of the contents and length (None: indefinite) at pos."""
    first = data[pos + 1]
    if first < 0x80:
        return data[pos], pos + 2, first
    if first == 0x80:
        return data[pos], pos + 2, None
    count = first & 0x7F
    return data[pos], pos + 2 + count, int.from_bytes(data[pos + 2:pos + 2 + count], "big")


def encoded_length(length):
    if length < 0x80:
        return bytes([length])
    octets = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(octets)]) + octets


def spliced(data, enclosing, start, end, replacement):
    """data with [start, end) replaced and the definite lengths of the
    enclosing elements (header offsets, outermost first) rewritten."""
    out = data[:start] + replacement + data[end:]
    delta = len(replacement) - (end - start)
    for pos in reversed(enclosing):
        tag, body, length = tlv_header(out, pos)
        if length is None:
            continue
        header = bytes([tag]) + encoded_length(length + delta)
        out = out[:pos] + header + out[body:]
        delta += len(header) - (body - pos)
    return out


def end_of(data, pos):
    """Offset past the element at pos (past the end-of-contents octets of an
    indefinite length)."""
    _, body, length = tlv_header(data, pos)
    if length is not None:
        return body + length
    at = body
    while data[at:at + 2] != b"\x00\x00":
        at = end_of(data, at)
    return at + 2


def children(data, pos):
    """Header offsets of the children of the element at pos (definite or
    indefinite length)."""
    _, body, length = tlv_header(data, pos)
    found, at = [], body
    while at < body + length if length is not None else data[at:at + 2] != b"\x00\x00":
        found.append(at)
        at = end_of(data, at)
    return found


def element(data, pos):
    return data[pos:end_of(data, pos)]


# The edits below are spliced into the stored bytes. asn1crypto re-encodes the
# whole message once a field changes, and it takes a definite length whose
# last octet is 0x80 (a 384-byte signature's SEQUENCE, say) for an indefinite
# one: it then parses every field again under its own types, and fails on
# attribute values it types otherwise than they are stored.
def signed_data_path(raw):
    """Header offsets of the ContentInfo, its [0] and the SignedData."""
    explicit = children(raw, 0)[1]
    return [0, explicit, children(raw, explicit)[0]]


def field(raw, path, tag):
    """Offset of the SignedData field with this tag ([0] certificates, [1] crls)."""
    found = [at for at in children(raw, path[-1]) if raw[at] == tag]
    if len(found) != 1:
        raise SystemExit("no single field with tag %02x" % tag)
    return found[0]


def signer_unsigned_attrs(raw, signer_index):
    """Header offsets from the ContentInfo down to the signer, and the offset
    of the signer's unsigned attributes."""
    path = signed_data_path(raw)
    signer_infos = children(raw, path[-1])[-1]
    signer = children(raw, signer_infos)[int(signer_index)]
    unsigned = children(raw, signer)[-1]
    if raw[unsigned] != 0xA1:
        raise SystemExit("the signer has no unsigned attributes")
    return path + [signer_infos, signer], unsigned


def replaced_field(raw, tag, new_set):
    """The message with the SignedData's implicitly tagged SET replaced."""
    path = signed_data_path(raw)
    at = field(raw, path, tag)
    old = element(raw, at)
    return spliced(raw, path, at, at + len(old), old[:1] + new_set.dump()[1:])


def replaced_newest_archive_token(raw, signer_index, kind):
    path, unsigned = signer_unsigned_attrs(raw, signer_index)
    archive = [a for a in children(raw, unsigned) if cms.CMSAttribute.load(element(raw, a))["type"].dotted == ATS_V3]
    if not archive:
        raise SystemExit("the signer has no archive time stamp v3")
    values = children(raw, archive[-1])[1]
    token = children(raw, values)[0]
    old = element(raw, token)
    return spliced(raw, path + [unsigned, archive[-1], values], token, token + len(old),
                   damaged_token(old, kind))


def cmd_damage(path, signer_index, out, kind):
    with open(path, "rb") as f:
        raw = f.read()
    certificates = list(cms.ContentInfo.load(raw)["content"]["certificates"])
    if kind == "drop-cert":
        damaged = replaced_field(raw, 0xA0, cms.CertificateSet(certificates[:-1]))
    elif kind == "dup-cert":
        damaged = replaced_field(raw, 0xA0, cms.CertificateSet(certificates + [certificates[0].copy()]))
    elif kind in ("ocsp-format", "ocsp-basic"):
        crls = cms.ContentInfo.load(raw)["content"]["crls"]
        choices = [relabelled(c, kind == "ocsp-basic") for c in crls]
        damaged = replaced_field(raw, 0xA1, cms.RevocationInfoChoices(choices))
    else:
        damaged = replaced_newest_archive_token(raw, signer_index, kind)
    with open(out, "wb") as f:
        f.write(damaged)


def main(argv):
    commands = {
        "entries": cmd_entries,
        "ocsp-entries": cmd_ocsp_entries,
        "make-index": cmd_make_index,
        "archive": cmd_archive,
        "archive-hash": cmd_archive_hash,
        "attach-ats": cmd_attach_ats,
        "damage": cmd_damage,
    }
    if len(argv) < 2 or argv[1] not in commands:
        raise SystemExit(__doc__)
    commands[argv[1]](*argv[2:])


if __name__ == "__main__":
    main(sys.argv)
