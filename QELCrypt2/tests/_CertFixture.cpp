/*
 * Builds a directory of test keys, certificates and PKCS#12 files with openssl, and gives tests
 * the paths and bytes of the files in it. Make fills the directory in a fixed order: keys first,
 * then the certificates that use them, then the PKCS#12 files that pack both. CertDir hands Make
 * to SharedFixtureDir and keeps the resulting path for the life of the process; FixturePath and
 * FixtureBytes go through CertDir, so tests need no setup call. Files refer to each other by stem,
 * so renaming one means changing its later uses too.
 */
#include <string>
#include <vector>

#include "CertFixture.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/pki/OpensslPki.h"
#include "tolvane_testing/pki/QcStatementConfig.h"
#include "tolvane_testing/common/TempDir.h"

namespace crypttest {

const char kPassword[] = "secret";
// A hex escape swallows every hex digit after it, so each one here is followed by a backslash or a
// letter beyond f.
const char kUtf8Password[] = "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD";  // žluťoučký

namespace {

using tolvane_testing::CertSpec;
using tolvane_testing::IssueCert;
using tolvane_testing::OpensslOutput;
using Lines = std::vector<std::string>;

// Extension lines of openssl's configuration language; a "[name]" line
// starts a section that the lines before it refer to.
Lines SplitLines(const std::string& text) {
    Lines lines;
    size_t start = 0;
    // Empty lines are dropped and a last line without a newline is kept: "a\n\nb" gives "a" and
    // "b". After a trailing newline start equals the size, which ends the loop without an extra
    // entry.
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty())
            lines.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// Takes the first list by value, so appending leaves the caller's list alone. The order matters
// when b holds sections: they have to end up behind the extension lines of a.
Lines Join(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// openssl encodes the value of this extension from the section qcs, so a list with this line also
// needs the lines of QcSections.
const char kQcExtension[] = "1.3.6.1.5.5.7.1.3 = ASN1:SEQUENCE:qcs";

// The sections of the QC statements (shared fixture) that kQcExtension
// refers to; they go after every extension line.
Lines QcSections(const std::vector<std::string>& statements) {
    return SplitLines(tolvane_testing::QcStatementsSection(statements));
}

const Lines kCaExtensions{"basicConstraints = critical,CA:TRUE", "keyUsage = critical,keyCertSign,cRLSign",
                          "subjectKeyIdentifier = hash"};

// Every extension the certificate class reads. Extended key usages and OCSP
// URIs in a deliberate order; all nine key usage bits.
Lines FullExtensions() {
    // Extension lines come first, because everything after a "[name]" line belongs to that
    // section; a new extension must go above "[policy2]". The caIssuers entry stands between the
    // two OCSP entries, so a reader of OCSP URIs has to step over it. The fields of the
    // interconnection sequence are encoded in the order listed.
    const Lines own{
        "basicConstraints = critical,CA:FALSE",
        "keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement,"
        "keyCertSign,cRLSign,encipherOnly,decipherOnly",
        "extendedKeyUsage = serverAuth,clientAuth,codeSigning,emailProtection,1.2.3.4.5",
        "subjectKeyIdentifier = hash",
        "authorityKeyIdentifier = keyid:always",
        "certificatePolicies = 1.2.203.7064.1.1.369,@policy2,1.3.6.1.4.1.97531.1.1",
        "authorityInfoAccess = OCSP;URI:http://ocsp1.example.test/a,caIssuers;URI:http://ca.example.test/ca.crt,"
        "OCSP;URI:http://ocsp2.example.test/b",
        "subjectAltName = email:jan@example.test,DNS:www.example.test",
        "nsComment = Tolvane test certificate",
        "1.3.6.1.4.1.97531.4.3 = ASN1:VISIBLESTRING:ABC",
        "1.3.6.1.4.1.97531.4.7 = ASN1:SEQUENCE:interconnection",
        kQcExtension,
        "[policy2]",
        "policyIdentifier = 1.2.203.7064.1.1.369.2",
        "CPS.1 = \"http://example.test/cps\"",
        "[interconnection]",
        "id = UTF8String:IC-42",
        "count = INTEGER:2",
        "master = BOOLEAN:TRUE",
        "product = UTF8String:Tolvane Card",
    };
    return Join(own, QcSections({"compliance", "sscd", "qctype", "pds", "psd2"}));
}

// The fixed validity of twenty years from 2024 keeps the certificates independent of the day they
// are made. Callers change the returned spec for anything else, such as the serial number or
// signature options.
CertSpec Spec(const std::string& subject, const Lines& extensions, const std::string& digest = "sha256") {
    CertSpec spec;
    spec.subject = subject;
    spec.extensions = extensions;
    spec.digest = digest;
    spec.startDate = "20240101000000Z";
    spec.endDate = "20440101000000Z";
    return spec;
}

void MakeKeys(const std::string& dir) {
    using tolvane_testing::MakeKey;
    MakeKey(dir, "ca", "rsa");
    MakeKey(dir, "rsa", "rsa");
    MakeKey(dir, "rsa2", "rsa");
    MakeKey(dir, "ec256", "ec");
    MakeKey(dir, "ec384", "ec-p384");
    MakeKey(dir, "pss", "rsa-pss");
    // Writes password-protected copies, rsa_enc.key and ec256_enc.key, of the same keys, so a test
    // can compare both forms.
    for (const char* k : {"rsa", "ec256"})
        OpensslOutput({"pkey", "-in", dir + "/" + k + ".key", "-aes256", "-passout", std::string("pass:") + kPassword,
                       "-out", dir + "/" + k + "_enc.key"});
    OpensslOutput({"pkey", "-in", dir + "/rsa.key", "-pubout", "-out", dir + "/rsa_pub.pem"});
}

// The certificates of the property table.
void MakePropertyCerts(const std::string& dir) {
    const std::string key = dir + "/";
    // Has to come first: with no issuer given it signs itself, and the certificates below that
    // name ca.pem and ca.key are issued by it.
    IssueCert(dir, "ca", key + "ca.key", Spec("/C=CZ/O=QEL/CN=QEL Standard CA", kCaExtensions));
    CertSpec full = Spec("/C=CZ/O=Tolvane/CN=Jan Novak/emailAddress=jan@example.test", FullExtensions());
    // The value is 0xFF0A, or 65290. Its top bit is set, so DER puts a zero byte in front to keep
    // the integer positive.
    full.serialHex = "00FF0A";
    IssueCert(dir, "full", key + "rsa.key", full, key + "ca.pem", key + "ca.key");
    // Only the signature is PSS here, made with the CA key; the certified key rsa2 is a plain RSA
    // key.
    CertSpec pss = Spec("/CN=PSS SHA-256", {"subjectKeyIdentifier = hash"});
    pss.sigopts = {"rsa_padding_mode:pss", "rsa_pss_saltlen:32"};
    IssueCert(dir, "pss", key + "rsa2.key", pss, key + "ca.pem", key + "ca.key");
    // SHA-1 with its default parameters: the PSS parameters name no hash.
    CertSpec pssDefault = Spec("/CN=PSS defaults", {}, "sha1");
    // Twenty is also the default salt length, so DER omits this field as well; another length
    // would make it appear in the parameters.
    pssDefault.sigopts = {"rsa_padding_mode:pss", "rsa_pss_saltlen:20"};
    IssueCert(dir, "pss_default", key + "rsa2.key", pssDefault, key + "ca.pem", key + "ca.key");
    // The reverse of the certificates above: the certified key itself is of the RSA-PSS type.
    IssueCert(dir, "pss_key", key + "pss.key", Spec("/CN=RSA-PSS key", {"keyUsage = digitalSignature"}));
    IssueCert(dir, "p256", key + "ec256.key",
              Spec("/CN=P-256", {"keyUsage = digitalSignature,nonRepudiation", "extendedKeyUsage = clientAuth"}));
    // keyAgreement is bit 4 and decipherOnly bit 8, so the key usage needs two bytes, 08 80, and a
    // reader of the first byte alone misses decipherOnly.
    IssueCert(dir, "p384", key + "ec384.key",
              Spec("/CN=P-384", {"keyUsage = decipherOnly,keyAgreement", "subjectKeyIdentifier = hash"}, "sha384"));
    IssueCert(dir, "sha512", key + "rsa2.key", Spec("/CN=SHA-512", {"basicConstraints = CA:TRUE"}, "sha512"));
    IssueCert(dir, "bare", key + "rsa2.key", Spec("/CN=No extensions", {}));
}

// Certificate classes and private extensions (self-signed: the issuer text
// is the subject).
void MakeClassCerts(const std::string& dir) {
    const std::string key = dir + "/ec256.key";
    const Lines qualified = QcSections({"compliance"});
    auto tandor = [](const std::string& id) { return "1.3.6.1.4.1.97531.4.3 = ASN1:VISIBLESTRING:" + id; };
    // The first five certificates combine the private extension and the QC statement: both (twice,
    // with the same identifier under different subjects), only QC, only the private one, and
    // neither.
    IssueCert(dir, "class_tq", key, Spec("/CN=QEL Qualified CA TQ", Join({tandor("T-1"), kQcExtension}, qualified)));
    IssueCert(dir, "class_tq2", key, Spec("/CN=QEL Qualified CA TQ2", Join({tandor("T-1"), kQcExtension}, qualified)));
    IssueCert(dir, "class_q", key, Spec("/CN=QEL Qualified CA Q", Join({kQcExtension}, qualified)));
    IssueCert(dir, "class_t", key, Spec("/CN=QEL Standard CA T", {tandor("T-2")}));
    IssueCert(dir, "class_s", key, Spec("/CN=QEL Standard CA S", {}));
    // The next three vary only the subject: no QEL at all, QEL in the organisation instead of the
    // common name, and lower case.
    IssueCert(dir, "class_plain", key, Spec("/CN=Other CA", {}));
    IssueCert(dir, "class_public", key, Spec("/O=QEL/CN=Public Root", {}));
    IssueCert(dir, "class_lower", key, Spec("/CN=qel lower case", {}));
    // Has the QC extension but no compliance statement, so the presence of the extension alone
    // must not be taken for compliance.
    IssueCert(dir, "qc_type_only", key, Spec("/CN=QcType only", Join({kQcExtension}, QcSections({"qctype"}))));
    // Unlike the sequence in FullExtensions, this one ends after master and has no product.
    IssueCert(dir, "ic_plain", key,
              Spec("/CN=Interconnection", {"1.3.6.1.4.1.97531.4.7 = ASN1:SEQUENCE:ic", "[ic]", "id = UTF8String:IC-7",
                                           "count = INTEGER:1", "master = BOOLEAN:FALSE"}));
    // Here the word is part of the common name; the next certificate has a separate pseudonym
    // attribute instead.
    IssueCert(dir, "pseudonym_cn", key, Spec("/CN=Jan PSEUDONYM", {}));
    tolvane_testing::MakeSelfSignedCert(dir, "pseudonym_attr", "/CN=Jan/pseudonym=Any");
}

// Validity exactly at chosen seconds; GeneralizedTime from 2050 on.
void MakeTimeCerts(const std::string& dir) {
    const std::string key = dir + "/ec256.key";
    CertSpec edge = Spec("/CN=Edge", {});
    edge.startDate = "20240101000000Z";
    edge.endDate = "20240201000000Z";
    IssueCert(dir, "time_edge", key, edge);
    CertSpec late = Spec("/CN=Late", {});
    // The validity spans one second across the encoding change: the start is still a UTCTime, the
    // end already a GeneralizedTime.
    late.startDate = "20491231235959Z";
    late.endDate = "20500101000000Z";
    IssueCert(dir, "time_2050", key, late);
}

void MakePkcs12(const std::string& dir) {
    using tolvane_testing::ExportPkcs12;
    const std::string d = dir + "/";
    ExportPkcs12(dir, "full", d + "full.pem", d + "rsa.key", kPassword, false);
    ExportPkcs12(dir, "full_legacy", d + "full.pem", d + "rsa.key", kPassword, true);
    ExportPkcs12(dir, "p256", d + "p256.pem", d + "ec256.key", kPassword, false);
    // An empty path leaves that part out: here the certificate, in the next call the key.
    ExportPkcs12(dir, "key_only", "", d + "rsa.key", kPassword, false);
    ExportPkcs12(dir, "cert_only", d + "full.pem", "", kPassword, false);
    ExportPkcs12(dir, "utf8", d + "full.pem", d + "rsa.key", kUtf8Password, false);
    ExportPkcs12(dir, "empty_password", d + "full.pem", d + "rsa.key", "", false);
    // Two certificates: without a key, and with the key of the second one.
    tolvane_testing::WriteFile(d + "two.pem",
                               tolvane_testing::ReadFile(d + "ca.pem") + tolvane_testing::ReadFile(d + "full.pem"));
    ExportPkcs12(dir, "two_no_key", d + "two.pem", "", kPassword, false);
    // The key belongs to full.pem, which stands second in the file, so the right certificate has
    // to be found by its key and not by position.
    ExportPkcs12(dir, "two_with_key", d + "two.pem", d + "rsa.key", kPassword, false);
}

void Make(const std::string& dir) {
    MakeKeys(dir);
    MakePropertyCerts(dir);
    MakeClassCerts(dir);
    MakeTimeCerts(dir);
    MakePkcs12(dir);
}

}  // namespace

const std::string& CertDir() {
    // Initialised on the first call only, even with several threads; if that throws, the next call
    // tries again.
    static const std::string dir = tolvane_testing::SharedFixtureDir("qelcrypt2-certs", Make);
    return dir;
}

std::string FixturePath(const std::string& name) {
    return CertDir() + "/" + name;
}

std::string FixtureBytes(const std::string& name) {
    return tolvane_testing::ReadFile(FixturePath(name));
}

// Stems without an extension. They must match the names issued in MakePropertyCerts, so a
// certificate added there needs an entry here.
const std::vector<std::string>& PropertyCertificates() {
    static const std::vector<std::string> names{"ca",   "full", "pss",    "pss_default", "pss_key",
                                                "p256", "p384", "sha512", "bare"};
    return names;
}

}  // namespace crypttest
