#pragma once
// QC statements (RFC 3739, ETSI EN 319 412-5, PSD2 of ETSI TS 119 495) as
// sections of an openssl configuration, for `openssl asn1parse -genconf`
// and for extensions written by `openssl req` / `openssl ca`
// ("1.3.6.1.5.5.7.1.3 = ASN1:SEQUENCE:qcs").
//
// Statements by section name: compliance, limit (EUR 1000), retention (15
// years), sscd, pds (EN and CS locations), pds_utf8 (a language written as
// UTF8String, which the strict form refuses), qctype (esign), qctype2 (esign,
// eseal), qctype_oid (a bare OID instead of the list), qctype_seal (eseal,
// web), qctype_web, qctype_other (0.4.0.1862.1.6.4), qctype_noinfo, psd2
// (roles PSP_AS and PSP_AI, the Czech National Bank), psd2_bad (the NCA id
// missing), semantics (pkixQCSyntax-v2 with a registration authority),
// unknown (1.2.3.4.5 with an INTEGER).
#include <string>
#include <vector>

namespace tolvane_testing {

// The sections of every statement above.
const std::string& QcStatementSections();

// "[qcs]" with the named statements in order, followed by the sections.
std::string QcStatementsSection(const std::vector<std::string>& statements);

}  // namespace tolvane_testing
