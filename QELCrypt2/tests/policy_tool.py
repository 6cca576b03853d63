"""Signature-policy documents (RFC 3125) and signature-policy-identifier
attributes (RFC 5126, 5.8.1) made and read with python3-asn1crypto, the
independent side of the signature-policy tests. The RFC 3125 module is
written out here from the RFC's ASN.1.

  policy_tool.py [--implicit] COMMAND ...
      --implicit: pathLenConstraint, the PolicyConstraints fields and the
      GeneralSubtree bounds tagged implicitly (written and read so), as
      writers that took RFC 5280's forms of these types encode them.
  policy_tool.py make-full CERT_DER OUT
      A document with every optional field: two issuer URIs around a
      directoryName, trust points with the certificate, path length,
      policy set, nameConstraints and policyConstraints, an attribute trust
      condition, all five algorithm-constraint lists, extensions everywhere,
      two commitment rules (the first with an empty selection and a
      recognized type), SHA-256 hash algorithm and signPolicyHash.
  policy_tool.py summary IN
      One "key value" line per field that the model keeps, read from IN.
  policy_tool.py subtrees IN
      For each signer trust point's name constraints, one line per subtree:
      "permitted|excluded MINIMUM MAXIMUM" (the default minimum 0 when
      absent, "-" for no maximum).
  policy_tool.py hash IN ALG
      The hex digest (ALG: sha1 ... sha512) of DER(signPolicyHashAlg)
      followed by DER(signPolicyInfo), both taken from the stored bytes.
  policy_tool.py make-attr OUT
      A signature-policy-identifier attribute whose qualifiers are an
      spUserNotice with noticeRef and a VisibleString explicitText, and a
      qualifier of a foreign type.
  policy_tool.py make-attr-bmp OUT
      An attribute with an spUri and an spUserNotice whose explicitText is a
      BMPString.
  policy_tool.py read-attr IN
      "key value" lines of an attribute: type, policy id, hash algorithm and
      value, then per qualifier its id and its value (spUri text, the
      notice's organization and explicitText with their string types).
  policy_tool.py make-verify OUT ROOT_DER [KEY=VALUE ...]
      A document for the verifier checks: valid 2020 to 2099, signer rules
      that a CAdES-BES passes, a trust point (ROOT_DER, or none with "-")
      with anyPolicy and requireExplicitPolicy, no revocation check, a
      30-day caution period, algorithm lists with RSA and ECDSA over
      SHA-256, no commitment rule and a signPolicyHash over the document.
      KEY=VALUE changes one part (see VERIFY_DEFAULTS); the value "none"
      leaves an optional part out.
  policy_tool.py make-implied OUT
      The same attribute holding signaturePolicyImplied (NULL).
"""
import hashlib
import sys

from asn1crypto import algos, core, x509


class SignPolExtn(core.Sequence):
    _fields = [('extnID', core.ObjectIdentifier), ('extnValue', core.OctetString)]


class SignPolExtensions(core.SequenceOf):
    _child_spec = SignPolExtn


class OidList(core.SequenceOf):
    _child_spec = core.ObjectIdentifier


class DeltaTime(core.Sequence):
    _fields = [('deltaSeconds', core.Integer), ('deltaMinutes', core.Integer),
               ('deltaHours', core.Integer), ('deltaDays', core.Integer)]


class EnuRevReq(core.Enumerated):
    _map = {0: 'clrCheck', 1: 'ocspCheck', 2: 'bothCheck', 3: 'eitherCheck', 4: 'noCheck', 5: 'other'}


class CertRefReq(core.Enumerated):
    _map = {1: 'signerOnly', 2: 'fullPath'}


class CertInfoReq(core.Enumerated):
    _map = {0: 'none', 1: 'signerOnly', 2: 'fullPath'}


class HowCertAttribute(core.Enumerated):
    _map = {0: 'claimedAttribute', 1: 'certifiedAttribtes', 2: 'either'}


class RevReq(core.Sequence):
    _fields = [('enuRevReq', EnuRevReq), ('exRevReq', SignPolExtensions, {'optional': True})]


class CertRevReq(core.Sequence):
    _fields = [('endCertRevReq', RevReq), ('caCerts', RevReq, {'explicit': 0})]


# The module of RFC 3125 declares EXPLICIT TAGS and defines PolicyConstraints,
# GeneralSubtree and NameConstraints itself: unlike RFC 5280's (IMPLICIT
# TAGS), all their context tags are explicit, as is pathLenConstraint's.
class PolicyConstraints(core.Sequence):
    _fields = [('requireExplicitPolicy', core.Integer, {'explicit': 0, 'optional': True}),
               ('inhibitPolicyMapping', core.Integer, {'explicit': 1, 'optional': True})]


class GeneralSubtree(core.Sequence):
    _fields = [('base', x509.GeneralName),
               ('minimum', core.Integer, {'explicit': 0, 'default': 0}),
               ('maximum', core.Integer, {'explicit': 1, 'optional': True})]


class GeneralSubtrees(core.SequenceOf):
    _child_spec = GeneralSubtree


class NameConstraints(core.Sequence):
    _fields = [('permittedSubtrees', GeneralSubtrees, {'explicit': 0, 'optional': True}),
               ('excludedSubtrees', GeneralSubtrees, {'explicit': 1, 'optional': True})]


class CertificateTrustPoint(core.Sequence):
    _fields = [('trustpoint', x509.Certificate),
               ('pathLenConstraint', core.Integer, {'explicit': 0, 'optional': True}),
               ('acceptablePolicySet', OidList, {'explicit': 1, 'optional': True}),
               ('nameConstraints', NameConstraints, {'explicit': 2, 'optional': True}),
               ('policyConstraints', PolicyConstraints, {'explicit': 3, 'optional': True})]


def use_implicit_integer_tags():
    """Tags the INTEGER fields above implicitly, as writers that took RFC
    5280's IMPLICIT TAGS forms of these types encode them (80 01 05 where the
    module gives A0 03 02 01 05). Called before any value is made or read."""
    for cls, names in ((PolicyConstraints, ('requireExplicitPolicy', 'inhibitPolicyMapping')),
                       (GeneralSubtree, ('minimum', 'maximum')), (CertificateTrustPoint, ('pathLenConstraint',))):
        fields = []
        for field in cls._fields:
            if field[0] in names:
                options = dict(field[2])
                options['implicit'] = options.pop('explicit')
                field = (field[0], field[1], options)
            fields.append(field)
        cls._fields = fields


class CertificateTrustTrees(core.SequenceOf):
    _child_spec = CertificateTrustPoint


class SigningCertTrustCondition(core.Sequence):
    _fields = [('signerTrustTrees', CertificateTrustTrees), ('signerRevReq', CertRevReq)]


class TimestampTrustCondition(core.Sequence):
    _fields = [('ttsCertificateTrustTrees', CertificateTrustTrees, {'explicit': 0, 'optional': True}),
               ('ttsRevReq', CertRevReq, {'explicit': 1, 'optional': True}),
               ('ttsNameConstraints', NameConstraints, {'explicit': 2, 'optional': True}),
               ('cautionPeriod', DeltaTime, {'explicit': 3, 'optional': True}),
               ('signatureTimestampDelay', DeltaTime, {'explicit': 4, 'optional': True})]


class AttributeTrustCondition(core.Sequence):
    _fields = [('attributeMandated', core.Boolean), ('howCertAttribute', HowCertAttribute),
               ('attrCertificateTrustTrees', CertificateTrustTrees, {'explicit': 0, 'optional': True}),
               ('attrRevReq', CertRevReq, {'explicit': 1, 'optional': True})]


class AlgAndLength(core.Sequence):
    _fields = [('algID', core.ObjectIdentifier), ('minKeyLength', core.Integer, {'optional': True}),
               ('other', SignPolExtensions, {'optional': True})]


class AlgAndLengths(core.SequenceOf):
    _child_spec = AlgAndLength


class AlgorithmConstraintSet(core.Sequence):
    _fields = [(name, AlgAndLengths, {'explicit': tag, 'optional': True})
               for tag, name in enumerate(['signer', 'eeCert', 'caCert', 'aaCert', 'tsaCert'])]


class SignerRules(core.Sequence):
    _fields = [('externalSignedData', core.Boolean, {'optional': True}),
               ('mandatedSignedAttr', OidList), ('mandatedUnsignedAttr', OidList),
               ('mandatedCertificateRef', CertRefReq, {'explicit': 0, 'optional': True}),
               ('mandatedCertificateInfo', CertInfoReq, {'explicit': 1, 'optional': True}),
               ('signPolExtensions', SignPolExtensions, {'explicit': 2, 'optional': True})]


class VerifierRules(core.Sequence):
    _fields = [('mandatedUnsignedAttr', OidList), ('signPolExtensions', SignPolExtensions, {'optional': True})]


class SignerAndVerifierRules(core.Sequence):
    _fields = [('signerRules', SignerRules), ('verifierRules', VerifierRules)]


RULE_FIELDS = [
    ('signerAndVeriferRules', SignerAndVerifierRules, {'explicit': 0, 'optional': True}),
    ('signingCertTrustCondition', SigningCertTrustCondition, {'explicit': 1, 'optional': True}),
    ('timeStampTrustCondition', TimestampTrustCondition, {'explicit': 2, 'optional': True}),
    ('attributeTrustCondition', AttributeTrustCondition, {'explicit': 3, 'optional': True}),
    ('algorithmConstraintSet', AlgorithmConstraintSet, {'explicit': 4, 'optional': True}),
    ('signPolExtensions', SignPolExtensions, {'explicit': 5, 'optional': True}),
]


class CommonRules(core.Sequence):
    _fields = RULE_FIELDS


class CommitmentType(core.Sequence):
    _fields = [('identifier', core.ObjectIdentifier),
               ('fieldOfApplication', x509.DirectoryString, {'explicit': 0, 'optional': True}),
               ('semantics', x509.DirectoryString, {'explicit': 1, 'optional': True})]


class SelectedCommitmentType(core.Choice):
    _alternatives = [('empty', core.Null), ('recognizedCommitmentType', CommitmentType)]


class SelectedCommitmentTypes(core.SequenceOf):
    _child_spec = SelectedCommitmentType


class CommitmentRule(core.Sequence):
    _fields = [('selCommitmentTypes', SelectedCommitmentTypes)] + RULE_FIELDS


class CommitmentRules(core.SequenceOf):
    _child_spec = CommitmentRule


class SigningPeriod(core.Sequence):
    _fields = [('notBefore', core.GeneralizedTime), ('notAfter', core.GeneralizedTime, {'optional': True})]


class SignatureValidationPolicy(core.Sequence):
    _fields = [('signingPeriod', SigningPeriod), ('commonRules', CommonRules),
               ('commitmentRules', CommitmentRules), ('signPolExtensions', SignPolExtensions, {'optional': True})]


class SignPolicyInfo(core.Sequence):
    _fields = [('signPolicyIdentifier', core.ObjectIdentifier), ('dateOfIssue', core.GeneralizedTime),
               ('policyIssuerName', x509.GeneralNames), ('fieldOfApplication', x509.DirectoryString),
               ('signatureValidationPolicy', SignatureValidationPolicy),
               ('signPolExtensions', SignPolExtensions, {'optional': True})]


class SignaturePolicy(core.Sequence):
    _fields = [('signPolicyHashAlg', algos.DigestAlgorithm), ('signPolicyInfo', SignPolicyInfo),
               ('signPolicyHash', core.OctetString, {'optional': True})]


# ---- the attribute (RFC 5126, 5.8.1) ----------------------------------------------------

class NoticeNumbers(core.SequenceOf):
    _child_spec = core.Integer


class NoticeReference(core.Sequence):
    _fields = [('organization', x509.DisplayText), ('noticeNumbers', NoticeNumbers)]


class UserNotice(core.Sequence):
    _fields = [('noticeRef', NoticeReference, {'optional': True}),
               ('explicitText', x509.DisplayText, {'optional': True})]


class SigPolicyQualifierInfo(core.Sequence):
    _fields = [('sigPolicyQualifierId', core.ObjectIdentifier), ('sigQualifier', core.Any)]


class SigPolicyQualifiers(core.SequenceOf):
    _child_spec = SigPolicyQualifierInfo


class OtherHashAlgAndValue(core.Sequence):
    _fields = [('hashAlgorithm', algos.DigestAlgorithm), ('hashValue', core.OctetString)]


class SignaturePolicyId(core.Sequence):
    _fields = [('sigPolicyId', core.ObjectIdentifier), ('sigPolicyHash', OtherHashAlgAndValue),
               ('sigPolicyQualifiers', SigPolicyQualifiers, {'optional': True})]


class AttributeValues(core.SetOf):
    _child_spec = core.Any


class Attribute(core.Sequence):
    _fields = [('type', core.ObjectIdentifier), ('values', AttributeValues)]


SIGNATURE_POLICY_ID = '1.2.840.113549.1.9.16.2.15'


def ext(oid, value):
    return {'extnID': oid, 'extnValue': value}


def full_policy(cert_der):
    cert = x509.Certificate.load(cert_der)
    name_constraints = NameConstraints({
        'permittedSubtrees': [{'base': x509.GeneralName('dns_name', 'example.test'), 'minimum': 1, 'maximum': 4}],
        'excludedSubtrees': [{'base': x509.GeneralName('dns_name', 'bad.example.test')}]})
    trust_point = {
        'trustpoint': cert, 'pathLenConstraint': 3, 'acceptablePolicySet': ['1.2.3.4.1', '1.2.3.4.2'],
        'nameConstraints': name_constraints,
        'policyConstraints': {'requireExplicitPolicy': 0, 'inhibitPolicyMapping': 2}}
    bare_point = {'trustpoint': cert}
    rev_req = {'endCertRevReq': {'enuRevReq': 'ocspCheck', 'exRevReq': [ext('1.2.3.9.1', b'\x01\x02')]},
               'caCerts': {'enuRevReq': 'clrCheck'}}
    constraints = {
        'signer': [{'algID': '1.2.840.113549.1.1.11', 'minKeyLength': 2048,
                    'other': [ext('1.2.3.9.2', b'alg')]}, {'algID': '1.2.840.10045.4.3.2'}],
        'eeCert': [{'algID': '1.2.840.113549.1.1.1', 'minKeyLength': 3072}],
        'caCert': [{'algID': '1.2.840.113549.1.1.12'}],
        'aaCert': [{'algID': '1.2.840.113549.1.1.13'}],
        'tsaCert': [{'algID': '1.2.840.10045.4.3.3', 'minKeyLength': 384}],
    }
    common = {
        'signerAndVeriferRules': {
            'signerRules': {
                'externalSignedData': False, 'mandatedSignedAttr': ['1.2.840.113549.1.9.3', '1.2.840.113549.1.9.4'],
                'mandatedUnsignedAttr': ['1.2.840.113549.1.9.16.2.14'], 'mandatedCertificateRef': 'fullPath',
                'mandatedCertificateInfo': 'signerOnly', 'signPolExtensions': [ext('1.2.3.9.3', b'signer')]},
            'verifierRules': {'mandatedUnsignedAttr': ['1.2.840.113549.1.9.16.2.21'],
                              'signPolExtensions': [ext('1.2.3.9.4', b'verifier')]}},
        'signingCertTrustCondition': {'signerTrustTrees': [trust_point, bare_point], 'signerRevReq': rev_req},
        'timeStampTrustCondition': {
            'ttsCertificateTrustTrees': [bare_point], 'ttsRevReq': rev_req, 'ttsNameConstraints': name_constraints,
            'cautionPeriod': {'deltaSeconds': 1, 'deltaMinutes': 2, 'deltaHours': 3, 'deltaDays': 4},
            'signatureTimestampDelay': {'deltaSeconds': 0, 'deltaMinutes': 30, 'deltaHours': 0, 'deltaDays': 0}},
        'attributeTrustCondition': {'attributeMandated': True, 'howCertAttribute': 'either',
                                    'attrCertificateTrustTrees': [bare_point]},
        'algorithmConstraintSet': constraints,
        'signPolExtensions': [ext('1.2.3.9.5', b'common')],
    }
    rules = [
        {'selCommitmentTypes': [
            SelectedCommitmentType('empty', core.Null()),
            SelectedCommitmentType('recognizedCommitmentType', {
                'identifier': '1.2.840.113549.1.9.16.6.1',
                'fieldOfApplication': x509.DirectoryString('utf8_string', 'Verträge'),
                'semantics': x509.DirectoryString('printable_string', 'Proof of origin')})],
         'algorithmConstraintSet': {'tsaCert': [{'algID': '1.2.840.10045.4.3.4'}]},
         'signPolExtensions': [ext('1.2.3.9.6', b'rule')]},
        {'selCommitmentTypes': [SelectedCommitmentType('recognizedCommitmentType',
                                                       {'identifier': '1.2.840.113549.1.9.16.6.2'})],
         'signingCertTrustCondition': {'signerTrustTrees': [bare_point], 'signerRevReq': rev_req}},
    ]
    issuer = x509.Name.build({'country_name': 'DE', 'organization_name': 'Policy Authority',
                              'common_name': 'Policy Issuer'})
    info = SignPolicyInfo({
        'signPolicyIdentifier': '1.2.3.4.5.6.7',
        'dateOfIssue': core.GeneralizedTime(value=_time('20240301120000Z')),
        'policyIssuerName': [x509.GeneralName('uniform_resource_identifier', 'http://first.example/policy'),
                             x509.GeneralName('directory_name', issuer),
                             x509.GeneralName('uniform_resource_identifier', 'http://second.example/policy')],
        'fieldOfApplication': x509.DirectoryString('utf8_string', 'Elektronische Verträge'),
        'signatureValidationPolicy': {
            'signingPeriod': {'notBefore': _time('20240101000000Z'), 'notAfter': _time('20341231235959Z')},
            'commonRules': common, 'commitmentRules': rules,
            'signPolExtensions': [ext('1.2.3.9.7', b'validation')]},
        'signPolExtensions': [ext('1.2.3.9.8', b'info'), ext('1.2.3.9.9', b'')],
    })
    alg = algos.DigestAlgorithm({'algorithm': 'sha256'})
    digest = hashlib.sha256(alg.dump() + info.dump()).digest()
    return SignaturePolicy({'signPolicyHashAlg': alg, 'signPolicyInfo': info, 'signPolicyHash': digest})


def _time(text):
    from datetime import datetime, timezone
    return datetime.strptime(text, '%Y%m%d%H%M%SZ').replace(tzinfo=timezone.utc)


def _epoch(value):
    return int(value.native.timestamp())


def _oids(values):
    return ','.join(v.dotted for v in values) if values is not None else ''


def _present(value):
    return not isinstance(value, core.Void)


def _exts(prefix, exts):
    lines = []
    if _present(exts):
        for e in exts:
            lines.append((prefix + '.ext', e['extnID'].dotted + ':' + e['extnValue'].native.hex()))
    return lines


def _rev(prefix, req):
    lines = [(prefix + '.end', str(int(req['endCertRevReq']['enuRevReq']))),
             (prefix + '.ca', str(int(req['caCerts']['enuRevReq'])))]
    lines += _exts(prefix + '.end', req['endCertRevReq']['exRevReq'])
    return lines


def _trust(prefix, points):
    lines = []
    for point in points:
        cert = point['trustpoint']
        lines.append((prefix + '.cert', hashlib.sha1(cert.dump()).hexdigest()))
        plc = point['pathLenConstraint']
        lines.append((prefix + '.pathlen', str(plc.native) if _present(plc) else '-'))
        aps = point['acceptablePolicySet']
        lines.append((prefix + '.policies', _oids(aps) if _present(aps) else ''))
        pc = point['policyConstraints']
        for key in ('requireExplicitPolicy', 'inhibitPolicyMapping'):
            lines.append((prefix + '.' + key, str(pc[key].native) if _present(pc) and _present(pc[key]) else '-'))
    return lines


def _delta(prefix, d):
    if not _present(d):
        return [(prefix, '-')]
    return [(prefix, ','.join(str(d[k].native) for k in ('deltaSeconds', 'deltaMinutes', 'deltaHours',
                                                        'deltaDays')))]


def _rules(prefix, rules):
    lines = []
    svr = rules['signerAndVeriferRules']
    if _present(svr):
        sr = svr['signerRules']
        esd = sr['externalSignedData']
        lines.append((prefix + '.signer.external', str(esd.native).lower() if _present(esd) else '-'))
        lines.append((prefix + '.signer.signed', _oids(sr['mandatedSignedAttr'])))
        lines.append((prefix + '.signer.unsigned', _oids(sr['mandatedUnsignedAttr'])))
        for key, default in (('mandatedCertificateRef', 1), ('mandatedCertificateInfo', 0)):
            v = sr[key]
            lines.append((prefix + '.signer.' + key, str(int(v)) if _present(v) else str(default)))
        lines += _exts(prefix + '.signer', sr['signPolExtensions'])
        vr = svr['verifierRules']
        lines.append((prefix + '.verifier.unsigned', _oids(vr['mandatedUnsignedAttr'])))
        lines += _exts(prefix + '.verifier', vr['signPolExtensions'])
    sct = rules['signingCertTrustCondition']
    if _present(sct):
        lines += _trust(prefix + '.sct', sct['signerTrustTrees'])
        lines += _rev(prefix + '.sct.rev', sct['signerRevReq'])
    tst = rules['timeStampTrustCondition']
    if _present(tst):
        if _present(tst['ttsCertificateTrustTrees']):
            lines += _trust(prefix + '.tst', tst['ttsCertificateTrustTrees'])
        if _present(tst['ttsRevReq']):
            lines += _rev(prefix + '.tst.rev', tst['ttsRevReq'])
        lines += _delta(prefix + '.tst.caution', tst['cautionPeriod'])
        lines += _delta(prefix + '.tst.delay', tst['signatureTimestampDelay'])
    acs = rules['algorithmConstraintSet']
    if _present(acs):
        for key in ('signer', 'eeCert', 'caCert', 'aaCert', 'tsaCert'):
            entries = acs[key]
            for entry in (entries if _present(entries) else []):
                mkl = entry['minKeyLength']
                lines.append((prefix + '.alg.' + key, entry['algID'].dotted + ':' +
                               (str(mkl.native) if _present(mkl) else '-')))
                lines += _exts(prefix + '.alg.' + key, entry['other'])
    lines += _exts(prefix, rules['signPolExtensions'])
    return lines


def summary(path):
    with open(path, 'rb') as f:
        data = f.read()
    policy = SignaturePolicy.load(data, strict=False)
    info = policy['signPolicyInfo']
    lines = [('hashalg', policy['signPolicyHashAlg']['algorithm'].dotted)]
    h = policy['signPolicyHash']
    lines.append(('hash', h.native.hex() if _present(h) else ''))
    lines.append(('oid', info['signPolicyIdentifier'].dotted))
    lines.append(('date', str(_epoch(info['dateOfIssue']))))
    uri, dn = '', ''
    for name in info['policyIssuerName']:
        if name.name == 'uniform_resource_identifier':
            uri = name.chosen.native
        elif name.name == 'directory_name':
            dn = name.chosen.native.get('common_name', '')
    lines.append(('uri', uri))
    lines.append(('issuer.cn', dn))
    lines.append(('application', info['fieldOfApplication'].native))
    svp = info['signatureValidationPolicy']
    lines.append(('notbefore', str(_epoch(svp['signingPeriod']['notBefore']))))
    na = svp['signingPeriod']['notAfter']
    lines.append(('notafter', str(_epoch(na)) if _present(na) else '0'))
    lines += _rules('common', svp['commonRules'])
    for i, rule in enumerate(svp['commitmentRules']):
        for sel in rule['selCommitmentTypes']:
            if sel.name == 'empty':
                lines.append(('rule%d.type' % i, 'empty'))
            else:
                ct = sel.chosen
                foa, sem = ct['fieldOfApplication'], ct['semantics']
                lines.append(('rule%d.type' % i, ct['identifier'].dotted + '|' +
                              (foa.native if _present(foa) else '') + '|' + (sem.native if _present(sem) else '')))
        lines += _rules('rule%d' % i, rule)
    lines += _exts('validation', svp['signPolExtensions'])
    lines += _exts('info', info['signPolExtensions'])
    for key, value in lines:
        print(key, value)


def digest(path, alg):
    with open(path, 'rb') as f:
        policy = SignaturePolicy.load(f.read(), strict=False)
    data = policy['signPolicyHashAlg'].dump() + policy['signPolicyInfo'].dump()
    print(hashlib.new(alg, data).hexdigest())


def attribute(value):
    return Attribute({'type': SIGNATURE_POLICY_ID, 'values': [value]}).dump()


def make_attr(out):
    notice = UserNotice({'noticeRef': {'organization': x509.DisplayText('utf8_string', 'Policy Authority'),
                                       'noticeNumbers': [1, 2]},
                         'explicitText': x509.DisplayText('visible_string', 'Signed under the policy')})
    value = SignaturePolicyId({
        'sigPolicyId': '1.2.3.4.5.6.7',
        'sigPolicyHash': {'hashAlgorithm': {'algorithm': 'sha384'}, 'hashValue': bytes(range(48))},
        'sigPolicyQualifiers': [
            {'sigPolicyQualifierId': '1.2.840.113549.1.9.16.5.2', 'sigQualifier': core.Any(notice)},
            {'sigPolicyQualifierId': '1.2.3.99', 'sigQualifier': core.Any(core.Integer(7))}]})
    with open(out, 'wb') as f:
        f.write(attribute(core.Any(value)))


def read_attr(path):
    with open(path, 'rb') as f:
        attr = Attribute.load(f.read(), strict=True)
    print('type', attr['type'].dotted)
    print('values', len(attr['values']))
    value = SignaturePolicyId.load(attr['values'][0].dump(), strict=True)
    print('policy', value['sigPolicyId'].dotted)
    print('hashalg', value['sigPolicyHash']['hashAlgorithm']['algorithm'].dotted)
    print('hash', value['sigPolicyHash']['hashValue'].native.hex())
    qualifiers = value['sigPolicyQualifiers']
    print('qualifiers', len(qualifiers) if _present(qualifiers) else 0)
    for q in (qualifiers if _present(qualifiers) else []):
        oid = q['sigPolicyQualifierId'].dotted
        if oid == '1.2.840.113549.1.9.16.5.1':
            print('spUri', core.IA5String.load(q['sigQualifier'].dump()).native)
        elif oid == '1.2.840.113549.1.9.16.5.2':
            notice = UserNotice.load(q['sigQualifier'].dump())
            if _present(notice['noticeRef']):
                print('organization', notice['noticeRef']['organization'].name)
            text = notice['explicitText']
            if _present(text):
                print('explicitText', text.name + ':' + text.native)
        else:
            print('other', oid)


def make_attr_bmp(out):
    value = SignaturePolicyId({
        'sigPolicyId': '1.2.3.4',
        'sigPolicyHash': {'hashAlgorithm': {'algorithm': 'sha256'}, 'hashValue': bytes(32)},
        'sigPolicyQualifiers': [
            {'sigPolicyQualifierId': '1.2.840.113549.1.9.16.5.1',
             'sigQualifier': core.Any(core.IA5String('http://p.test/'))},
            {'sigPolicyQualifierId': '1.2.840.113549.1.9.16.5.2',
             'sigQualifier': core.Any(UserNotice({'explicitText': x509.DisplayText('bmp_string', 'Grüße')}))}]})
    with open(out, 'wb') as f:
        f.write(attribute(core.Any(value)))


def make_implied(out):
    with open(out, 'wb') as f:
        f.write(attribute(core.Any(core.Null())))


def subtrees(path):
    with open(path, 'rb') as f:
        policy = SignaturePolicy.load(f.read(), strict=False)
    rules = policy['signPolicyInfo']['signatureValidationPolicy']['commonRules']
    for point in rules['signingCertTrustCondition']['signerTrustTrees']:
        constraints = point['nameConstraints']
        if not _present(constraints):
            continue
        for kind in ('permitted', 'excluded'):
            trees = constraints[kind + 'Subtrees']
            for tree in (trees if _present(trees) else []):
                maximum = tree['maximum']
                print(kind, tree['minimum'].native, maximum.native if _present(maximum) else '-')


VERIFY_DEFAULTS = {
    'id': '1.2.3.4.5.6.8', 'hashalg': 'sha256', 'issuer': 'dn', 'uri': 'http://policy.example/verify',
    'foa': 'Verification', 'notbefore': '20200101000000Z', 'notafter': '20991231235959Z',
    'signerrules': 'yes', 'external': 'none', 'signed': '1.2.840.113549.1.9.3,1.2.840.113549.1.9.4',
    'unsigned': '', 'certref': 'signerOnly', 'certinfo': 'none', 'verunsigned': '',
    'trust': 'yes', 'policies': '2.5.29.32.0', 'explicit': '0', 'pathlen': 'none', 'inhibit': 'none',
    'endrev': 'noCheck', 'carev': 'noCheck', 'revreq': 'yes',
    'tstrust': 'yes', 'caution': '30',
    'algs': 'yes', 'signer': '2.16.840.1.101.3.4.2.1', 'ee': '1.2.840.113549.1.1.11,1.2.840.10045.4.3.2',
    'ca': '1.2.840.113549.1.1.11,1.2.840.10045.4.3.2', 'tsa': '2.16.840.1.101.3.4.2.1',
    'commit': 'none', 'hash': 'computed',
}


def _oid_list(text):
    return [oid for oid in text.split(',') if oid]


def verify_policy(root_der, settings):
    v = dict(VERIFY_DEFAULTS)
    v.update(settings)
    common = {}
    if v['signerrules'] == 'yes':
        signer = {'mandatedSignedAttr': _oid_list(v['signed']), 'mandatedUnsignedAttr': _oid_list(v['unsigned'])}
        if v['external'] != 'none':
            signer['externalSignedData'] = v['external'] == 'true'
        if v['certref'] != 'none':
            signer['mandatedCertificateRef'] = v['certref']
        if v['certinfo'] != 'none':
            signer['mandatedCertificateInfo'] = v['certinfo']
        common['signerAndVeriferRules'] = {'signerRules': signer,
                                           'verifierRules': {'mandatedUnsignedAttr': _oid_list(v['verunsigned'])}}
    if v['trust'] != 'none':
        points = []
        if v['trust'] == 'yes':
            point = {'trustpoint': x509.Certificate.load(root_der)} if root_der else None
            if point is None:
                raise SystemExit('a trust point needs a certificate')
            if v['policies'] != 'none':
                point['acceptablePolicySet'] = _oid_list(v['policies'])
            if v['pathlen'] != 'none':
                point['pathLenConstraint'] = int(v['pathlen'])
            constraints = {}
            if v['explicit'] != 'none':
                constraints['requireExplicitPolicy'] = int(v['explicit'])
            if v['inhibit'] != 'none':
                constraints['inhibitPolicyMapping'] = int(v['inhibit'])
            if constraints:
                point['policyConstraints'] = constraints
            points.append(point)
        common['signingCertTrustCondition'] = {
            'signerTrustTrees': points,
            'signerRevReq': {'endCertRevReq': {'enuRevReq': v['endrev']}, 'caCerts': {'enuRevReq': v['carev']}}}
    if v['tstrust'] == 'yes':
        condition = {}
        if v['caution'] != 'none':
            condition['cautionPeriod'] = {'deltaSeconds': 0, 'deltaMinutes': 0, 'deltaHours': 0,
                                          'deltaDays': int(v['caution'])}
        common['timeStampTrustCondition'] = condition
    if v['algs'] == 'yes':
        common['algorithmConstraintSet'] = {
            name: [{'algID': oid} for oid in _oid_list(v[key])]
            for name, key in (('signer', 'signer'), ('eeCert', 'ee'), ('caCert', 'ca'), ('tsaCert', 'tsa'))}
    commitments = {
        'none': [],
        'empty': [{'selCommitmentTypes': [SelectedCommitmentType('empty', core.Null())]}],
        'noselection': [{'selCommitmentTypes': []}],
        'recognized': [{'selCommitmentTypes': [SelectedCommitmentType(
            'recognizedCommitmentType', {'identifier': '1.2.840.113549.1.9.16.6.1'})]}],
        'two': [{'selCommitmentTypes': []}, {'selCommitmentTypes': []}],
    }[v['commit']]
    period = {'notBefore': _time(v['notbefore'])}
    if v['notafter'] != 'none':
        period['notAfter'] = _time(v['notafter'])
    names = []
    if v['issuer'] in ('dn', 'o'):
        attrs = {'common_name': 'Verify Policy Issuer'} if v['issuer'] == 'dn' else {
            'organization_name': 'Verify Policy Authority'}
        names.append(x509.GeneralName('directory_name', x509.Name.build(attrs)))
    elif v['issuer'] == 'country':
        names.append(x509.GeneralName('directory_name', x509.Name.build({'country_name': 'CZ'})))
    if v['uri'] != 'none':
        names.append(x509.GeneralName('uniform_resource_identifier', v['uri']))
    info = SignPolicyInfo({
        'signPolicyIdentifier': v['id'],
        'dateOfIssue': core.GeneralizedTime(value=_time('20200101000000Z')),
        'policyIssuerName': names,
        'fieldOfApplication': x509.DirectoryString('utf8_string', v['foa']),
        'signatureValidationPolicy': {'signingPeriod': period, 'commonRules': common,
                                      'commitmentRules': commitments},
    })
    alg = algos.DigestAlgorithm({'algorithm': v['hashalg']})
    policy = {'signPolicyHashAlg': alg, 'signPolicyInfo': info}
    if v['hash'] == 'computed':
        policy['signPolicyHash'] = hashlib.new(alg['algorithm'].native, alg.dump() + info.dump()).digest()
    elif v['hash'] != 'none':
        policy['signPolicyHash'] = bytes.fromhex(v['hash'])
    return SignaturePolicy(policy)


def main():
    if sys.argv[1] == '--implicit':
        use_implicit_integer_tags()
        del sys.argv[1]
    command = sys.argv[1]
    if command == 'make-full':
        with open(sys.argv[2], 'rb') as f:
            cert = f.read()
        with open(sys.argv[3], 'wb') as f:
            f.write(full_policy(cert).dump())
    elif command == 'make-verify':
        root = b''
        if sys.argv[3] != '-':
            with open(sys.argv[3], 'rb') as f:
                root = f.read()
        settings = dict(arg.split('=', 1) for arg in sys.argv[4:])
        with open(sys.argv[2], 'wb') as f:
            f.write(verify_policy(root, settings).dump())
    elif command == 'summary':
        summary(sys.argv[2])
    elif command == 'subtrees':
        subtrees(sys.argv[2])
    elif command == 'hash':
        digest(sys.argv[2], sys.argv[3])
    elif command == 'make-attr':
        make_attr(sys.argv[2])
    elif command == 'make-attr-bmp':
        make_attr_bmp(sys.argv[2])
    elif command == 'read-attr':
        read_attr(sys.argv[2])
    elif command == 'make-implied':
        make_implied(sys.argv[2])
    else:
        sys.exit('unknown command ' + command)


if __name__ == '__main__':
    main()
