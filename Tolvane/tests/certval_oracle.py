# The certificate values that the openssl command does not print by OID, as
# asn1crypto reads them, as JSON: the serial number in decimal, the signature
# algorithm (and the RSASSA-PSS hash), the QC statements, the policies and
# the authority's certificates-interconnection extension. Argument: a DER
# certificate file.
import json
import sys

from asn1crypto import core, x509

QC_STATEMENTS = "1.3.6.1.5.5.7.1.3"
INTERCONNECTION = "1.3.6.1.4.1.97531.4.7"


class QcStatement(core.Sequence):
    _fields = [("id", core.ObjectIdentifier), ("info", core.Any, {"optional": True})]


class QcStatements(core.SequenceOf):
    _child_spec = QcStatement


class Interconnection(core.Sequence):
    _fields = [("id", core.UTF8String), ("count", core.Integer), ("master", core.Boolean),
               ("product", core.UTF8String, {"optional": True})]


def main(path):
    with open(path, "rb") as f:
        cert = x509.Certificate.load(f.read())
    algorithm = cert["signature_algorithm"]
    out = {"serial": str(cert.serial_number), "sig_oid": algorithm["algorithm"].dotted, "qc": [], "policies": []}
    if algorithm["algorithm"].native == "rsassa_pss":
        out["pss_hash"] = algorithm["parameters"]["hash_algorithm"]["algorithm"].dotted
    if cert.certificate_policies_value is not None:
        out["policies"] = [p["policy_identifier"].dotted for p in cert.certificate_policies_value]
    for ext in cert["tbs_certificate"]["extensions"]:
        oid = ext["extn_id"].dotted
        if oid == QC_STATEMENTS:
            out["qc"] = [s["id"].dotted for s in QcStatements.load(ext["extn_value"].contents)]
        elif oid == INTERCONNECTION:
            ic = Interconnection.load(ext["extn_value"].contents)
            out["interconnection"] = {"ID": ic["id"].native, "CertCount": ic["count"].native,
                                      "MasterCert": 1 if ic["master"].native else 0}
            if ic["product"].native is not None:
                out["interconnection"]["ProductName"] = ic["product"].native
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1])
