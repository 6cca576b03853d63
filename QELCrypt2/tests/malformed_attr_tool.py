"""Signatures with malformed attributes, made with python3-asn1crypto by
splicing the stored bytes (see baseline_tool.py), the independent side of
the tests of attributes kept as stored.

  malformed_attr_tool.py append FILE SIGNER OUT OID VALUE
      Appends an unsigned attribute of type OID with the one value VALUE
      (hex of a DER element, or @PATH of a file holding one) to signer
      SIGNER's unsigned attributes (the [1] field is made when the signer
      has none) and prints the hex of the Attribute's DER.
  malformed_attr_tool.py wrap-token FILE SIGNER OUT OID
      Replaces the value of signer SIGNER's first unsigned attribute of type
      OID (a time-stamp token) by an OCTET STRING holding the token, and
      prints the hex of the new Attribute's DER.
  malformed_attr_tool.py token RESPONSE OUT
      Writes the TimeStampToken of the DER TimeStampResp RESPONSE.
  malformed_attr_tool.py signed-attr KIND OUT
      Writes the DER of a signed attribute in a form other than the one
      RFC 2634 and RFC 5126 give it: hints-octets (content hints whose
      contentDescription is an OCTET STRING), policy-utf8-uri (a signature
      policy identifier whose spUri is a UTF8String) or policy-qualifier-set
      (its sigPolicyQualifiers a SET, not a SEQUENCE OF).
  malformed_attr_tool.py unsigned FILE SIGNER
      "OID HEX" per unsigned attribute of signer SIGNER, in stored order,
      HEX the stored bytes of the whole Attribute.
"""
import hashlib
import sys

from asn1crypto import cms, core, tsp

# The tool beside this one is imported from the source tree: no bytecode
# cache is written there.
sys.dont_write_bytecode = True
from baseline_tool import attribute_der, children, element, signed_data_path, spliced

SIGNATURE_POLICY = '1.2.840.113549.1.9.16.2.15'
CONTENT_HINTS = '1.2.840.113549.1.9.16.2.4'
SP_URI = '1.2.840.113549.1.9.16.5.1'


def load(path):
    with open(path, 'rb') as f:
        return f.read()


def signer_fields(raw, signer_index):
    path = signed_data_path(raw)
    signer_infos = children(raw, path[-1])[-1]
    signer = children(raw, signer_infos)[int(signer_index)]
    return path + [signer_infos, signer], children(raw, signer)


def value_of(text):
    return load(text[1:]) if text.startswith('@') else bytes.fromhex(text)


def cmd_append(path, signer_index, out, oid, value):
    raw = load(path)
    enclosing, fields = signer_fields(raw, signer_index)
    added = attribute_der(oid, value_of(value))
    last = fields[-1]
    if raw[last] == 0xA1:
        end = last + len(element(raw, last))
        result = spliced(raw, enclosing + [last], end, end, added)
    else:
        end = last + len(element(raw, last))
        unsigned = core.Sequence(contents=added).dump()
        result = spliced(raw, enclosing, end, end, b'\xa1' + unsigned[1:])
    with open(out, 'wb') as f:
        f.write(result)
    print(added.hex())


def cmd_wrap_token(path, signer_index, out, oid):
    raw = load(path)
    enclosing, fields = signer_fields(raw, signer_index)
    unsigned = fields[-1]
    if raw[unsigned] != 0xA1:
        raise SystemExit('the signer has no unsigned attributes')
    found = [a for a in children(raw, unsigned)
             if cms.CMSAttribute.load(element(raw, a))['type'].dotted == oid]
    if not found:
        raise SystemExit('no unsigned attribute ' + oid)
    values = children(raw, found[0])[1]
    token = children(raw, values)[0]
    stored = element(raw, token)
    wrapped = core.OctetString(stored).dump()
    result = spliced(raw, enclosing + [unsigned, found[0], values], token, token + len(stored), wrapped)
    with open(out, 'wb') as f:
        f.write(result)
    _, fields = signer_fields(result, signer_index)
    print(element(result, children(result, fields[-1])[children(raw, unsigned).index(found[0])]).hex())


def cmd_token(response, out):
    token = tsp.TimeStampResp.load(load(response))['time_stamp_token']
    with open(out, 'wb') as f:
        f.write(token.dump())


def policy_value(kind):
    digest = core.Sequence(contents=core.Sequence(
        contents=core.ObjectIdentifier('2.16.840.1.101.3.4.2.1').dump()).dump()
        + core.OctetString(hashlib.sha256(b'policy').digest()).dump())
    uri_type = core.UTF8String if kind == 'policy-utf8-uri' else core.IA5String
    qualifier = core.Sequence(contents=core.ObjectIdentifier(SP_URI).dump()
                              + uri_type('http://policy.example/p.der').dump())
    qualifiers = (core.SetOf if kind == 'policy-qualifier-set' else core.Sequence)(contents=qualifier.dump())
    return core.Sequence(contents=core.ObjectIdentifier('1.2.203.99999.5.1').dump() + digest.dump()
                         + qualifiers.dump()).dump()


def cmd_signed_attr(kind, out):
    if kind == 'hints-octets':
        value = core.Sequence(contents=core.OctetString(b'Content-Type: text/plain').dump()
                              + core.ObjectIdentifier('1.2.840.113549.1.7.1').dump()).dump()
        der = attribute_der(CONTENT_HINTS, value)
    elif kind in ('policy-utf8-uri', 'policy-qualifier-set'):
        der = attribute_der(SIGNATURE_POLICY, policy_value(kind))
    else:
        raise SystemExit('unknown kind ' + kind)
    with open(out, 'wb') as f:
        f.write(der)


def cmd_unsigned(path, signer_index):
    raw = load(path)
    _, fields = signer_fields(raw, signer_index)
    if raw[fields[-1]] != 0xA1:
        return
    for at in children(raw, fields[-1]):
        stored = element(raw, at)
        print(cms.CMSAttribute.load(stored)['type'].dotted, stored.hex())


def main(argv):
    commands = {
        'append': cmd_append,
        'wrap-token': cmd_wrap_token,
        'token': cmd_token,
        'signed-attr': cmd_signed_attr,
        'unsigned': cmd_unsigned,
    }
    if len(argv) < 2 or argv[1] not in commands:
        raise SystemExit(__doc__)
    commands[argv[1]](*argv[2:])


if __name__ == '__main__':
    main(sys.argv)
