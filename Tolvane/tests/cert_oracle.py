# The fields of the certificate summary as asn1crypto reads them, as JSON:
# the oracle of the summary XML tests. Argument: a DER certificate file.
import ipaddress
import json
import sys
import time

from asn1crypto import core, x509

KNOWN_OTHER_NAMES = {"1.3.6.1.4.1.97531.4.6", "1.3.6.1.4.1.311.20.2.3", "1.3.6.1.4.1.11801.2.1"}
UPN = "1.3.6.1.4.1.311.20.2.3"
KEY_USAGE = {"digital_signature": 0x80, "non_repudiation": 0x40, "key_encipherment": 0x20,
             "data_encipherment": 0x10, "key_agreement": 0x08, "key_cert_sign": 0x04, "crl_sign": 0x02,
             "encipher_only": 0x01, "decipher_only": 0x8000}


def name_entries(name):
    entries = []
    for rdn in name.chosen:
        for atv in rdn:
            value = atv["value"]
            if isinstance(value, core.Choice):
                value = value.chosen
            entries.append({"oid": atv["type"].dotted, "type": value.tag, "text": value.native})
    return entries


def general_names(names):
    out = []
    for general in names:
        choice = {"other_name": 0, "rfc822_name": 1, "dns_name": 2, "x400_address": 3, "directory_name": 4,
                  "edi_party_name": 5, "uniform_resource_identifier": 6, "ip_address": 7, "registered_id": 8}[general.name]
        entry = {"choice": choice}
        if choice == 0:
            oid = general.chosen["type_id"].dotted
            entry["oid"] = oid
            if oid in KNOWN_OTHER_NAMES:
                value = general.chosen["value"].parsed
                entry["type"] = 12 if oid == UPN else value.tag
                entry["text"] = value.contents.decode("utf-8") if oid == UPN else value.native
            else:
                entry["text"] = ""
        elif choice in (1, 2, 6):
            entry["text"] = general.chosen.native
        elif choice == 4:
            entry["names"] = name_entries(general.chosen)
        elif choice == 7:
            raw = general.chosen.contents
            if len(raw) not in (4, 16):
                continue
            entry["text"] = str(ipaddress.ip_address(raw))
        out.append(entry)
    return out


def main():
    certificate = x509.Certificate.load(open(sys.argv[1], "rb").read())
    tbs = certificate["tbs_certificate"]
    serial = certificate.serial_number
    serial_hex = serial.to_bytes((serial.bit_length() + 7) // 8 or 1, "big").hex().upper()
    not_before = int(certificate.not_valid_before.timestamp())
    not_after = int(certificate.not_valid_after.timestamp())
    now = int(time.time())
    card_number = None
    for extension in tbs["extensions"]:
        if extension["extn_id"].dotted == "2.16.840.1.113730.1.13":
            card_number = core.IA5String.load(extension["extn_value"].contents).native
    key_usage = 0
    if certificate.key_usage_value is not None:
        for bit in certificate.key_usage_value.native:
            key_usage |= KEY_USAGE[bit]
    result = {
        "subject": name_entries(tbs["subject"]),
        "issuer": name_entries(tbs["issuer"]),
        "eku": [purpose.dotted for purpose in (certificate.extended_key_usage_value or [])],
        "san": general_names(certificate.subject_alt_name_value) if certificate.subject_alt_name_value else [],
        "sn_dec": str(serial),
        "sn_hex": serial_hex,
        "time_valid": "true" if not_before <= now < not_after else "false",
        "not_before": str(not_before),
        "not_after": str(not_after),
        "key_length": str(certificate.public_key.bit_size),
        "card_number": card_number,
        "ski": certificate.key_identifier.hex() if certificate.key_identifier else "",
        "aki": certificate.authority_key_identifier.hex() if certificate.authority_key_identifier else "",
        "sig_oid": certificate["signature_algorithm"]["algorithm"].dotted,
        "policies": [p["policy_identifier"].dotted for p in (certificate.certificate_policies_value or [])],
        "key_usage": str(key_usage),
    }
    print(json.dumps(result))


main()
