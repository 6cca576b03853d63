// Names, subject alternative names and QC statements of certificates made
// with the openssl command, compared with what `openssl x509 -text -nameopt
// RFC2253,utf8` shows (names, alternative names) and with the configuration
// the certificates were made from (QC statements).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <iconv.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CryptTestSupport.h"
#include "QELCrypt2/QELCrypt2.h"
#include "QELCrypt2/QcStatement.h"
#include "QELCrypt2/X509Name.h"
#include "QELCrypt2/X509SubjectAlternativeName.h"
#include "qel_openssl/qel_owners.hpp"
#include "qel_openssl/qel_qcstat.h"
#include "qel_openssl/qel_x509ext_methods.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/pki/QcStatementConfig.h"
#include "tolvane_testing/common/TempDir.h"

using crypttest::FailureOf;
using QELCrypt2Lib::QcStatement;
using QELCrypt2Lib::QcType;
using QELCrypt2Lib::X509Name;
using QELCrypt2Lib::X509SubjectAlternativeName;
using tolvane_testing::OpensslOutput;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

// ---- the certificates ------------------------------------------------------------

const std::string kOid79 = "1.2" + [] {
    std::string s;
    // "1.2" has 3 characters and each ".1" adds 2, so 38 rounds give 3 + 76 = 79 characters.
    for (int i = 0; i < 38; ++i)
        s += ".1";
    return s;
}();
// Drops the leading "1.2" and puts "1.23" in its place, which gives 4 + 76 = 80 characters. Both
// constants must be defined above kRawSanConfig, because globals of one source file are
// initialised in the order they are written and that text is built from them.
const std::string kOid80 = "1.23" + kOid79.substr(3);

// Subject with repeated OU, a UTF-8 common name in a multi-valued RDN, a
// quoted organisation, two serial numbers, and alternative names of every
// kind the configuration language writes.
const char* const kFullSubject =
    "/C=CZ/ST=Hlavn\xC3\xAD m\xC4\x9Bsto Praha/L=Praha 1/O=Test \"q\" a,b/OU=X/OU=Y/CN=Jan Nov\xC3\xA1k+UID=jn"
    "/GN=Jan/SN=Nov\xC3\xA1k/serialNumber=PNOCZ-1234567/serialNumber=QEL - 123"
    "/emailAddress=jan@example.cz/pseudonym=Honza/title=Dr.";

// The utf8only mask is why the directory names made from this text hold UTF8String values, which a
// later test checks by type. "Firma, a.s." contains a comma and a space on purpose: the same two
// characters separate the entries in the printed extension, so ParseSanText has to tell them
// apart.
const std::string kFullConfig =
    "[req]\ndistinguished_name = dn\nstring_mask = utf8only\n[dn]\n"
    "[v3]\nsubjectAltName = @san\n"
    "[san]\n"
    "email.1 = a@example.cz\nemail.2 = b@example.cz\n"
    "DNS.1 = www.example.cz\nDNS.2 = *.example.cz\n"
    "IP.1 = 192.168.0.1\nIP.2 = 2001:db8::1\nIP.3 = ::ffff:10.0.0.1\n"
    "URI.1 = http://example.cz/x\n"
    "otherName.1 = 1.3.6.1.4.1.311.20.2.3;UTF8:jan@example.cz\n"
    "otherName.2 = 1.3.6.1.4.1.97531.4.6;UTF8:UID-1\n"
    "dirName.1 = dir1\ndirName.2 = dir2\n"
    "RID.1 = 1.2.3.4\n"
    "[dir1]\nC = CZ\nO = Firma, a.s.\nCN = Jan Novak\n"
    "[dir2]\nOU = Dept\n";

// The same name with the BMPString that the pkix mask chooses for text
// outside ASCII.
const char* const kBmpSubject = "/C=CZ/CN=\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88";
const std::string kBmpConfig = "[req]\ndistinguished_name = dn\nstring_mask = pkix\n[dn]\n";

// Alternative names that the configuration language cannot write: an
// address with a mask, an empty and a BMPString directory name, other names
// with 79- and 80-character type ids and a non-string value; critical.
const std::string kRawSanConfig =
    "[req]\ndistinguished_name = dn\n[dn]\n"
    "[v3]\n2.5.29.17 = critical,ASN1:SEQUENCE:san_raw\n"
    "[san_raw]\n"
    "email = IMPLICIT:1,IA5STRING:raw@example.cz\n"
    "ip8 = IMPLICIT:7,FORMAT:HEX,OCTETSTRING:C0A80000FFFFFF00\n"
    "ip4 = IMPLICIT:7,FORMAT:HEX,OCTETSTRING:C0A80001\n"
    "dirEmpty = EXPLICIT:4,SEQUENCE:empty_name\n"
    "dirBmp = EXPLICIT:4,SEQUENCE:bmp_name\n"
    "on79 = IMPLICIT:0,SEQUENCE:on79\n"
    "on80 = IMPLICIT:0,SEQUENCE:on80\n"
    "onInt = IMPLICIT:0,SEQUENCE:onint\n"
    "rid = IMPLICIT:8,OID:1.2.3.4.5\n"
    "uri = IMPLICIT:6,IA5STRING:ldap://example.cz/cn=x\n"
    "dns = IMPLICIT:2,IA5STRING:raw.example.cz\n"
    "[empty_name]\n"
    "[bmp_name]\nrdn1 = SET:rdn_c\nrdn2 = SET:rdn_cn\n"
    "[rdn_c]\na = SEQUENCE:atv_c\n[atv_c]\nt = OID:countryName\nv = PRINTABLESTRING:CZ\n"
    "[rdn_cn]\na = SEQUENCE:atv_cn\n[atv_cn]\nt = OID:commonName\n"
    "v = FORMAT:UTF8,BMPSTRING:\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD\n"
    "[on79]\ntype = OID:" +
    kOid79 +
    "\nvalue = EXPLICIT:0,UTF8String:seventy-nine\n"
    "[on80]\ntype = OID:" +
    kOid80 +
    "\nvalue = EXPLICIT:0,UTF8String:eighty\n"
    "[onint]\ntype = OID:1.3.6.1.4.1.97531.4.99\nvalue = EXPLICIT:0,INTEGER:7\n";

// A certificate configuration whose qcStatements value holds the named
// statements of the shared fixture, in order.
std::string QcConfig(const std::vector<std::string>& statements) {
    // The extension value points to a section called qcs, so the text appended here has to define
    // a section of that name.
    return "[req]\ndistinguished_name = dn\n[dn]\n[v3]\n1.3.6.1.5.5.7.1.3 = ASN1:SEQUENCE:qcs\n" +
           tolvane_testing::QcStatementsSection(statements);
}

// A certificate made by the openssl command and decoded in-process.
struct Cert {
    // Path of the PEM file, not its contents; it is what the command line gets after -in.
    std::string pem;
    // The DER bytes of the whole certificate. One test searches them for the encoded subject name.
    std::string der;
    // Decoded from der by Make; null if the bytes do not decode.
    qelssl::Owner<X509> x509;
};

// ---- parsing what the openssl command prints ------------------------------------------

// Resolves \XX (hex) and \c of RFC 2253 text.
std::string Unescape2253(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash that is the last character has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
        } else if (i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Each escape gives one byte, not one character: "\C3\A1" becomes the two bytes C3 A1,
            // which together are one UTF-8 letter.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            // Steps over the backslash and keeps the character behind it, so "a\,b" becomes "a,b".
            // A single hex digit also ends up here: "\4G" becomes "4G".
            out += text[++i];
        }
    }
    return out;
}

// The (type, value) pairs of a name printed with -nameopt RFC2253, in the
// name's stored order (RFC2253 prints the entries last to first).
Pairs ParseRfc2253(const std::string& text) {
    Pairs out;
    std::string piece;
    // Cuts the piece at its first '=', so a later '=' stays in the value. Escapes are resolved
    // only now, after the separators have been found; doing it earlier would turn an escaped comma
    // into a separator.
    auto flush = [&] {
        const size_t eq = piece.find('=');
        out.emplace_back(piece.substr(0, eq), Unescape2253(piece.substr(eq + 1)));
        piece.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        // Copies a backslash together with the character after it, so that the comma in "a\,b"
        // does not end the entry. For a hex escape the second digit follows as an ordinary
        // character.
        if (text[i] == '\\' && i + 1 < text.size()) {
            piece += text.substr(i, 2);
            ++i;
        } else if (text[i] == ',' || text[i] == '+') {
            flush();
        } else {
            piece += text[i];
        }
    }
    // The last entry has no separator behind it. Empty text therefore gives one pair of empty
    // strings rather than an empty list, so a subject line that was not found cannot pass as a
    // name without entries.
    flush();
    // Entries joined by '+' are printed backwards as well, so reversing the flat list restores the
    // order inside a multi-valued RDN too.
    std::reverse(out.begin(), out.end());
    return out;
}

// The value after "<label>" on the line that starts with it.
std::string LineValue(const std::string& text, const std::string& label) {
    // Takes the first occurrence of the label anywhere in the text. The label "Subject: " with its
    // colon and space does not match the heading of the public key section.
    const size_t at = text.find(label);
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + label.size();
    // Without a further newline the count is larger than what is left, and substr then returns
    // everything to the end of the text.
    return text.substr(start, text.find('\n', start) - start);
}

// The entries of the subjectAltName of `openssl x509 -text` as (label, value).
Pairs ParseSanText(const std::string& text) {
    static const char* const labels[] = {
        "email:", "DNS:", "URI:", "IP Address:", "othername: ", "DirName:", "Registered ID:"};
    const size_t header = text.find("X509v3 Subject Alternative Name:");
    // The names stand on the line below the header. Searching for the newline, instead of adding
    // the header's length, also skips the word "critical" that may follow the header.
    const size_t start = text.find('\n', header) + 1;
    std::string line = text.substr(start, text.find('\n', start) - start);
    line.erase(0, line.find_first_not_of(' '));
    Pairs out;
    size_t pos = 0;
    while (pos < line.size()) {
        // The entry ends at the next ", " that a label follows.
        size_t end = pos;
        for (;;) {
            // Continues one character past the last rejected separator. In "DirName:/C=CZ/O=Firma,
            // a.s./CN=Jan Novak, DirName:/OU=Dept" the first ", " is followed by "a.s.", which is
            // no label, so the search goes on and the entry ends at the second one.
            end = line.find(", ", end + 1);
            if (end == std::string::npos)
                break;
            bool labelled = false;
            // A found separator is two characters long, so end + 2 is at most the length of the
            // line and compare cannot throw.
            for (const char* l : labels)
                labelled = labelled || line.compare(end + 2, std::strlen(l), l) == 0;
            if (labelled)
                break;
        }
        const std::string entry = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // An entry that starts with none of the labels produces no pair.
        for (const char* l : labels)
            if (entry.compare(0, std::strlen(l), l) == 0)
                out.emplace_back(l, entry.substr(std::strlen(l)));
        pos = end == std::string::npos ? line.size() : end + 2;
    }
    return out;
}

// A directory name as X509_NAME_oneline prints it ("/C=CZ/CN=\x01}"), with
// the \xHH escapes resolved.
Pairs ParseOneline(const std::string& text) {
    Pairs out;
    size_t pos = 0;
    // Text that does not begin with '/' ends the loop at once, so a directory name without entries
    // gives an empty list.
    while (pos < text.size() && text[pos] == '/') {
        const size_t eq = text.find('=', pos);
        // A value ends at the next '/', so directory names in the test configurations must not
        // contain that character in a value.
        size_t next = text.find('/', eq);
        std::string raw = text.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
        std::string value;
        for (size_t i = 0; i < raw.size(); ++i) {
            // Needs two more characters after the "\x". For a BMPString the bytes are shown one by
            // one: "\x01}" becomes 01 7D, the two bytes of U+017D, because 7D is the printable
            // '}'.
            if (raw.compare(i, 2, "\\x") == 0 && i + 3 < raw.size()) {
                value += static_cast<char>(std::stoi(raw.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else {
                value += raw[i];
            }
        }
        out.emplace_back(text.substr(pos + 1, eq - pos - 1), value);
        pos = next == std::string::npos ? text.size() : next;
    }
    return out;
}

std::string ShortName(const std::string& dottedOid) {
    // The 1 makes the function accept only the dotted form, never a name.
    qelssl::Owner<ASN1_OBJECT> obj(OBJ_txt2obj(dottedOid.c_str(), 1));
    const int nid = obj ? OBJ_obj2nid(obj.get()) : NID_undef;
    return nid == NID_undef ? dottedOid : OBJ_nid2sn(nid);
}

// Wide text as UTF-8, for comparison with the output of the openssl command.
std::string Narrow(const std::wstring& wide) {
    std::string out;
    iconv_t cd = iconv_open("UTF-8", "WCHAR_T");
    // A UTF-8 character takes at most 4 bytes, so the result always fits.
    std::vector<char> buffer(wide.size() * 4 + 4);
    char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(wide.data()));
    size_t inLeft = wide.size() * sizeof(wchar_t);
    char* dst = buffer.data();
    size_t outLeft = buffer.size();
    iconv(cd, &in, &inLeft, &dst, &outLeft);
    iconv_close(cd);
    // iconv lowers outLeft by what it writes, so the difference is the length of the result.
    return std::string(buffer.data(), buffer.size() - outLeft);
}

// UTF-8 text as the big-endian UCS-2 bytes of a BMPString.
std::string Ucs2(const std::string& utf8) {
    // Naming the byte order gives big-endian units without a byte order mark in front, which is
    // how a BMPString stores its text.
    iconv_t cd = iconv_open("UCS-2BE", "UTF-8");
    // A character needs at least one byte of UTF-8 and two bytes here, so twice the input length
    // is enough: C5 BD becomes 01 7D.
    std::vector<char> buffer(utf8.size() * 2 + 2);
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* dst = buffer.data();
    size_t outLeft = buffer.size();
    iconv(cd, &in, &inLeft, &dst, &outLeft);
    iconv_close(cd);
    return std::string(buffer.data(), buffer.size() - outLeft);
}

std::string Ip(const std::string& text) {
    unsigned char bytes[16];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<char*>(bytes), 4);
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        return std::string(reinterpret_cast<char*>(bytes), 16);
    return "invalid";
}

// Statements of the certificate's qcStatements extension in the tolerant
// form, as the extension layer's registered method decodes them.
std::vector<QcStatement> QcStatements(X509* cert) {
    // The -1 starts the search at the first extension; a negative result means that the
    // certificate has none of this type.
    const int at = X509_get_ext_by_NID(cert, NID_qcStatements, -1);
    const X509V3_EXT_METHOD* method = nullptr;
    void* value = at < 0 ? nullptr : QEL_X509Ext_D2i(X509_get_ext(cert, at), &method);
    // The item comparison proves which structure the untyped pointer holds before it is cast
    // below. With a null value the first test decides alone, so the null method is not
    // dereferenced.
    if (!value || ASN1_ITEM_ptr(method->it) != ASN1_ITEM_rptr(QC_STATEMENTS_BADPDS)) {
        // The value must be released through the method that decoded it, since no owner holds it
        // yet.
        QEL_X509Ext_FreeValue(method, value);
        throw std::runtime_error("qcStatements do not decode in the tolerant form");
    }
    // From here the owner frees the structure, also when the constructor of a statement throws in
    // the loop. The case with a type statement lacking its info depends on that.
    qelssl::Owner<QC_STATEMENTS_BADPDS> statements(static_cast<QC_STATEMENTS_BADPDS*>(value));
    std::vector<QcStatement> out;
    for (int i = 0; i < sk_QC_STATEMENT_BADPDS_num(statements.get()); ++i)
        out.emplace_back(sk_QC_STATEMENT_BADPDS_value(statements.get(), i));
    return out;
}

// The strict form of the certificate's qcStatements value (null when it
// does not decode).
qelssl::Owner<QC_STATEMENTS> StrictQcStatements(X509* cert) {
    // The certificate must have the extension: the index is used without a test, unlike in
    // QcStatements.
    const int at = X509_get_ext_by_NID(cert, NID_qcStatements, -1);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, at));
    // The decoder moves the pointer it is given, so it gets a local copy.
    const unsigned char* p = ASN1_STRING_get0_data(data);
    return qelssl::Owner<QC_STATEMENTS>(d2i_QC_STATEMENTS(nullptr, &p, ASN1_STRING_length(data)));
}

// The extension stays the property of the certificate and must not be freed by the caller. If
// there is no such extension, the index is -1 and the result is null.
X509_EXTENSION* SanExtension(X509* cert) {
    return X509_get_ext(cert, X509_get_ext_by_NID(cert, NID_subject_alt_name, -1));
}

// Runs the openssl command once for the whole suite and shares the resulting certificates between
// the tests through static pointers. Tests must therefore treat them as read-only; a change made
// in one test would show in the next.
class CryptX509 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(QELCrypt2_Initialize(0));
        // Has to exist before the first call of Make, which writes its files there.
        dir = new tolvane_testing::TempDir();
        full = Make("full", kFullSubject, kFullConfig, true);
        // No extensions here, because kBmpConfig has no v3 section to name.
        bmp = Make("bmp", kBmpSubject, kBmpConfig, false);
        rawSan = Make("rawsan", "/CN=raw", kRawSanConfig, true);
        qc = Make(
            "qc", "/CN=QC",
            QcConfig({"compliance", "limit", "retention", "sscd", "pds", "pds_utf8", "qctype", "psd2", "semantics"}),
            true);
    }
    static void TearDownTestSuite() {
        delete full;
        delete bmp;
        delete rawSan;
        delete qc;
        delete dir;
    }

    // Writes the configuration, lets the openssl command make a self-signed certificate from it
    // and decodes the DER result. The caller owns the returned object. The stem names the files in
    // the shared directory, so each certificate needs its own.
    static Cert* Make(const std::string& stem, const std::string& subject, const std::string& config, bool extensions) {
        const std::string cnf = dir->File(stem + ".cnf");
        tolvane_testing::WriteFile(cnf, config);
        // With -utf8 the command reads the subject as UTF-8; without it the bytes of the accented
        // letters would be taken as single characters.
        std::vector<std::string> args{"-utf8", "-config", cnf};
        if (extensions)
            args.insert(args.end(), {"-extensions", "v3"});
        const tolvane_testing::OpensslCert made = tolvane_testing::MakeSelfSignedCert(dir->Path(), stem, subject, args);
        auto* cert = new Cert{made.pemPath, made.der, nullptr};
        const unsigned char* p = reinterpret_cast<const unsigned char*>(cert->der.data());
        // A failed decode is not reported here; it leaves x509 null.
        cert->x509.reset(d2i_X509(nullptr, &p, static_cast<long>(cert->der.size())));
        return cert;
    }

    // The human-readable dump that both the name test and the alternative name test parse.
    static std::string Text(const Cert& c) {
        return OpensslOutput({"x509", "-in", c.pem, "-noout", "-text", "-nameopt", "RFC2253,utf8"});
    }

    static tolvane_testing::TempDir* dir;
    static Cert* full;
    static Cert* bmp;
    static Cert* rawSan;
    static Cert* qc;
};

// The pointers start as null, so the teardown can delete them even if the setup stopped at its
// first assertion.
tolvane_testing::TempDir* CryptX509::dir = nullptr;
Cert* CryptX509::full = nullptr;
Cert* CryptX509::bmp = nullptr;
Cert* CryptX509::rawSan = nullptr;
Cert* CryptX509::qc = nullptr;

// Our entries as (short name, value) in stored order.
Pairs EntriesOf(const X509Name& name) {
    // Keeps repeated attributes as separate pairs, so the comparison covers number and order of
    // entries as well as their values.
    Pairs out;
    for (const auto& e : name.m_OidValues)
        out.emplace_back(ShortName(e.oid), Narrow(e.value));
    return out;
}

}  // namespace

// ---- names ----------------------------------------------------------------------------

TEST_F(CryptX509, NameEntriesEqualWhatOpensslShows) {
    for (const Cert* c : {full, bmp}) {
        const X509Name name(X509_get_subject_name(c->x509.get()));
        // The command prints "QEL - 123" in full. The loop below cuts its first 6 characters,
        // leaving "123", while "PNOCZ-1234567" does not have the prefix and stays whole.
        Pairs expected = ParseRfc2253(LineValue(Text(*c), "Subject: "));
        // The library drops the authority's serial-number prefix.
        for (auto& e : expected)
            if (e.first == "serialNumber" && e.second.rfind("QEL - ", 0) == 0)
                e.second.erase(0, 6);
        EXPECT_EQ(expected, EntriesOf(name));
    }
}

// Each field holds a single value even where the subject repeats an attribute; the complete list
// is in m_OidValues. Of the two serial numbers only the one with the "QEL - " prefix reaches the
// field, without that prefix.
TEST_F(CryptX509, NameFieldsTakeTheirAttributes) {
    const X509Name name(X509_get_subject_name(full->x509.get()));
    EXPECT_EQ(L"CZ", name.m_Country);
    EXPECT_EQ(L"Hlavn\u00ED m\u011Bsto Praha", name.m_StateOrProvince);
    EXPECT_EQ(L"Praha 1", name.m_Locality);
    EXPECT_EQ(L"Test \"q\" a,b", name.m_Organization);
    EXPECT_EQ(L"Y", name.m_OrganizationalUnit);  // the last of two
    EXPECT_EQ(L"Jan Nov\u00E1k", name.m_CommonName);
    EXPECT_EQ(L"Jan", name.m_GivenName);
    EXPECT_EQ(L"Nov\u00E1k", name.m_Surname);
    EXPECT_EQ(L"123", name.m_SerialNumber);  // only the authority's form
    EXPECT_EQ(L"jan@example.cz", name.m_Email);
    EXPECT_EQ(L"Honza", name.m_Pseudonym);
    // This common name is stored as a BMPString and must give the same wide text as a UTF8String
    // would.
    const X509Name bmpName(X509_get_subject_name(bmp->x509.get()));
    EXPECT_EQ(L"\u017Dlu\u0165ou\u010Dk\u00FD k\u016F\u0148", bmpName.m_CommonName);
    EXPECT_EQ(L"", bmpName.m_SerialNumber);
}

TEST_F(CryptX509, StringX500EqualsOpensslsOneLineForm) {
    // The same flags as the library's one-line form, with UTF-8 left as it is
    // (the library resolves the escapes of characters above 0x7F).
    for (const Cert* c : {full, bmp}) {
        // Nothing is cut from the serial number in this test: the one-line form keeps "QEL - 123",
        // although the entry list holds only "123".
        const X509Name name(X509_get_subject_name(c->x509.get()));
        std::string expected = OpensslOutput({"x509", "-in", c->pem, "-noout", "-subject", "-nameopt",
                                              "esc_2253,esc_ctrl,use_quote,utf8,dump_unknown,dump_der,sep_comma_plus"});
        expected = expected.substr(std::strlen("subject="));
        // Removes the newline that ends the command's output, which the library's string does not
        // have.
        expected.erase(expected.find_last_not_of('\n') + 1);
        EXPECT_EQ(expected, Narrow(name.GetStringX500()));
    }
}

TEST_F(CryptX509, NameDerHashAndEquality) {
    const X509Name subject(X509_get_subject_name(full->x509.get()));
    const qelstd::QELArray<unsigned char> der = subject.Export();
    const std::string derText(der.begin(), der.end());
    EXPECT_NE(std::string::npos, full->der.find(derText));  // the bytes inside the certificate

    const std::string file = dir->File("name.der");
    tolvane_testing::WriteFile(file, derText);
    const std::string dgst = OpensslOutput({"dgst", "-sha1", "-r", file});
    // With -r the line starts with the digest, and 20 bytes of SHA-1 make 40 hex digits. The file
    // name follows and is cut off.
    EXPECT_EQ(dgst.substr(0, 40), subject.GetSHA1HashHex());
    EXPECT_EQ(20u, subject.GetSHA1Hash().GetSize());

    const X509Name copy(subject);
    EXPECT_TRUE(copy.Equals(subject));
    EXPECT_EQ(copy.m_OidValues.GetSize(), subject.m_OidValues.GetSize());
    const X509Name other(X509_get_subject_name(bmp->x509.get()));
    EXPECT_FALSE(other.Equals(subject));
    const X509Name empty;
    // Two names that hold nothing do not count as equal, so Equals cannot be used to ask whether
    // both are empty.
    EXPECT_FALSE(empty.Equals(X509Name()));
    EXPECT_TRUE(empty.Export().IsEmpty());
    EXPECT_EQ("", empty.GetSHA1HashHex());
    EXPECT_EQ(L"", empty.GetStringX500());
    EXPECT_EQ(nullptr, empty.GetX509Name());

    X509Name temporary(subject);
    X509Name moved(std::move(temporary));
    EXPECT_TRUE(moved.Equals(subject));
    X509Name assigned;
    assigned = other;
    // After the swap, assigned holds the full subject and moved the BMPString one, which the next
    // two checks confirm from both sides.
    swap(assigned, moved);
    EXPECT_TRUE(assigned.Equals(subject));
    EXPECT_EQ(L"\u017Dlu\u0165ou\u010Dk\u00FD k\u016F\u0148", moved.m_CommonName);
    // Reset has to clear the field texts and the entry list along with the name itself; otherwise
    // a reused object would mix two names.
    moved.Reset();
    EXPECT_EQ(nullptr, moved.GetX509Name());
    EXPECT_EQ(L"", moved.m_CommonName);
    EXPECT_TRUE(moved.m_OidValues.IsEmpty());

    EXPECT_EQ(L"102 pName=NULL", FailureOf([] { X509Name n(nullptr); }));
    EXPECT_EQ(L"102 pName=NULL", FailureOf([] { X509Name().ParseX509Name(nullptr); }));
}

TEST(CryptX509Names, SerialNumberPrefixAndUnknownAttributes) {
    struct Case {
        const char* value;
        // Expected m_SerialNumber; empty when the value lacks the exact prefix. "-123" and "QEL
        // 123" show that a dash or the letters alone are not enough.
        const wchar_t* field;
        // Expected text in the entry list, which keeps values without the prefix unchanged.
        const wchar_t* entry;
    } cases[] = {
        {"QEL - 123", L"123", L"123"},
        {"PNOCZ-1234567", L"", L"PNOCZ-1234567"},
        {"-123", L"", L"-123"},
        {"QEL 123", L"", L"QEL 123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        qelssl::Owner<X509_NAME> name(X509_NAME_new());
        // The two -1 arguments mean a zero-terminated value and appending at the end; the 0 starts
        // a new RDN. The order of the calls is thus the order of the entries checked below.
        X509_NAME_add_entry_by_txt(name.get(), "serialNumber", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(c.value), -1, -1, 0);
        X509_NAME_add_entry_by_txt(name.get(), "title", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Dr."),
                                   -1, -1, 0);
        const X509Name parsed(name.get());
        EXPECT_EQ(c.field, parsed.m_SerialNumber);
        // Stops the test here if the count is wrong, since the next lines index the list.
        ASSERT_EQ(2u, parsed.m_OidValues.GetSize());
        EXPECT_EQ("2.5.4.5", parsed.m_OidValues[0].oid);
        EXPECT_EQ(c.entry, parsed.m_OidValues[0].value);
        EXPECT_EQ("2.5.4.12", parsed.m_OidValues[1].oid);  // only in the list
    }
}

TEST(CryptX509Names, UnescapeRfc2253) {
    struct Case {
        // Both hex cases are accepted, and a lone hex digit as in "\4G" counts as an ordinary
        // escaped character, so just the backslash goes.
        const char* text;
        const wchar_t* expected;
    } cases[] = {
        {"a\\2Cb", L"a,b"},
        {"x\\C3\\A1", L"x\u00E1"},
        {"x\\c3\\a1", L"x\u00E1"},
        {"\\\"q\\\"", L"\\\"q\\\""},  // kept: the closing quote stays apart
        {"end\\", L"end\\"},
        {"\\4G", L"4G"},
        {"a\\,b\\+c\\=d", L"a,b+c=d"},
        {"cut\\00here", L"cut\\00here"},  // the byte 0 would hide the rest of the text
        {"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The library function is stricter than the helper Unescape2253 above: it leaves an
        // escaped quote and "\00" as they are, while the helper resolves both. The two are not
        // interchangeable.
        EXPECT_EQ(c.expected, X509Name::UnescapeRFC2253(c.text));
    }
    EXPECT_EQ(L"", X509Name::UnescapeRFC2253(nullptr));
}

// ---- subject alternative names ------------------------------------------------------------

namespace {

// Compares every entry openssl shows with the object's lists, in order.
void ExpectSanEqualsOpenssl(const Pairs& shown, const X509SubjectAlternativeName& san) {
    // One position per kind. The command prints all kinds mixed in certificate order, whereas the
    // object has a list for each kind, so every shown entry is compared with the next unused
    // element of its own list.
    size_t email = 0, dns = 0, uri = 0, ip = 0, other = 0, dir = 0, rid = 0;
    for (const auto& e : shown) {
        SCOPED_TRACE(e.first + e.second);
        if (e.first == "email:") {
            ASSERT_LT(email, san.m_Emails.GetSize());
            EXPECT_EQ(e.second, san.m_Emails[email++]);
        } else if (e.first == "DNS:") {
            ASSERT_LT(dns, san.m_DnsNames.GetSize());
            EXPECT_EQ(e.second, san.m_DnsNames[dns++]);
        } else if (e.first == "URI:") {
            ASSERT_LT(uri, san.m_Uris.GetSize());
            EXPECT_EQ(e.second, san.m_Uris[uri++]);
        } else if (e.first == "IP Address:") {
            // The position does not advance for an address that is not kept, so the next valid
            // address still meets its partner. The 8-byte value with a mask takes this way.
            if (Ip(e.second) == "invalid")
                continue;  // not kept
            ASSERT_LT(ip, san.m_IpAddresses.GetSize());
            // Both texts go through Ip, because the command and the library may write the same
            // IPv6 address differently.
            EXPECT_EQ(Ip(e.second), Ip(san.m_IpAddresses[ip++]));
        } else if (e.first == "Registered ID:") {
            ASSERT_LT(rid, san.m_RegisteredIds.GetSize());
            EXPECT_EQ(e.second, san.m_RegisteredIds[rid++]);
        } else if (e.first == "DirName:") {
            ASSERT_LT(dir, san.m_DirNames.GetSize());
            const auto& entries = san.m_DirNames[dir++];
            const Pairs expected = ParseOneline(e.second);
            // A directory name without entries gives zero pairs here and must match an empty list,
            // not a missing one.
            ASSERT_EQ(expected.size(), entries.GetSize());
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(expected[i].first, ShortName(entries[i].oid));
                // oneline shows the bytes of the string as stored.
                const std::string stored =
                    entries[i].type == V_ASN1_BMPSTRING ? Ucs2(entries[i].value) : std::string(entries[i].value);
                EXPECT_EQ(expected[i].second, stored);
            }
        } else if (e.first == "othername: ") {
            // An OID contains no colon, so the first "::" is the separator even if the value
            // contains another.
            const size_t sep = e.second.find("::");
            std::string type = e.second.substr(0, sep);
            const std::string value = e.second.substr(sep + 2);
            if (type == "UPN")
                type = "1.3.6.1.4.1.311.20.2.3";
            // Leaves the position alone, as for the address above: the 79-character id is
            // compared, the 80-character one is passed over, and the next other name lines up
            // again.
            if (type.size() >= 80)
                continue;  // skipped, with a warning
            ASSERT_LT(other, san.m_OtherNames.GetSize());
            const auto& o = san.m_OtherNames[other++];
            EXPECT_EQ(type, o.oid);
            // The value is the whole DER element.
            const unsigned char* p = o.value.GetData();
            qelssl::Owner<ASN1_TYPE> decoded(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(o.value.GetSize())));
            ASSERT_TRUE(decoded);
            // The decoder has moved p behind the element. Equality with the end of the array
            // proves that the array holds one DER element and no further bytes.
            EXPECT_EQ(o.value.GetData() + o.value.GetSize(), p);
            // The command shows no content for such a value, so only its type can be checked here.
            // The detail test compares the exact bytes.
            if (value == "<unsupported>") {
                EXPECT_NE(V_ASN1_UTF8STRING, decoded->type);
            } else {
                ASSERT_EQ(V_ASN1_UTF8STRING, decoded->type);
                EXPECT_EQ(value,
                          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(decoded->value.utf8string)),
                                      ASN1_STRING_length(decoded->value.utf8string)));
            }
        } else {
            ADD_FAILURE() << "unexpected entry";
        }
    }
    // Each list must be used up; an element that the object has but the command does not show
    // would otherwise go unnoticed.
    EXPECT_EQ(email, san.m_Emails.GetSize());
    EXPECT_EQ(dns, san.m_DnsNames.GetSize());
    EXPECT_EQ(uri, san.m_Uris.GetSize());
    EXPECT_EQ(ip, san.m_IpAddresses.GetSize());
    EXPECT_EQ(other, san.m_OtherNames.GetSize());
    EXPECT_EQ(dir, san.m_DirNames.GetSize());
    EXPECT_EQ(rid, san.m_RegisteredIds.GetSize());
}

}  // namespace

TEST_F(CryptX509, AlternativeNamesEqualWhatOpensslShows) {
    // Declared outside the block so that the captured lines outlive the log object, which ends
    // with the block.
    std::vector<crypttest::CapturedLog::Line> lines;
    {
        const crypttest::CapturedLog log;
        for (const Cert* c : {full, rawSan}) {
            const X509SubjectAlternativeName san(SanExtension(c->x509.get()));
            const Pairs shown = ParseSanText(Text(*c));
            // The configurations write 13 and 11 alternative names. Without this lower bound a
            // header that was not found would give an empty list, and two empty sides would
            // compare as equal.
            EXPECT_GE(shown.size(), 10u);
            ExpectSanEqualsOpenssl(shown, san);
        }
        lines = log.Lines();
    }
    // The 80-character type id was skipped with its warning.
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{{3, "Too long OID encountered when parsing SAN OtherName."}}),
              lines);
}

TEST_F(CryptX509, AlternativeNamesInDetail) {
    // The local name hides the fixture's static pointer, hence the qualified name on the right.
    const X509SubjectAlternativeName full(SanExtension(CryptX509::full->x509.get()));
    EXPECT_FALSE(full.m_bCritical);
    ASSERT_EQ(3u, full.m_IpAddresses.GetSize());
    EXPECT_EQ("192.168.0.1", full.m_IpAddresses[0]);
    EXPECT_EQ("2001:db8::1", full.m_IpAddresses[1]);
    EXPECT_EQ("::ffff:10.0.0.1", full.m_IpAddresses[2]);
    ASSERT_EQ(2u, full.m_DirNames.GetSize());
    ASSERT_EQ(3u, full.m_DirNames[0].GetSize());
    EXPECT_EQ("2.5.4.3", full.m_DirNames[0][2].oid);
    EXPECT_EQ("Jan Novak", full.m_DirNames[0][2].value);
    EXPECT_EQ(V_ASN1_UTF8STRING, full.m_DirNames[0][2].type);
    // An other name's value is its complete DER element: tag 12, length, text.
    const unsigned char upn[] = {0x0C, 0x0E, 'j', 'a', 'n', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'z'};
    EXPECT_EQ(qelstd::QELArray<unsigned char>(upn, sizeof upn), full.m_OtherNames[0].value);

    const X509SubjectAlternativeName raw(SanExtension(rawSan->x509.get()));
    EXPECT_TRUE(raw.m_bCritical);
    EXPECT_EQ(1u, raw.m_IpAddresses.GetSize());  // the address with a mask is not kept
    ASSERT_EQ(2u, raw.m_DirNames.GetSize());
    EXPECT_TRUE(raw.m_DirNames[0].IsEmpty());  // a directory name without entries
    EXPECT_EQ(V_ASN1_BMPSTRING, raw.m_DirNames[1][1].type);
    // The text is handed out as UTF-8 whatever the stored string type was; the type field alone
    // still tells that it was a BMPString.
    EXPECT_EQ("\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD", raw.m_DirNames[1][1].value);
    ASSERT_EQ(2u, raw.m_OtherNames.GetSize());
    EXPECT_EQ(kOid79, raw.m_OtherNames[0].oid);  // 79 characters fit
    EXPECT_EQ("1.3.6.1.4.1.97531.4.99", raw.m_OtherNames[1].oid);
    // Tag 02 for INTEGER, length 1, value 7.
    EXPECT_EQ(qelstd::QELArray<unsigned char>({0x02, 0x01, 0x07}), raw.m_OtherNames[1].value);
    EXPECT_EQ("1.2.3.4.5", raw.m_RegisteredIds[0]);

    // Import appends; copies, moves and swaps carry every list.
    X509SubjectAlternativeName both(full);
    // Two directory names from each side make four. The critical flag was false after the first
    // extension and becomes true with the second.
    both.Import(SanExtension(rawSan->x509.get()));
    EXPECT_EQ(full.m_Emails.GetSize() + raw.m_Emails.GetSize(), both.m_Emails.GetSize());
    EXPECT_EQ(4u, both.m_DirNames.GetSize());
    EXPECT_TRUE(both.m_bCritical);
    X509SubjectAlternativeName moved(std::move(both));
    EXPECT_EQ(4u, moved.m_DirNames.GetSize());
    X509SubjectAlternativeName other;
    swap(other, moved);
    // The object on the other side of the swap was empty, so this one must be empty now.
    EXPECT_TRUE(moved.m_DirNames.IsEmpty());
    EXPECT_EQ(4u, other.m_DirNames.GetSize());
}

TEST_F(CryptX509, ExtensionsThatAreNoAlternativeNamesLeaveTheObjectAlone) {
    X509SubjectAlternativeName san;
    san.ParseX509SAN_Extension(nullptr);
    san.ParseX509SAN_Field(nullptr);
    // Another extension's value must never be read as GeneralNames.
    qelssl::Owner<X509_EXTENSION> keyUsage(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,digitalSignature"));
    ASSERT_TRUE(keyUsage);
    san.ParseX509SAN_Extension(keyUsage.get());
    // A subjectAltName whose value does not decode.
    qelssl::Owner<ASN1_OCTET_STRING> junk(ASN1_OCTET_STRING_new());
    // A SEQUENCE that announces 5 bytes of content but is followed by a single one, so decoding
    // must fail.
    ASN1_OCTET_STRING_set(junk.get(), reinterpret_cast<const unsigned char*>("\x30\x05\x82"), 3);
    qelssl::Owner<X509_EXTENSION> broken(X509_EXTENSION_create_by_NID(nullptr, NID_subject_alt_name, 1, junk.get()));
    san.ParseX509SAN_Extension(broken.get());
    EXPECT_FALSE(san.m_bCritical);
    EXPECT_TRUE(san.m_Emails.IsEmpty() && san.m_DnsNames.IsEmpty() && san.m_DirNames.IsEmpty() &&
                san.m_OtherNames.IsEmpty() && san.m_IpAddresses.IsEmpty());
    EXPECT_EQ("", X509SubjectAlternativeName::GetASN1String(nullptr));
}

// ---- QC statements ---------------------------------------------------------------------------

TEST_F(CryptX509, QcStatementsReadBackAsWritten) {
    const std::vector<QcStatement> statements = QcStatements(qc->x509.get());
    // In the order in which the setup lists the statements. The id ending in 1.5 appears twice,
    // because "pds" and "pds_utf8" are the same statement with a different string type.
    const std::vector<std::string> written = {
        "0.4.0.1862.1.1", "0.4.0.1862.1.2", "0.4.0.1862.1.3", "0.4.0.1862.1.4",     "0.4.0.1862.1.5",
        "0.4.0.1862.1.5", "0.4.0.1862.1.6", "0.4.0.19495.2",  "1.3.6.1.5.5.7.11.2",
    };
    ASSERT_EQ(written.size(), statements.size());
    for (size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(written[i]);
        EXPECT_EQ(written[i], statements[i].m_StatementId);
        ASSERT_NE(nullptr, statements[i].GetInfo());
        EXPECT_EQ(written[i], statements[i].GetInfo()->GetStatementId());
        const auto* type = dynamic_cast<const QcType*>(statements[i].GetInfo());
        // Only the type statement may carry a QcType; for the other ids the info must be of
        // another class.
        EXPECT_EQ(written[i] == "0.4.0.1862.1.6", type != nullptr);
        if (type) {
            EXPECT_EQ(QcType::cptCertificateTypeESign, type->m_CertificateType);
        }
    }
    // The statements the certificate class asks for.
    EXPECT_EQ(QcStatement("0.4.0.1862.1.1"), statements[0]);
    // The id ending in 1.10 begins with the one ending in 1.1; the comparison has to cover the
    // whole text and not a prefix.
    EXPECT_FALSE(QcStatement("0.4.0.1862.1.10") == statements[0]);
    EXPECT_NE(statements.end(), std::find(statements.begin(), statements.end(), QcStatement("0.4.0.1862.1.4")));

    // A PDS language written as UTF8String: only the tolerant form decodes it.
    EXPECT_EQ(nullptr, StrictQcStatements(qc->x509.get()));
}

TEST_F(CryptX509, QcTypesOfEachKind) {
    struct Case {
        // Name of the fixture statement that follows "compliance" in the certificate.
        const char* section;
        int type;  // -1: the statement fails
        const wchar_t* failure;
    } cases[] = {
        {"qctype", QcType::cptCertificateTypeESign, nullptr},
        {"qctype2", QcType::cptCertificateTypeESign, nullptr},      // the first of esign and eseal
        {"qctype_seal", QcType::cptCertificateTypeESeal, nullptr},  // the first of eseal and web
        {"qctype_web", QcType::cptCertificateTypeWeb, nullptr},
        {"qctype_other", QcType::cptCertificateTypeNone, nullptr},
        {"qctype_noinfo", -1, L"102 pQcType=NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        Cert* cert = Make(std::string("qct_") + c.section, "/CN=QcType", QcConfig({"compliance", c.section}), true);
        // Make hands over ownership, and unlike the shared certificates these are not deleted by
        // the suite's teardown.
        std::unique_ptr<Cert> owner(cert);
        if (c.type < 0) {
            EXPECT_EQ(c.failure, FailureOf([&] { QcStatements(cert->x509.get()); }));
            continue;
        }
        const std::vector<QcStatement> statements = QcStatements(cert->x509.get());
        // The compliance statement comes first, so the type statement under test is at index 1.
        ASSERT_EQ(2u, statements.size());
        const auto* type = dynamic_cast<const QcType*>(statements[1].GetInfo());
        ASSERT_NE(nullptr, type);
        EXPECT_EQ(c.type, type->m_CertificateType);

        // The strict form of the same extension reads the same.
        const qelssl::Owner<QC_STATEMENTS> strict = StrictQcStatements(cert->x509.get());
        ASSERT_NE(nullptr, strict);
        // Uses the constructor for the strict structure, which the helper QcStatements does not
        // reach.
        const QcStatement strictType(sk_QC_STATEMENT_value(strict.get(), 1));
        const auto* info = dynamic_cast<const QcType*>(strictType.GetInfo());
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(c.type, info->m_CertificateType);
    }
}

TEST(CryptQcStatement, CopiesAndFailures) {
    QcStatement typed;
    typed.m_StatementId = "0.4.0.1862.1.6";
    typed.m_pInfo.reset(new QcType(QcType::cptCertificateTypeESeal));
    const QcStatement copy(typed);
    const auto* info = dynamic_cast<const QcType*>(copy.GetInfo());
    ASSERT_NE(nullptr, info);
    // Two statements sharing one info object would both try to delete it.
    EXPECT_NE(typed.GetInfo(), copy.GetInfo());  // an info of its own
    EXPECT_EQ(QcType::cptCertificateTypeESeal, info->m_CertificateType);

    QcStatement unknown;
    unknown.m_StatementId = "0.4.0.1862.1.4";
    unknown.m_pInfo.reset(new QELCrypt2Lib::QcUnknown("0.4.0.1862.1.4"));
    QcStatement assigned;
    assigned = unknown;
    // Assigning an object to itself must not release the info before it is copied; the checks
    // below would then find it gone.
    assigned = assigned;
    ASSERT_NE(nullptr, assigned.GetInfo());
    EXPECT_EQ("0.4.0.1862.1.4", assigned.GetInfo()->GetStatementId());
    // The info kept for an id without a class of its own still reports the id but cannot be cast
    // to QcType.
    EXPECT_EQ(nullptr, dynamic_cast<const QcType*>(assigned.GetInfo()));
    EXPECT_EQ(nullptr, QcStatement("0.4.0.1862.1.1").GetInfo());
    assigned.Reset();
    EXPECT_EQ("", assigned.m_StatementId);
    EXPECT_EQ(nullptr, assigned.GetInfo());

    // The cast picks the constructor: a bare nullptr would fit more than one pointer type. The
    // next check does the same for the tolerant structure.
    EXPECT_EQ(L"102 pQcStatement=NULL", FailureOf([] { QcStatement s(static_cast<const QC_STATEMENT*>(nullptr)); }));
    EXPECT_EQ(L"102 pQcStatement=NULL",
              FailureOf([] { QcStatement s(static_cast<const QC_STATEMENT_BADPDS*>(nullptr)); }));
    EXPECT_EQ(L"102 pQcType=NULL", FailureOf([] { QcType t(static_cast<const ESI_QC_TYPE*>(nullptr)); }));
    EXPECT_EQ("0.4.0.1862.1.6", QcType().GetStatementId());
    QcType reset(QcType::cptCertificateTypeWeb);
    reset.Reset();
    EXPECT_EQ(QcType::cptCertificateTypeNone, reset.m_CertificateType);
}
