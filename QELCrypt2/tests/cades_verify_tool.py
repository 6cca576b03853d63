"""Faulty CAdES signatures and time-stamp tokens built with
python3-asn1crypto (and python3-cryptography to sign), the independent
side of the CAdES verification tests.

  cades_verify_tool.py ess IN KEY CERT MODE OUT
      Replaces the first signer's signing-certificate attribute (either
      version) by one for the certificate CERT (PEM) and signs the signed
      attributes again with KEY. MODE: v1 (ESSCertID, SHA-1), v2
      (ESSCertIDv2 with hashAlgorithm SHA-512), v2-noalg (ESSCertIDv2
      without hashAlgorithm: its DEFAULT, SHA-256), wrong-issuer (v1 whose
      issuerSerial names another directory name), none (no attribute).
  cades_verify_tool.py tstinfo OUT DIGEST GENTIME
      A DER TSTInfo (RFC 3161) over the SHA-256 digest DIGEST (hex) with
      genTime GENTIME (YYYYMMDDHHMMSSZ).
  cades_verify_tool.py two-signers IN OUT
      The token or message IN with its first SignerInfo twice.
  cades_verify_tool.py add-signed IN ATTR KEY OUT
      Adds the DER Attribute in the file ATTR to the first signer's signed
      attributes and signs them again with KEY.
  cades_verify_tool.py no-signing-time IN KEY OUT
      The TimeStampResp IN with the signing-time attribute taken out of its
      token's signer and the signed attributes signed again with KEY (the
      TSA's), as most authorities send tokens (RFC 3161 asks for none).
      Fails when the token had no signing time.
"""
import hashlib
import sys
from datetime import datetime, timezone

from asn1crypto import algos, cms, core, tsp, x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding

# The tool beside this one is imported from the source tree: no bytecode
# cache is written there.
sys.dont_write_bytecode = True
from cades_tool import tlv

ESS_V1 = '1.2.840.113549.1.9.16.2.12'
ESS_V2 = '1.2.840.113549.1.9.16.2.47'


def load_cert(path):
    with open(path, 'rb') as f:
        data = f.read()
    if data.startswith(b'-----'):
        from asn1crypto import pem
        _, _, data = pem.unarmor(data)
    return x509.Certificate.load(data)


def issuer_serial(cert, issuer_name=None):
    name = issuer_name if issuer_name is not None else cert.issuer
    return tsp.IssuerSerial({
        'issuer': x509.GeneralNames([x509.GeneralName(name='directory_name', value=name)]),
        'serial_number': cert.serial_number,
    })


def ess_attribute(cert, mode):
    der = cert.dump()
    if mode in ('v1', 'wrong-issuer'):
        other = x509.Name.build({'common_name': 'Not The Issuer', 'country_name': 'CZ'})
        cert_id = tsp.ESSCertID({
            'cert_hash': hashlib.sha1(der).digest(),
            'issuer_serial': issuer_serial(cert, other if mode == 'wrong-issuer' else None),
        })
        value = tsp.SigningCertificate({'certs': [cert_id]})
        return ESS_V1, value
    fields = {'cert_hash': hashlib.sha256(der).digest(), 'issuer_serial': issuer_serial(cert)}
    if mode == 'v2':
        fields['hash_algorithm'] = algos.DigestAlgorithm({'algorithm': 'sha512'})
        fields['cert_hash'] = hashlib.sha512(der).digest()
    value = tsp.SigningCertificateV2({'certs': [tsp.ESSCertIDv2(fields)]})
    return ESS_V2, value


def attribute(oid, value_der):
    return tlv(0x30, core.ObjectIdentifier(oid).dump() + tlv(0x31, value_der))


def sign_attributes(signer, encodings, key_path):
    signed = tlv(0x31, b''.join(sorted(encodings)))
    with open(key_path, 'rb') as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    digest = {'sha1': hashes.SHA1(), 'sha256': hashes.SHA256(), 'sha384': hashes.SHA384(),
              'sha512': hashes.SHA512()}[signer['digest_algorithm']['algorithm'].native]
    if isinstance(key, ec.EllipticCurvePrivateKey):
        signature = key.sign(signed, ec.ECDSA(digest))
    else:
        signature = key.sign(signed, padding.PKCS1v15(), digest)
    signer['signed_attrs'] = cms.CMSAttributes.load(signed)
    signer['signature'] = core.OctetString(signature)


def ess(source, key_path, cert_path, mode, target):
    with open(source, 'rb') as f:
        ci = cms.ContentInfo.load(f.read())
    signer = ci['content']['signer_infos'][0]
    kept = [a.dump() for a in signer['signed_attrs']
            if a['type'].dotted not in (ESS_V1, ESS_V2)]
    if mode != 'none':
        oid, value = ess_attribute(load_cert(cert_path), mode)
        kept.append(attribute(oid, value.dump()))
    sign_attributes(signer, kept, key_path)
    with open(target, 'wb') as f:
        f.write(ci.dump(force=True))


def tstinfo(target, digest_hex, gen_time):
    info = tsp.TSTInfo({
        'version': 'v1',
        'policy': '1.2.203.99999.1.1',
        'message_imprint': {
            'hash_algorithm': {'algorithm': 'sha256'},
            'hashed_message': bytes.fromhex(digest_hex),
        },
        'serial_number': 4242,
        'gen_time': datetime.strptime(gen_time, '%Y%m%d%H%M%SZ').replace(tzinfo=timezone.utc),
    })
    with open(target, 'wb') as f:
        f.write(info.dump())


def two_signers(source, target):
    with open(source, 'rb') as f:
        ci = cms.ContentInfo.load(f.read())
    signers = ci['content']['signer_infos']
    ci['content']['signer_infos'] = cms.SignerInfos([signers[0], signers[0]])
    with open(target, 'wb') as f:
        f.write(ci.dump(force=True))


def add_signed(source, attr_path, key_path, target):
    with open(source, 'rb') as f:
        ci = cms.ContentInfo.load(f.read())
    with open(attr_path, 'rb') as f:
        added = f.read()
    signer = ci['content']['signer_infos'][0]
    sign_attributes(signer, [a.dump() for a in signer['signed_attrs']] + [added], key_path)
    with open(target, 'wb') as f:
        f.write(ci.dump())


def no_signing_time(source, key_path, target):
    with open(source, 'rb') as f:
        response = tsp.TimeStampResp.load(f.read())
    signer = response['time_stamp_token']['content']['signer_infos'][0]
    kept = [a.dump() for a in signer['signed_attrs'] if a['type'].native != 'signing_time']
    if len(kept) == len(signer['signed_attrs']):
        raise SystemExit('the token has no signing time')
    sign_attributes(signer, kept, key_path)
    # Not forced: the TSTInfo keeps its bytes, so the message digest holds.
    with open(target, 'wb') as f:
        f.write(response.dump())


def main(argv):
    command = argv[1]
    if command == 'ess':
        ess(argv[2], argv[3], argv[4], argv[5], argv[6])
    elif command == 'tstinfo':
        tstinfo(argv[2], argv[3], argv[4])
    elif command == 'two-signers':
        two_signers(argv[2], argv[3])
    elif command == 'add-signed':
        add_signed(argv[2], argv[3], argv[4], argv[5])
    elif command == 'no-signing-time':
        no_signing_time(argv[2], argv[3], argv[4])
    else:
        raise SystemExit('unknown command ' + command)


if __name__ == '__main__':
    main(sys.argv)
