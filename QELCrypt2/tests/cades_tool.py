"""CAdES signatures read, changed and hashed with python3-asn1crypto (and
python3-cryptography to sign), the independent side of the CAdES tests.

  cades_tool.py attrs FILE
      Per signer, in stored order: "signer N signed OID" and "signer N
      unsigned OID" lines; for every time-stamp token among the unsigned
      attributes (1.2.840.113549.1.9.16.2.14 and .48) the unsigned
      attributes of the token's own signer as "signer N token K OID" lines.
  cades_tool.py add-unsorted IN [sorted] OUT
      Appends three private unsigned attributes to the first signer, the
      longest first, so that their order is not the DER order of a SET OF
      (with "sorted": in DER order).
  cades_tool.py fields FILE
      "NAME HEX" lines with the stored encodings of the first signer's
      signedAttrs, unsignedAttrs and sid and of the SignedData's
      certificates, crls and encapContentInfo.
  cades_tool.py archive-hash FILE SIGNER ALGORITHM [CONTENT]
      The message imprint of an archive time stamp v2 (ETSI TS 101 733,
      1.2.840.113549.1.9.16.2.48) of signer SIGNER over the stored
      encodings, as hex; CONTENT is the content of a detached signature.
  cades_tool.py resign-unsorted IN KEY OUT
      Writes the first signer's signed attributes in reverse DER order and
      signs them again with the key (RSA PKCS#1 v1.5 or ECDSA), as a peer
      that does not sort them would.
  cades_tool.py store-signed-attrs IN KEY STORED SIGNED OUT
      Stores the first signer's signed attributes in DER order (STORED
      "der") or in reverse DER order ("reverse") and signs them again with
      the key over the SET OF in the order SIGNED names: "der" (sorted, as
      RFC 5652, 5.4 asks), "stored" (as stored) or "other" (a third order).
      Spliced into the stored bytes: definite or indefinite lengths around.
  cades_tool.py indefinite IN [field] OUT
      The message with indefinite lengths on the way down to every signer
      (ContentInfo, its [0], SignedData, signerInfos, each SignerInfo) and,
      with "field", on each signer's signedAttrs; everything else as stored.
  cades_tool.py signed-attrs FILE
      Per signer with signed attributes, read from the stored bytes
      (definite or indefinite lengths): "signer N field HEX" (the whole
      field), "signer N contents HEX" (its content octets) and "signer N
      attr OID HEX" per attribute in stored order.
  cades_tool.py tokens FILE DIR
      Writes every time-stamp token of every signer to DIR and prints
      "KIND SIGNER INDEX PATH ALGORITHM DIGEST": KIND sts or ats, ALGORITHM
      the token's message-imprint digest name, DIGEST (sts only) that
      digest of the signer's signature value in hex.
  cades_tool.py strip-last IN OUT
      The message without the first signer's last unsigned attribute (what
      an archive time stamp that was appended last stamped).
  cades_tool.py strip-ocsp IN OUT
      The ContentInfo (a time-stamp token) without the OCSP responses among
      its SignedData's revocation information (RFC 5940), which OpenSSL's
      PKCS#7 reader behind `openssl ts` does not know; they are not signed.
  cades_tool.py validation FILE
      What the first signer and the TSA signer of each of its time-stamp
      tokens (HOLDER "signer" or "token K", K as for attrs) hold, read from
      the structures of ETSI TS 101 733: "HOLDER data certificates N crls N
      ocsp N" for the SignedData around it (ocsp: other revocation info of
      id-ri-ocsp-response), "HOLDER certrefs N", "HOLDER revrefs crl N ocsp
      N", "HOLDER certvalues N", "HOLDER revvalues crl N ocsp N" for each of
      those attributes present.
  cades_tool.py add-content-hints IN OUT
      Appends three content-hints signed attributes (RFC 2634, 2.9) to the
      first signer: without a MIME type, with text/plain, with
      application/pdf (the signature no longer matches; for parsing only).
"""
import hashlib
import os
import sys

from asn1crypto import cms, core, tsp
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding

# The tool beside this one is imported from the source tree: no bytecode
# cache is written there.
sys.dont_write_bytecode = True
from baseline_tool import children as stored_children
from baseline_tool import element as stored_element
from baseline_tool import end_of, signed_data_path, spliced, tlv_header

STS = '1.2.840.113549.1.9.16.2.14'
ATS_V2 = '1.2.840.113549.1.9.16.2.48'


def load(path):
    with open(path, 'rb') as f:
        return cms.ContentInfo.load(f.read())


def tlv(tag, contents):
    n = len(contents)
    if n < 0x80:
        length = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, 'big')
        length = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + length + contents


def absent(value):
    """An optional field that the value leaves out (read without parsing
    what it holds: asn1crypto does not know every CAdES value)."""
    return isinstance(value, core.Void)


def attribute_type(attr):
    return attr['type'].dotted


def attrs(path):
    signed_data = load(path)['content']
    for n, signer in enumerate(signed_data['signer_infos']):
        for attr in signer['signed_attrs']:
            print('signer %d signed %s' % (n, attribute_type(attr)))
        if absent(signer['unsigned_attrs']):
            continue
        for attr in signer['unsigned_attrs']:
            print('signer %d unsigned %s' % (n, attribute_type(attr)))
        k = 0
        for attr in signer['unsigned_attrs']:
            if attribute_type(attr) not in (STS, ATS_V2):
                continue
            for value in attr['values']:
                token = cms.ContentInfo.load(value.dump())
                for token_signer in token['content']['signer_infos']:
                    if absent(token_signer['unsigned_attrs']):
                        continue
                    for inner in token_signer['unsigned_attrs']:
                        print('signer %d token %d %s' % (n, k, attribute_type(inner)))
                k += 1


def private_attribute(arc, value):
    oid = core.ObjectIdentifier('1.3.6.1.4.1.99999.%d' % arc).dump()
    return tlv(0x30, oid + tlv(0x31, core.OctetString(value).dump()))


def add_unsorted(source, target, in_order=False):
    ci = load(source)
    signer = ci['content']['signer_infos'][0]
    existing = b''
    if not absent(signer['unsigned_attrs']):
        existing = signer['unsigned_attrs'].contents
    parts = [private_attribute(3, b'third, and the longest value'), private_attribute(1, b'first'),
             private_attribute(2, b'second')]
    if in_order:
        parts.sort()
    extra = b''.join(parts)
    signer['unsigned_attrs'] = cms.CMSAttributes.load(tlv(0x31, existing + extra))
    with open(target, 'wb') as f:
        f.write(ci.dump(force=False))


def children(value):
    """The stored encodings of the fields of a constructed value."""
    out = []
    rest = value.contents
    while rest:
        parsed = core.Asn1Value.load(rest, strict=False)
        size = len(parsed.dump())
        out.append(rest[:size])
        rest = rest[size:]
    return out


def archive_hash(path, index, algorithm, content_path=None):
    with open(path, 'rb') as f:
        der = f.read()
    signed_data = cms.ContentInfo.load(der)['content']
    h = hashlib.new(algorithm)
    h.update(signed_data['encap_content_info'].dump())
    if absent(signed_data['encap_content_info']['content']):
        with open(content_path, 'rb') as f:
            h.update(f.read())
    for field in ('certificates', 'crls'):
        if not absent(signed_data[field]):
            h.update(signed_data[field].dump())
    signer = signed_data['signer_infos'][index]
    for field in ('version', 'sid', 'digest_algorithm', 'signed_attrs', 'signature_algorithm', 'signature'):
        h.update(signer[field].dump())
    h.update(signer['unsigned_attrs'].contents)
    print(h.hexdigest())


def signed_with(key_path, data, digest_name):
    """The signature of the PEM key (RSA PKCS#1 v1.5 or ECDSA) over data."""
    with open(key_path, 'rb') as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    digest = {'sha1': hashes.SHA1(), 'sha256': hashes.SHA256(), 'sha512': hashes.SHA512()}[digest_name]
    if isinstance(key, ec.EllipticCurvePrivateKey):
        return key.sign(data, ec.ECDSA(digest))
    return key.sign(data, padding.PKCS1v15(), digest)


def resign_unsorted(source, key_path, target):
    ci = load(source)
    signer = ci['content']['signer_infos'][0]
    fields = sorted(children(signer['signed_attrs']), reverse=True)
    signed = tlv(0x31, b''.join(fields))
    signature = signed_with(key_path, signed, signer['digest_algorithm']['algorithm'].native)
    signer['signed_attrs'] = cms.CMSAttributes.load(signed)
    signer['signature'] = core.OctetString(signature)
    with open(target, 'wb') as f:
        f.write(ci.dump(force=False))


def signer_paths(raw):
    """Header offsets from the ContentInfo down to the signerInfos, and the
    offset of each SignerInfo."""
    path = signed_data_path(raw)
    signer_infos = stored_children(raw, path[-1])[-1]
    return path + [signer_infos], stored_children(raw, signer_infos)


def signed_attrs_field(raw, signer):
    found = [at for at in stored_children(raw, signer) if raw[at] == 0xA0]
    return found[0] if found else None


def store_signed_attrs(source, key_path, target, stored_order, signed_order):
    with open(source, 'rb') as f:
        raw = f.read()
    path, signers = signer_paths(raw)
    signer = signers[0]
    field = signed_attrs_field(raw, signer)
    attributes = sorted(stored_element(raw, at) for at in stored_children(raw, field))
    stored = attributes if stored_order == 'der' else list(reversed(attributes))
    covered = {'der': attributes, 'stored': stored, 'other': stored[1:] + stored[:1]}[signed_order]
    if signed_order == 'other' and covered in (attributes, list(reversed(attributes))):
        raise SystemExit('too few signed attributes for a third order')
    digest = cms.DigestAlgorithm.load(stored_element(raw, stored_children(raw, signer)[2]))['algorithm'].native
    signature = signed_with(key_path, tlv(0x31, b''.join(covered)), digest)
    # The signature comes after the signed attributes: replaced first, the
    # offsets before it stay; the attributes keep their length in any order.
    value = [at for at in stored_children(raw, signer) if raw[at] == 0x04][0]
    raw = spliced(raw, path + [signer], value, end_of(raw, value), tlv(0x04, signature))
    _, body, _ = tlv_header(raw, field)
    contents = b''.join(stored)
    raw = raw[:body] + contents + raw[body + len(contents):]
    with open(target, 'wb') as f:
        f.write(raw)


def with_indefinite(raw, pos, chosen):
    """The element at pos with the elements at the offsets `chosen` in
    indefinite-length form and everything else as stored."""
    end = end_of(raw, pos)
    if not any(pos <= at < end for at in chosen):
        return raw[pos:end]
    contents = b''.join(with_indefinite(raw, at, chosen) for at in stored_children(raw, pos))
    if pos in chosen:
        return bytes([raw[pos], 0x80]) + contents + b'\x00\x00'
    return tlv(raw[pos], contents)


def indefinite(source, target, field_too):
    with open(source, 'rb') as f:
        raw = f.read()
    path, signers = signer_paths(raw)
    chosen = set(path + signers)
    if field_too:
        chosen.update(signed_attrs_field(raw, signer) for signer in signers)
    chosen.discard(None)
    with open(target, 'wb') as f:
        f.write(with_indefinite(raw, 0, chosen))


def signed_attrs(path):
    with open(path, 'rb') as f:
        raw = f.read()
    for n, signer in enumerate(signer_paths(raw)[1]):
        field = signed_attrs_field(raw, signer)
        if field is None:
            continue
        whole = stored_element(raw, field)
        _, body, length = tlv_header(raw, field)
        end = end_of(raw, field) - (2 if length is None else 0)
        print('signer %d field %s' % (n, whole.hex()))
        print('signer %d contents %s' % (n, raw[body:end].hex()))
        for at in stored_children(raw, field):
            attr = stored_element(raw, at)
            print('signer %d attr %s %s' % (n, cms.CMSAttribute.load(attr)['type'].dotted, attr.hex()))


def tokens(path, directory):
    signed_data = load(path)['content']
    for n, signer in enumerate(signed_data['signer_infos']):
        if absent(signer['unsigned_attrs']):
            continue
        counts = {STS: 0, ATS_V2: 0}
        for attr in signer['unsigned_attrs']:
            kind = attribute_type(attr)
            if kind not in counts:
                continue
            for value in attr['values']:
                token = cms.ContentInfo.load(value.dump())
                info = token['content']['encap_content_info']['content'].parsed
                name = 'sts' if kind == STS else 'ats'
                out = os.path.join(directory, '%s-%d-%d.der' % (name, n, counts[kind]))
                with open(out, 'wb') as f:
                    f.write(value.dump())
                algorithm = info['message_imprint']['hash_algorithm']['algorithm'].native
                digest = hashlib.new(algorithm, signer['signature'].native).hexdigest() if kind == STS else '-'
                print(name, n, counts[kind], out, algorithm, digest)
                counts[kind] += 1


def add_content_hints(source, target):
    ci = load(source)
    signer = ci['content']['signer_infos'][0]
    data = core.ObjectIdentifier('1.2.840.113549.1.7.1').dump()
    hints = b''
    for text in ('no type here', 'Content-Type: text/plain', 'Content-Type: application/pdf; x'):
        value = tlv(0x30, core.UTF8String(text).dump() + data)
        hints += tlv(0x30, core.ObjectIdentifier('1.2.840.113549.1.9.16.2.4').dump() + tlv(0x31, value))
    signer['signed_attrs'] = cms.CMSAttributes.load(tlv(0x31, signer['signed_attrs'].contents + hints))
    with open(target, 'wb') as f:
        f.write(ci.dump(force=False))


def strip_last(source, target):
    ci = load(source)
    signer = ci['content']['signer_infos'][0]
    kept = children(signer['unsigned_attrs'])[:-1]
    signer['unsigned_attrs'] = cms.CMSAttributes.load(tlv(0x31, b''.join(kept)))
    with open(target, 'wb') as f:
        f.write(ci.dump(force=False))


def strip_ocsp(source, target):
    ci = load(source)
    signed_data = ci['content']
    if not absent(signed_data['crls']):
        kept = [choice.dump() for choice in signed_data['crls'] if choice.name != 'other']
        if kept:
            signed_data['crls'] = cms.RevocationInfoChoices.load(tlv(0x31, b''.join(kept)))
        else:
            signed_data['crls'] = None
    with open(target, 'wb') as f:
        f.write(ci.dump(force=False))


CERT_REFS = '1.2.840.113549.1.9.16.2.21'
REV_REFS = '1.2.840.113549.1.9.16.2.22'
CERT_VALUES = '1.2.840.113549.1.9.16.2.23'
REV_VALUES = '1.2.840.113549.1.9.16.2.24'
OCSP_RESPONSE_FORMAT = '1.3.6.1.5.5.7.16.2'


def header(der):
    """Tag and header size of a DER TLV (single-octet tags)."""
    first = der[1]
    if first < 0x80:
        return der[0], 2, first
    count = first & 0x7f
    return der[0], 2 + count, int.from_bytes(der[2:2 + count], 'big')


def elements(der):
    """The TLVs inside the DER TLV `der` (asn1crypto has no generic form for
    context-tagged values)."""
    _, size, length = header(der)
    rest = der[size:size + length]
    out = []
    while rest:
        _, inner, inner_length = header(rest)
        out.append(rest[:inner + inner_length])
        rest = rest[inner + inner_length:]
    return out


def tagged(der):
    """The fields of a SEQUENCE by their context tag number."""
    out = {}
    for field in elements(der):
        out.setdefault(field[0] & 0x1f, []).append(field)
    return out


def validation_lines(holder, signed_data, signer):
    certificates = crls = ocsp = 0
    if not absent(signed_data['certificates']):
        certificates = len(signed_data['certificates'])
    if not absent(signed_data['crls']):
        for choice in signed_data['crls']:
            if choice.name == 'other' and choice.chosen['other_rev_info_format'].dotted == OCSP_RESPONSE_FORMAT:
                ocsp += 1
            elif choice.name == 'crl':
                crls += 1
    print(holder, 'data certificates %d crls %d ocsp %d' % (certificates, crls, ocsp))
    if absent(signer['unsigned_attrs']):
        return
    for attr in signer['unsigned_attrs']:
        kind = attribute_type(attr)
        value = attr['values'][0].dump()
        if kind in (CERT_REFS, CERT_VALUES):
            name = 'certrefs' if kind == CERT_REFS else 'certvalues'
            print(holder, name, len(elements(value)))
        elif kind == REV_REFS:
            # CrlOcspRef ::= SEQUENCE { crlids [0], ocspids [1], otherRev [2] }
            counts = [0, 0]
            for ref in elements(value):
                fields = tagged(ref)
                counts[0] += len(fields.get(0, []))
                counts[1] += len(fields.get(1, []))
            print(holder, 'revrefs crl %d ocsp %d' % tuple(counts))
        elif kind == REV_VALUES:
            # RevocationValues ::= SEQUENCE { crlVals [0] EXPLICIT SEQUENCE OF
            # CertificateList, ocspVals [1] EXPLICIT SEQUENCE OF
            # BasicOCSPResponse, ... }
            fields = tagged(value)
            counts = [sum(len(elements(elements(f)[0])) for f in fields.get(n, [])) for n in (0, 1)]
            print(holder, 'revvalues crl %d ocsp %d' % tuple(counts))


def validation(path):
    signed_data = load(path)['content']
    signer = signed_data['signer_infos'][0]
    validation_lines('signer', signed_data, signer)
    if absent(signer['unsigned_attrs']):
        return
    k = 0
    for attr in signer['unsigned_attrs']:
        if attribute_type(attr) not in (STS, ATS_V2):
            continue
        for value in attr['values']:
            token = cms.ContentInfo.load(value.dump())['content']
            validation_lines('token %d' % k, token, token['signer_infos'][0])
            k += 1


def fields(path):
    signed_data = load(path)['content']
    signer = signed_data['signer_infos'][0]
    for name, value in (('signedAttrs', signer['signed_attrs']), ('unsignedAttrs', signer['unsigned_attrs']),
                        ('sid', signer['sid']), ('certificates', signed_data['certificates']),
                        ('crls', signed_data['crls']), ('encapContentInfo', signed_data['encap_content_info'])):
        print(name, value.dump().hex())


def main(argv):
    command = argv[1]
    if command == 'attrs':
        attrs(argv[2])
    elif command == 'add-unsorted':
        add_unsorted(argv[2], argv[-1], len(argv) > 4 and argv[3] == 'sorted')
    elif command == 'fields':
        fields(argv[2])
    elif command == 'archive-hash':
        archive_hash(argv[2], int(argv[3]), argv[4], argv[5] if len(argv) > 5 else None)
    elif command == 'resign-unsorted':
        resign_unsorted(argv[2], argv[3], argv[4])
    elif command == 'store-signed-attrs':
        store_signed_attrs(argv[2], argv[3], argv[6], argv[4], argv[5])
    elif command == 'indefinite':
        indefinite(argv[2], argv[-1], len(argv) > 4 and argv[3] == 'field')
    elif command == 'signed-attrs':
        signed_attrs(argv[2])
    elif command == 'add-content-hints':
        add_content_hints(argv[2], argv[3])
    elif command == 'strip-last':
        strip_last(argv[2], argv[3])
    elif command == 'strip-ocsp':
        strip_ocsp(argv[2], argv[3])
    elif command == 'validation':
        validation(argv[2])
    elif command == 'tokens':
        tokens(argv[2], argv[3])
    else:
        raise SystemExit('unknown command ' + command)


if __name__ == '__main__':
    main(sys.argv)
