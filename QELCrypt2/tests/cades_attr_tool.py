"""CAdES attributes read with python3-asn1crypto, the independent reader of
the attribute tests. The RFC 5126 types that asn1crypto does not ship are
declared here from the RFC's module (explicit tags).

  cades_attr_tool.py show FILE
      One line per item of the DER Attribute in FILE:
        type <dotted OID>
        certid <hash algorithm> <hash hex> <serial> <issuer DER hex>
            (signing certificate v1 and v2; v2 gives its algorithm or the
            default)
        ref <sha1|algorithm> <hash hex> <serial|-> <issuer DER hex|->
        element                        (each CrlOcspRef)
        crl <alg> <hash> <issuer DER hex|-> <crlIssuedTime text|-> <number|->
        ocsp <alg> <hash> <name:DER hex|key:hex> <producedAt text>
        cert <SHA-256 of the certificate DER>
        crlval <SHA-256 of the CRL DER>
        ocspval <hex of the basic response DER>
        mime <text>
  cades_attr_tool.py basic FILE
      The hex of the BasicOCSPResponse DER inside the OCSPResponse in FILE.
"""
import hashlib
import sys

from asn1crypto import algos, cms, core, crl, ocsp, tsp, x509


class OtherHashAlgAndValue(core.Sequence):
    _fields = [('hash_algorithm', algos.DigestAlgorithm), ('hash_value', core.OctetString)]


class OtherHash(core.Choice):
    _alternatives = [('sha1_hash', core.OctetString), ('other_hash', OtherHashAlgAndValue)]


class IssuerSerial(core.Sequence):
    _fields = [('issuer', x509.GeneralNames), ('serial_number', core.Integer)]


class OtherCertID(core.Sequence):
    _fields = [('other_cert_hash', OtherHash), ('issuer_serial', IssuerSerial, {'optional': True})]


class CompleteCertificateRefs(core.SequenceOf):
    _child_spec = OtherCertID


class CrlIdentifier(core.Sequence):
    _fields = [('crlissuer', x509.Name), ('crl_issued_time', core.UTCTime),
               ('crl_number', core.Integer, {'optional': True})]


class CrlValidatedID(core.Sequence):
    _fields = [('crl_hash', OtherHash), ('crl_identifier', CrlIdentifier, {'optional': True})]


class CrlValidatedIDs(core.SequenceOf):
    _child_spec = CrlValidatedID


class CRLListID(core.Sequence):
    _fields = [('crls', CrlValidatedIDs)]


class OcspIdentifier(core.Sequence):
    _fields = [('ocsp_responder_id', ocsp.ResponderId), ('produced_at', core.GeneralizedTime)]


class OcspResponsesID(core.Sequence):
    _fields = [('ocsp_identifier', OcspIdentifier), ('ocsp_rep_hash', OtherHash, {'optional': True})]


class OcspResponsesIDs(core.SequenceOf):
    _child_spec = OcspResponsesID


class OcspListID(core.Sequence):
    _fields = [('ocsp_responses', OcspResponsesIDs)]


class OtherRevRefs(core.Sequence):
    _fields = [('other_rev_ref_type', core.ObjectIdentifier), ('other_rev_refs', core.Any)]


class CrlOcspRef(core.Sequence):
    _fields = [('crlids', CRLListID, {'explicit': 0, 'optional': True}),
               ('ocspids', OcspListID, {'explicit': 1, 'optional': True}),
               ('other_rev', OtherRevRefs, {'explicit': 2, 'optional': True})]


class CompleteRevocationRefs(core.SequenceOf):
    _child_spec = CrlOcspRef


class Certificates(core.SequenceOf):
    _child_spec = x509.Certificate


class CertificateLists(core.SequenceOf):
    _child_spec = crl.CertificateList


class BasicResponses(core.SequenceOf):
    _child_spec = ocsp.BasicOCSPResponse


class RevocationValues(core.Sequence):
    _fields = [('crl_vals', CertificateLists, {'explicit': 0, 'optional': True}),
               ('ocsp_vals', BasicResponses, {'explicit': 1, 'optional': True}),
               ('other_rev_vals', core.Any, {'explicit': 2, 'optional': True})]


class Attribute(core.Sequence):
    _fields = [('type', core.ObjectIdentifier), ('values', core.SetOf, {'spec': core.Any})]


def other_hash(h):
    if h.name == 'sha1_hash':
        return 'sha1', h.chosen.native.hex()
    return h.chosen['hash_algorithm']['algorithm'].native, h.chosen['hash_value'].native.hex()


def present(value):
    return not isinstance(value, core.Void)


def show(path):
    with open(path, 'rb') as f:
        attr = Attribute.load(f.read())
    oid = attr['type'].dotted
    print('type', oid)
    value = attr['values'][0]
    if oid == '1.2.840.113549.1.9.16.2.12':
        for cid in tsp.SigningCertificate.load(value.dump())['certs']:
            s = cid['issuer_serial']
            print('certid sha1', cid['cert_hash'].native.hex(), s['serial_number'].native, s['issuer'].dump().hex())
    elif oid == '1.2.840.113549.1.9.16.2.47':
        for cid in tsp.SigningCertificateV2.load(value.dump())['certs']:
            s = cid['issuer_serial']
            print('certid', cid['hash_algorithm']['algorithm'].native, cid['cert_hash'].native.hex(),
                  s['serial_number'].native, s['issuer'].dump().hex())
    elif oid == '1.2.840.113549.1.9.16.2.21':
        for ref in CompleteCertificateRefs.load(value.dump()):
            alg, digest = other_hash(ref['other_cert_hash'])
            s = ref['issuer_serial']
            if present(s):
                print('ref', alg, digest, s['serial_number'].native, s['issuer'].dump().hex())
            else:
                print('ref', alg, digest, '-', '-')
    elif oid == '1.2.840.113549.1.9.16.2.22':
        for element in CompleteRevocationRefs.load(value.dump()):
            print('element')
            if present(element['crlids']):
                for c in element['crlids']['crls']:
                    alg, digest = other_hash(c['crl_hash'])
                    ident = c['crl_identifier']
                    if present(ident):
                        number = ident['crl_number'].native if present(ident['crl_number']) else '-'
                        print('crl', alg, digest, ident['crlissuer'].dump().hex(),
                              ident['crl_issued_time'].contents.decode(), number)
                    else:
                        print('crl', alg, digest, '-', '-', '-')
            if present(element['ocspids']):
                for o in element['ocspids']['ocsp_responses']:
                    alg, digest = other_hash(o['ocsp_rep_hash']) if present(o['ocsp_rep_hash']) else ('-', '-')
                    rid = o['ocsp_identifier']['ocsp_responder_id']
                    who = ('name:' + rid.chosen.dump().hex()) if rid.name == 'by_name' else (
                        'key:' + rid.chosen.native.hex())
                    print('ocsp', alg, digest, who, o['ocsp_identifier']['produced_at'].contents.decode())
    elif oid == '1.2.840.113549.1.9.16.2.23':
        for cert in Certificates.load(value.dump()):
            print('cert', hashlib.sha256(cert.dump()).hexdigest())
    elif oid == '1.2.840.113549.1.9.16.2.24':
        values = RevocationValues.load(value.dump())
        if present(values['crl_vals']):
            for c in values['crl_vals']:
                print('crlval', hashlib.sha256(c.dump()).hexdigest())
        if present(values['ocsp_vals']):
            for b in values['ocsp_vals']:
                print('ocspval', b.dump().hex())
    elif oid == '0.4.0.1733.2.1':
        print('mime', core.UTF8String.load(value.dump()).native)


def basic(path):
    with open(path, 'rb') as f:
        response = ocsp.OCSPResponse.load(f.read())
    print(response['response_bytes']['response'].parsed.dump().hex())


if __name__ == '__main__':
    {'show': show, 'basic': basic}[sys.argv[1]](sys.argv[2])
