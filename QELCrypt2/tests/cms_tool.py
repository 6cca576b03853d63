"""CMS messages read and changed with python3-asn1crypto, the independent
reader of the signed-data tests.

  cms_tool.py summary FILE
      One "key value" line per field: content type, SignedData and signer
      versions, eContentType and eContent (hex), certificate choices (name
      and the DER of the choice's value with a plain SEQUENCE tag), other
      revocation choices (format and value), and per signer the identifier
      kind, digest, signature algorithm (DER), signed attribute types with the
      signing time's type and text, unsigned attribute types.
  cms_tool.py add-revocation IN OUT FORMAT HEXVALUE ...
      Appends other-format revocation choices (RFC 5652, 10.2.1) to the crls
      of a SignedData.
  cms_tool.py add-attrcerts IN OUT HEXCHOICE ...
      Appends certificate choices given as whole DER (tag [1] or [2]).
  cms_tool.py repeat-signed-attr IN OUT OID
      Appends a second copy of the first signer's signed attribute OID (the
      signature no longer matches; for parsing only).
  cms_tool.py tamper IN OUT WHAT
      Changes one thing of the first signer's message: "content" (the last
      byte of the encapsulated content), "signature" (the last byte of the
      signature value), "signed-attr" (the signing time one second on),
      "content-type" (the eContentType becomes id-ct-TSTInfo), "pss-trailer"
      (the signature algorithm becomes RSASSA-PSS with SHA-256, MGF1 with
      SHA-256, salt 32 and the trailer field 2, which RFC 4055 forbids).
  cms_tool.py reverse-signed-attrs IN OUT TBS [DROP_OID]
      Stores the first signer's signed attributes in reverse order (no
      longer DER order), without those of DROP_OID, and writes the bytes a
      signature must cover (the attributes as stored, under the SET tag) to
      TBS.
  cms_tool.py several-values IN OUT TBS OID COUNT
      Gives the first signer's signed attribute OID COUNT values (its value
      and copies of it; a signing time one second later each), keeps the
      attributes and values in DER order, and writes the bytes a signature
      must cover to TBS, as reverse-signed-attrs does.
  cms_tool.py set-signature IN OUT SIGNATURE
      Replaces the first signer's signature value by the file's bytes.
"""
import datetime
import sys

from asn1crypto import algos, cms, core


def load(path):
    with open(path, 'rb') as f:
        return cms.ContentInfo.load(f.read())


def untagged(choice):
    """The DER of an implicitly tagged value under the SEQUENCE tag."""
    contents = choice.contents
    return core.Sequence(contents=contents).dump()


def summary(path):
    ci = load(path)
    print('type', ci['content_type'].dotted)
    if ci['content_type'].native != 'signed_data':
        return
    sd = ci['content']
    print('version', sd['version'].native)
    eci = sd['encap_content_info']
    print('econtent_type', eci['content_type'].dotted)
    content = eci['content']
    print('econtent', '-' if isinstance(content, core.Void) else content.contents.hex())
    certs = sd['certificates']
    present = not isinstance(certs, core.Void)
    print('certificate_count', len(certs) if present else 0)
    if present:
        for choice in certs:
            print('certificate', choice.name, untagged(choice.chosen).hex())
    crls = sd['crls']
    if not isinstance(crls, core.Void):
        for choice in crls:
            if choice.name == 'other':
                # the value raw: an OCSP response that does not decode is listed too
                value = choice.chosen
                oid = value['other_rev_info_format']
                print('revocation other', oid.dotted, value.contents[len(oid.dump()):].hex())
            else:
                print('revocation', choice.name)
    for index, si in enumerate(sd['signer_infos']):
        prefix = 'signer%d' % index
        print(prefix + '_version', si['version'].native)
        print(prefix + '_sid', si['sid'].name)
        print(prefix + '_digest', si['digest_algorithm']['algorithm'].dotted)
        print(prefix + '_sigalg', si['signature_algorithm'].dump().hex())
        print(prefix + '_signature', si['signature'].native.hex())
        signed = si['signed_attrs']
        if not isinstance(signed, core.Void):
            for attr in signed:
                print(prefix + '_signed', attr['type'].dotted)
                if attr['type'].native == 'signing_time':
                    value = attr['values'][0]
                    print(prefix + '_signing_time', value.name, value.chosen.contents.decode('ascii'))
        unsigned = si['unsigned_attrs']
        if not isinstance(unsigned, core.Void):
            for attr in unsigned:
                print(prefix + '_unsigned', attr['type'].dotted)


def add_revocation(source, target, pairs):
    ci = load(source)
    sd = ci['content']
    choices = [] if isinstance(sd['crls'], core.Void) else list(sd['crls'])
    for i in range(0, len(pairs), 2):
        oid = core.ObjectIdentifier(pairs[i]).dump()
        value = bytes.fromhex(pairs[i + 1])
        body = oid + value
        choices.append(cms.RevocationInfoChoice.load(header(0xA1, body) + body))
    sd['crls'] = cms.RevocationInfoChoices(choices)
    with open(target, 'wb') as f:
        f.write(ci.dump())


def header(tag, body):
    length = len(body)
    if length < 0x80:
        return bytes([tag, length])
    octets = length.to_bytes((length.bit_length() + 7) // 8, 'big')
    return bytes([tag, 0x80 | len(octets)]) + octets


def add_attrcerts(source, target, choices):
    ci = load(source)
    sd = ci['content']
    certs = list(sd['certificates']) + [cms.CertificateChoices.load(bytes.fromhex(c)) for c in choices]
    sd['certificates'] = cms.CertificateSet(certs)
    with open(target, 'wb') as f:
        f.write(ci.dump())


def repeat_signed_attr(source, target, oid):
    ci = load(source)
    si = ci['content']['signer_infos'][0]
    attrs = list(si['signed_attrs'])
    attrs += [cms.CMSAttribute.load(a.dump()) for a in attrs if a['type'].dotted == oid]
    si['signed_attrs'] = cms.CMSAttributes(attrs)
    with open(target, 'wb') as f:
        f.write(ci.dump())


def flip_last(data):
    return data[:-1] + bytes([data[-1] ^ 0x01])


def tamper(source, target, what):
    ci = load(source)
    sd = ci['content']
    si = sd['signer_infos'][0]
    if what == 'content':
        eci = sd['encap_content_info']
        eci['content'] = core.OctetString(flip_last(eci['content'].native))
    elif what == 'signature':
        si['signature'] = core.OctetString(flip_last(si['signature'].native))
    elif what == 'signed-attr':
        attrs = list(si['signed_attrs'])
        for i, attr in enumerate(attrs):
            if attr['type'].native == 'signing_time':
                moved = attr['values'][0].native + datetime.timedelta(seconds=1)
                attrs[i] = cms.CMSAttribute({'type': 'signing_time', 'values': [cms.Time({'utc_time': moved})]})
        si['signed_attrs'] = cms.CMSAttributes(attrs)
    elif what == 'content-type':
        sd['encap_content_info']['content_type'] = cms.ContentType('1.2.840.113549.1.9.16.1.4')
    elif what == 'pss-trailer':
        sha256 = {'algorithm': 'sha256'}
        params = algos.RSASSAPSSParams({
            'hash_algorithm': sha256,
            'mask_gen_algorithm': {'algorithm': 'mgf1', 'parameters': sha256},
            'salt_length': 32,
            'trailer_field': 2,
        })
        si['signature_algorithm'] = algos.SignedDigestAlgorithm({'algorithm': 'rsassa_pss', 'parameters': params})
    else:
        raise SystemExit('unknown tamper ' + what)
    with open(target, 'wb') as f:
        f.write(ci.dump())


def reverse_signed_attrs(source, target, tbs, drop=None):
    ci = load(source)
    si = ci['content']['signer_infos'][0]
    # asn1crypto sorts a SET OF it encodes: the set is loaded from bytes in
    # the wanted order instead, and kept as loaded.
    kept = [a.dump() for a in si['signed_attrs'] if a['type'].dotted != drop]
    contents = b''.join(reversed(kept))
    stored = header(0x31, contents) + contents
    si['signed_attrs'] = cms.CMSAttributes.load(stored)
    with open(tbs, 'wb') as f:
        f.write(stored)
    with open(target, 'wb') as f:
        f.write(ci.dump())


def der_set(elements):
    """A DER SET OF the encoded elements: sorted by their encodings."""
    contents = b''.join(sorted(elements))
    return header(0x31, contents) + contents


def several_values(source, target, tbs, oid, count):
    ci = load(source)
    si = ci['content']['signer_infos'][0]
    encoded = []
    for attr in si['signed_attrs']:
        if attr['type'].dotted != oid:
            encoded.append(attr.dump())
            continue
        first = attr['values'][0]
        values = [first.dump()]
        for i in range(1, count):
            if attr['type'].native == 'signing_time':
                moved = first.native + datetime.timedelta(seconds=i)
                values.append(cms.Time({'utc_time': moved}).dump())
            else:
                values.append(first.dump())
        body = attr['type'].dump() + der_set(values)
        encoded.append(header(0x30, body) + body)
    stored = der_set(encoded)
    si['signed_attrs'] = cms.CMSAttributes.load(stored)
    with open(tbs, 'wb') as f:
        f.write(stored)
    with open(target, 'wb') as f:
        f.write(ci.dump())


def set_signature(source, target, signature):
    ci = load(source)
    with open(signature, 'rb') as f:
        ci['content']['signer_infos'][0]['signature'] = core.OctetString(f.read())
    with open(target, 'wb') as f:
        f.write(ci.dump())


def main():
    command = sys.argv[1]
    if command == 'summary':
        summary(sys.argv[2])
    elif command == 'add-revocation':
        add_revocation(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif command == 'add-attrcerts':
        add_attrcerts(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif command == 'repeat-signed-attr':
        repeat_signed_attr(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == 'tamper':
        tamper(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == 'tamper-each':
        # One "SOURCE<TAB>TARGET<TAB>WHAT" a line: a whole table in one run.
        with open(sys.argv[2]) as f:
            for line in f.read().splitlines():
                if line:
                    tamper(*line.split('\t'))
    elif command == 'reverse-signed-attrs':
        reverse_signed_attrs(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else None)
    elif command == 'several-values':
        several_values(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]))
    elif command == 'set-signature':
        set_signature(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        raise SystemExit('unknown command ' + command)


main()
