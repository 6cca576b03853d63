/*
 * Builds OpenSSL configuration text for a qualified-certificate statements extension. A fixed
 * block of sections describes single statements as an id with an optional info value, including
 * variants that lack a field or use another string type. QcStatementsSection puts a [qcs] section
 * in front that names the wanted ones in order; an extension value of ASN1:SEQUENCE:qcs takes that
 * section in.
 */
#include "tolvane_testing/pki/QcStatementConfig.h"

namespace tolvane_testing {

// Section names must stay unique, since OpenSSL merges sections of the same name. A helper that a
// statement refers to, such as pds_locations, has to be in the same text.
const std::string& QcStatementSections() {
    static const std::string sections = R"(
[compliance]
id = OID:0.4.0.1862.1.1
[sscd]
id = OID:0.4.0.1862.1.4
[qctype]
id = OID:0.4.0.1862.1.6
info = SEQUENCE:qctype_esign
[qctype_esign]
t1 = OID:0.4.0.1862.1.6.1
[qctype2]
id = OID:0.4.0.1862.1.6
info = SEQUENCE:qctype_two
[qctype_two]
t1 = OID:0.4.0.1862.1.6.1
t2 = OID:0.4.0.1862.1.6.2
[qctype_oid]
id = OID:0.4.0.1862.1.6
info = OID:0.4.0.1862.1.6.1
[pds]
id = OID:0.4.0.1862.1.5
info = SEQUENCE:pds_locations
[pds_locations]
l1 = SEQUENCE:pds_en
l2 = SEQUENCE:pds_cs
[pds_en]
url = IA5STRING:https://pki.example.test/pds_en.pdf
lang = PRINTABLESTRING:EN
[pds_cs]
url = IA5STRING:https://pki.example.test/pds_cs.pdf
lang = PRINTABLESTRING:CS
[pds_utf8]
id = OID:0.4.0.1862.1.5
info = SEQUENCE:pds_utf8_locations
[pds_utf8_locations]
l1 = SEQUENCE:pds_utf8_en
[pds_utf8_en]
url = IA5STRING:https://pki.example.test/pds_en.pdf
lang = UTF8String:EN
[psd2]
id = OID:0.4.0.19495.2
info = SEQUENCE:psd2_info
[psd2_info]
roles = SEQUENCE:psd2_roles
name = UTF8String:Czech National Bank
ncaid = UTF8String:CZ-CNB
[psd2_roles]
r1 = SEQUENCE:role_as
r2 = SEQUENCE:role_ai
[role_as]
oid = OID:0.4.0.19495.1.1
name = UTF8String:PSP_AS
[role_ai]
oid = OID:0.4.0.19495.1.3
name = UTF8String:PSP_AI
[psd2_bad]
id = OID:0.4.0.19495.2
info = SEQUENCE:psd2_bad_info
[psd2_bad_info]
roles = SEQUENCE:psd2_roles
name = UTF8String:Czech National Bank
[limit]
id = OID:0.4.0.1862.1.2
info = SEQUENCE:limit_value
[limit_value]
currency = PRINTABLESTRING:EUR
amount = INTEGER:1000
exponent = INTEGER:0
[semantics]
id = OID:1.3.6.1.5.5.7.11.2
info = SEQUENCE:semantics_info
[semantics_info]
sid = OID:0.4.0.194121.1.1
ras = SEQUENCE:semantics_ras
[semantics_ras]
uri = IMPLICIT:6,IA5STRING:http://ra.example.test
[unknown]
id = OID:1.2.3.4.5
info = INTEGER:7
[retention]
id = OID:0.4.0.1862.1.3
info = INTEGER:15
[qctype_seal]
id = OID:0.4.0.1862.1.6
info = SEQUENCE:qctype_seal_web
[qctype_seal_web]
t1 = OID:0.4.0.1862.1.6.2
t2 = OID:0.4.0.1862.1.6.3
[qctype_web]
id = OID:0.4.0.1862.1.6
info = SEQUENCE:qctype_web_only
[qctype_web_only]
t1 = OID:0.4.0.1862.1.6.3
[qctype_other]
id = OID:0.4.0.1862.1.6
info = SEQUENCE:qctype_64
[qctype_64]
t1 = OID:0.4.0.1862.1.6.4
[qctype_noinfo]
id = OID:0.4.0.1862.1.6
)";
    return sections;
}

// {"compliance", "sscd"} gives s0 = SEQUENCE:compliance and s1 = SEQUENCE:sscd; the running number
// keeps the keys distinct when a name is listed twice. The result opens sections of its own, so it
// has to follow the plain extension lines.
std::string QcStatementsSection(const std::vector<std::string>& statements) {
    std::string conf = "[qcs]\n";
    for (size_t i = 0; i < statements.size(); ++i)
        conf += "s" + std::to_string(i) + " = SEQUENCE:" + statements[i] + "\n";
    return conf + QcStatementSections();
}

}  // namespace tolvane_testing
