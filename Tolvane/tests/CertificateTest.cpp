// The certificate summary XML and the identification text, element by
// element against what asn1crypto reads from the same DER (cert_oracle.py)
// and what `openssl x509` prints; validity at the edges; the issuer match;
// certificates held in memory with their keys.
#include <gtest/gtest.h>
#include <json/json.h>

#include <pugixml.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CertSupport.h"
#include "Caught.h"
#include "ProviderSupport.h"
#include "QELCrypt2/CryptException.h"
#include "Tolvane/ICertStore.h"
#include "Tolvane/ICertificate.h"
#include "tolvane_testing/common/Requirements.h"

using namespace cert_tests;
using TolvaneLib::CertificateMemory;
using TolvaneLib::ICertificate;
using TolvaneLib::KeyInfo;

namespace {

// Being initialised at namespace scope, this hands the requirements over before a test body runs.
// openssl issues the certificates and prints expected values, xmllint judges the XML in
// ExpectSummary, and the Python tools are there for the oracle script.
const bool kNeeds = [] {
    std::vector<tolvane_testing::Needed> needs = tolvane_testing::PythonToolNeeds();
    needs.push_back({tolvane_testing::Needed::Program, "openssl", "openssl"});
    needs.push_back({tolvane_testing::Needed::Program, "xmllint", "libxml2-utils"});
    return tolvane_testing::RequireBeforeTests(needs);
}();

// The summary elements in the order the document has them.
const char* const kOrder[] = {
    "Subject",  "Issuer",    "ExtendedKeyUsage",           "SubjectAltName", "SNDec", "SNHex", "TimeValid", "NotBefore",
    "NotAfter", "KeyLength", "CertificatesInterconnection"};

// Gives the UTC form that CertSpec takes for startDate and endDate; time 0 becomes
// 19700101000000Z. The trailing Z means UTC, so gmtime is needed here: localtime would shift the
// validity edge by the machine's time zone.
std::string Stamp(time_t t) {
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", std::gmtime(&t));
    return text;
}

// Runs cert_oracle.py on the DER file and parses the JSON it prints. The script is looked up under
// TOLVANE_SOURCE_DIR, or under the current directory when that is unset. A failing script is
// recorded with EXPECT and its stderr, since ASSERT cannot be used in a function that returns a
// value; the caller still goes on with whatever was parsed.
Json::Value Oracle(const std::string& derPath) {
    const char* source = std::getenv("TOLVANE_SOURCE_DIR");
    const std::string script = std::string(source ? source : ".") + "/Tolvane/tests/cert_oracle.py";
    const tolvane_testing::ProcessResult r = tolvane_testing::Run({kPython, script, derPath});
    EXPECT_EQ(0, r.exitCode) << r.err;
    Json::Value value;
    Json::Reader().parse(r.out, value);
    return value;
}

// Compares the Name children of a node with the oracle's list by position, so a changed order of
// name parts fails as well. It serves Subject, Issuer and the directory names nested in a
// SubjectAltName. A null list from the oracle has size 0 and so demands that there are no Name
// children.
void ExpectNames(const pugi::xml_node& node, const Json::Value& names) {
    std::vector<pugi::xml_node> children;
    for (pugi::xml_node child : node.children("Name"))
        children.push_back(child);
    // The sizes must agree before children[i] is indexed below. A failed ASSERT leaves this helper
    // but not the calling test, which carries on with its other comparisons.
    ASSERT_EQ(names.size(), children.size());
    for (Json::ArrayIndex i = 0; i < names.size(); ++i) {
        // pugixml reads a missing attribute as an empty string or 0, so a lost OID shows up as a
        // plain mismatch and needs no null check.
        EXPECT_EQ(names[i]["oid"].asString(), children[i].attribute("OID").value());
        EXPECT_EQ(names[i]["type"].asInt(), children[i].attribute("Type").as_int());
        EXPECT_EQ(names[i]["text"].asString(), children[i].text().get());
    }
}

// Compares the alternative names one by one, in order. The members present in an oracle entry
// decide what is looked at: the OID, the string type, and either nested names or plain text.
void ExpectSan(const pugi::xml_node& node, const Json::Value& san) {
    std::vector<pugi::xml_node> children;
    for (pugi::xml_node child : node.children("Name"))
        children.push_back(child);
    ASSERT_EQ(san.size(), children.size());
    for (Json::ArrayIndex i = 0; i < san.size(); ++i) {
        SCOPED_TRACE(i);
        const pugi::xml_node name = children[i];
        // The choice has to be the first attribute, not merely present, so this fixes the
        // attribute order of the output too.
        EXPECT_STREQ("GeneralNameChoice", name.first_attribute().name());
        EXPECT_EQ(san[i]["choice"].asInt(), name.attribute("GeneralNameChoice").as_int());
        if (san[i].isMember("oid")) {
            EXPECT_EQ(san[i]["oid"].asString(), name.attribute("OID").value());
        }
        // Type is checked in both directions. as_int would return 0 for a missing attribute, so
        // where the oracle gives no type the absence itself is tested.
        if (san[i].isMember("type")) {
            EXPECT_EQ(san[i]["type"].asInt(), name.attribute("Type").as_int());
        } else {
            EXPECT_FALSE(name.attribute("Type"));
        }
        // A directory name holds Name children of its own, compared the same way as a subject.
        // Other entries carry text, and an entry for which the oracle gives no text must have an
        // empty element.
        if (san[i].isMember("names")) {
            ExpectNames(name, san[i]["names"]);
        } else {
            EXPECT_EQ(san[i].get("text", "").asString(), name.text().get());
        }
    }
}

// Our summary of the certificate against the oracle's fields.
void ExpectSummary(const std::string& xml, const Json::Value& oracle, const std::string& derPath) {
    // A find result of 0 means the XML starts with exactly this declaration and these two opening
    // tags, with no white space between them.
    EXPECT_EQ(0u, xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?><qelpki><Certificate>")) << xml;
    // The whole summary is a single line; a pretty-printed document would fail here.
    EXPECT_EQ(std::string::npos, xml.find('\n'));
    // xmllint reads it as well-formed XML.
    const tolvane_testing::ProcessResult lint = tolvane_testing::Run({"xmllint", "--noout", "-"}, xml);
    EXPECT_EQ(0, lint.exitCode) << lint.err;

    // The nodes used below are handles into this document, so it has to stay alive until the last
    // comparison.
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(xml.c_str()));
    const pugi::xml_node node = document.child("qelpki").child("Certificate");
    // Walks the first eleven children against kOrder and stops at whichever ends first. Elements
    // after CertificatesInterconnection may come in another order, as they are looked up by name
    // further down.
    size_t at = 0;
    for (pugi::xml_node child = node.first_child(); child && at < std::size(kOrder); child = child.next_sibling())
        EXPECT_STREQ(kOrder[at++], child.name());
    ExpectNames(node.child("Subject"), oracle["subject"]);
    ExpectNames(node.child("Issuer"), oracle["issuer"]);
    std::vector<std::string> ekus;
    for (pugi::xml_node oid : node.child("ExtendedKeyUsage").children("OID"))
        ekus.push_back(oid.text().get());
    // The order of the usages counts, as it does for the policies below. The size check keeps the
    // index within both lists.
    ASSERT_EQ(oracle["eku"].size(), ekus.size());
    for (Json::ArrayIndex i = 0; i < ekus.size(); ++i)
        EXPECT_EQ(oracle["eku"][i].asString(), ekus[i]);
    ExpectSan(node.child("SubjectAltName"), oracle["san"]);
    // Pairs an XML element with the oracle's field and compares both as text. These ten elements
    // must exist even for a certificate without the matching extension, such as the row without
    // key identifiers in XmlTable.
    for (const auto& [element, field] : std::vector<std::pair<const char*, const char*>>{{"SNDec", "sn_dec"},
                                                                                         {"SNHex", "sn_hex"},
                                                                                         {"TimeValid", "time_valid"},
                                                                                         {"NotBefore", "not_before"},
                                                                                         {"NotAfter", "not_after"},
                                                                                         {"KeyLength", "key_length"},
                                                                                         {"SubjectKeyID", "ski"},
                                                                                         {"AuthorityKeyID", "aki"},
                                                                                         {"SignatureAlgOID", "sig_oid"},
                                                                                         {"KeyUsage", "key_usage"}}) {
        SCOPED_TRACE(element);
        // Checked apart from the value: a missing element reads as an empty string and would pass
        // wherever the oracle's value is empty too.
        ASSERT_TRUE(node.child(element));
        EXPECT_EQ(oracle[field].asString(), node.child(element).text().get());
    }
    // Unlike the ten elements above, this one is optional: when the oracle has no card number the
    // element must be left out, not written empty.
    if (oracle["card_number"].isNull()) {
        EXPECT_FALSE(node.child("QELCardNumber"));
    } else {
        EXPECT_EQ(oracle["card_number"].asString(), node.child("QELCardNumber").text().get());
    }
    std::vector<std::string> policies;
    for (pugi::xml_node policy : node.child("CertPolicies").children("Policy"))
        policies.push_back(policy.attribute("OID").value());
    ASSERT_EQ(oracle["policies"].size(), policies.size());
    for (Json::ArrayIndex i = 0; i < policies.size(); ++i)
        EXPECT_EQ(oracle["policies"][i].asString(), policies[i]);
    // For the next two only presence is tested. Provider has to be there even though Load gives
    // the certificate no key; its content is covered in MemoryCertificateKeys.
    EXPECT_TRUE(node.child("CertificatesInterconnection").child("CertCount"));
    EXPECT_TRUE(node.child("Provider"));
    EXPECT_FALSE(node.child("SignatureAlgHashOID"));
    // The serial openssl prints, without leading zero bytes.
    std::string serial =
        tolvane_testing::OpensslOutput({"x509", "-inform", "DER", "-in", derPath, "-noout", "-serial"});
    // openssl prints a line such as serial=1A2B3C; what follows the equals sign is kept and the
    // next line cuts the line end.
    serial = serial.substr(serial.find('=') + 1);
    serial.erase(serial.find_last_not_of("\r\n") + 1);
    // Removes zero bytes two digits at a time and keeps at least one byte: 000F becomes 0F, 00
    // stays 00, and 0100 is untouched because its first byte is 01.
    while (serial.size() > 2 && serial.compare(0, 2, "00") == 0)
        serial.erase(0, 2);
    EXPECT_EQ(serial, node.child("SNHex").text().get());
}

// Shares one root CA among the tests of the suite, because making one means running openssl for a
// key and a certificate. Certificates are issued into that CA's folder, so the tests pass a
// different stem for each. Load turns an issued certificate into the object under test.
class Summary : public ::testing::Test {
protected:
    // The subject is repeated elsewhere: IdTextTable expects "(Summary Root)" at the end of the id
    // text, and IssuerMatch builds other issuers with the same name. Change them together.
    static void SetUpTestSuite() { pki = new SmallPki("/CN=Summary Root/O=Tolvane Tests"); }
    static void TearDownTestSuite() { delete pki; }

    // The spec is taken by value, so a test can alter its own copy and issue again, as
    // StoreForProvidersWithoutStores does. The key kind stays at the default of SmallPki::Issue,
    // "rsa".
    static tolvane_testing::OpensslCert Issue(const std::string& stem, tolvane_testing::CertSpec spec) {
        return pki->Issue(stem, std::move(spec));
    }
    // Parses the DER held in memory, not a file, and passes nullptr as the key, so the result is a
    // certificate without a private key.
    static std::unique_ptr<CertificateMemory> Load(const tolvane_testing::OpensslCert& cert) {
        const QELCrypt2Lib::X509Certificate parsed(reinterpret_cast<const unsigned char*>(cert.der.data()),
                                                   static_cast<long>(cert.der.size()));
        return std::make_unique<CertificateMemory>(parsed, nullptr);
    }

    static SmallPki* pki;
};

// Null until SetUpTestSuite runs, so Issue must not be called from static initialisers.
SmallPki* Summary::pki = nullptr;

// Certificates with and without the optional parts: every field of the
// summary as asn1crypto reads it.
TEST_F(Summary, XmlTable) {
    // The serial doubles as part of the file stem, so rows need different ones. The second row's
    // serial has nine bytes and so exceeds 64 bits, which tests the decimal form in SNDec beyond
    // machine integers. An empty start leaves CertSpec's own validity dates in place.
    const struct {
        const char* what;
        std::string subject;
        std::vector<std::string> extensions;
        std::string serial;
        std::string start;
    } rows[] = {
        {"every kind of name",
         "/CN=\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD K\xC5\xAF\xC5\x88/C=CZ/O=Tolvane/emailAddress=user@example.cz",
         {"basicConstraints=critical,CA:false", "keyUsage=critical,digitalSignature,nonRepudiation,decipherOnly",
          "extendedKeyUsage=clientAuth,emailProtection", "certificatePolicies=1.2.3.4,1.3.6.1.4.1.97531.1.1",
          "subjectKeyIdentifier=hash", "authorityKeyIdentifier=keyid:always", "nsComment=1234567890123",
          "subjectAltName=email:user@example.cz,DNS:www.example.cz,URI:https://example.cz/x,IP:10.1.2.3,"
          "IP:2001:db8::1,otherName:1.2.3.4.5;UTF8:unknown,otherName:1.3.6.1.4.1.97531.4.6;UTF8:id-6,"
          "RID:1.2.3.9,dirName:dir_sect",
          "[dir_sect]", "CN=Directory Name", "O=Dir Org"},
         "1A2B3C",
         ""},
        {"nothing optional, no key identifiers, not yet valid",
         "/CN=Bare",
         {"subjectKeyIdentifier=none", "authorityKeyIdentifier=none"},
         "7FFFFFFFFFFFFFFF01",
         "20900101000000Z"},
        // SAN as raw DER: an iPAddress of 8 bytes (skipped) and a user
        // principal name written as IA5String (read as UTF-8, type 12).
        {"8-byte IP and an IA5 user principal name",
         "/CN=Raw SAN",
         {"2.5.29.17=DER:30:21:87:08:01:02:03:04:05:06:07:08:A0:15:06:0A:2B:06:01:04:01:82:37:14:02:03:A0:07:16:05:"
          "75:70:6E:40:78"},
         "0100",
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        tolvane_testing::CertSpec spec;
        spec.subject = row.subject;
        spec.extensions = row.extensions;
        spec.serialHex = row.serial;
        spec.startDate = row.start;
        // The late start in 2090 needs an end after it, so the end date is moved to 2095 for such
        // a row only.
        if (!row.start.empty())
            spec.endDate = "20951231000000Z";
        const tolvane_testing::OpensslCert cert = Issue("xml" + row.serial, spec);
        const std::unique_ptr<CertificateMemory> certificate = Load(cert);
        ExpectSummary(std::string(certificate->GetParsedCertAsXML()), Oracle(cert.derPath), cert.derPath);
        // IsExpired means "not valid now", not just "past notAfter": the certificate that starts
        // in 2090 must report true, the ones with default dates false.
        EXPECT_EQ(!row.start.empty(), certificate->IsExpired());
    }
}

// The id text: "<CN> [<notAfter>][<serial, 8 digits at least>](<issuer CN>)"
// with the parts openssl prints.
TEST_F(Summary, IdTextTable) {
    // Eight digits are a minimum, not a fixed width: 1A2B3C has six and gets two zeros, while the
    // eighteen digits of the long serial are neither cut nor stripped of their leading zero.
    const struct {
        const char* what;
        std::string subject;
        std::string serial;
        std::string paddedSerial;
    } rows[] = {
        {"three-byte serial padded", "/CN=Example User", "1A2B3C", "001A2B3C"},
        {"long serial kept whole", "/CN=Long Serial", "0123456789ABCDEF01", "0123456789ABCDEF01"},
        {"no common name", "/O=Only Org", "0F", "0000000F"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        tolvane_testing::CertSpec spec;
        spec.subject = row.subject;
        spec.serialHex = row.serial;
        spec.endDate = "20270331120000Z";
        const tolvane_testing::OpensslCert cert = Issue("id" + row.serial, spec);
        // openssl prints the end date in words after "notAfter="; date then rewrites it as
        // 2027-03-31. The expected day thus comes from the issued certificate and not from the
        // spec above.
        std::string end = tolvane_testing::OpensslOutput({"x509", "-in", cert.pemPath, "-noout", "-enddate"});
        end = end.substr(end.find('=') + 1);
        const tolvane_testing::ProcessResult date = tolvane_testing::Run({"date", "-u", "-d", end, "+%Y-%m-%d"});
        std::string day = date.out.substr(0, date.out.find('\n'));
        // rfind with position 0 is a test for the prefix. Taking the rest as the common name works
        // because a subject in this table holds nothing after its CN; a row with further parts
        // would need real parsing.
        const std::string cn = row.subject.rfind("/CN=", 0) == 0 ? row.subject.substr(4) : "";
        // With a name the text is "Example User [2027-03-31][001A2B3C](Summary Root)". Without one
        // the opening bracket goes together with the name, and it starts at the date:
        // "2027-03-31][0000000F](Summary Root)".
        const std::string expected = (cn.empty() ? "" : cn + " [") + day + "][" + row.paddedSerial + "](Summary Root)";
        EXPECT_EQ(expected, std::string(Load(cert)->GetIdString()));
    }
    // An issuer without common name: the text ends in "](".
    SmallPki noCn("/O=Issuer Without CN");
    // serialHex is left unset here, and the expected 00000001 relies on the new CA giving this
    // certificate serial 1.
    tolvane_testing::CertSpec spec;
    spec.subject = "/CN=Subject";
    spec.endDate = "20270331120000Z";
    // The certificate is a temporary that dies at the end of this statement, so the text is copied
    // into a std::string at once.
    const std::string text = Load(noCn.Issue("nocn", spec))->GetIdString();
    EXPECT_EQ("Subject [2027-03-31][00000001](", text);
}

// Validity edges: from notAfter on (whole seconds) a certificate counts as
// expired, in IsExpired and in the summary.
TEST_F(Summary, ExpiresExactlyAtNotAfter) {
    // Issuing runs openssl, which a loaded machine may slow by seconds: each
    // attempt leaves it more time before notAfter.
    const int margins[] = {2, 5, 12, 30};
    // An attempt counts only if the certificate was ready before notAfter and was then examined
    // within that very second. Otherwise the loop starts over with a new certificate and a larger
    // margin, from 2 up to 30 seconds.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const time_t notAfter = std::time(nullptr) + margins[attempt];
        tolvane_testing::CertSpec spec;
        spec.subject = "/CN=Short Lived";
        // Gives 50 to 53, a serial and a file stem of its own for each attempt.
        spec.serialHex = "5" + std::to_string(attempt);
        // Starting an hour earlier puts notBefore safely in the past, so that notAfter alone
        // decides the result.
        spec.startDate = Stamp(notAfter - 3600);
        spec.endDate = Stamp(notAfter);
        const std::unique_ptr<CertificateMemory> certificate = Load(Issue("short" + spec.serialHex, spec));
        if (std::time(nullptr) >= notAfter)
            continue;  // openssl took too long: the second before notAfter was missed
        EXPECT_FALSE(certificate->IsExpired());
        // Sleeping 20 ms at a time wakes the test early in the second of notAfter, leaving most of
        // it for the two calls below.
        while (std::time(nullptr) < notAfter)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Both results are taken before the clock is read again. The wait ended at notAfter or
        // later, so if the clock still shows notAfter afterwards, both were computed within that
        // second.
        const bool expired = certificate->IsExpired();
        const std::string xml = certificate->GetParsedCertAsXML();
        if (std::time(nullptr) != notAfter)
            continue;  // not within the very second: try again
        EXPECT_TRUE(expired);
        EXPECT_NE(std::string::npos, xml.find("<TimeValid>false</TimeValid>"));
        return;
    }
    // Reached when no attempt hit the second. It fails the test, because returning quietly would
    // pass without having checked the edge.
    ADD_FAILURE() << "the second of notAfter was never hit";
}

// The issuer match by name and key identifier; absent identifiers on both
// sides match, on one side do not. No signature is looked at.
TEST_F(Summary, IssuerMatch) {
    // EndExtensions includes an authority key identifier, so this child names its issuer by key as
    // well as by subject.
    tolvane_testing::CertSpec spec;
    spec.subject = "/CN=Child";
    spec.extensions = SmallPki::EndExtensions();
    const tolvane_testing::OpensslCert child = Issue("child", spec);
    SmallPki sameName("/CN=Summary Root/O=Tolvane Tests");  // same name, another key identifier
    const auto der = [](const tolvane_testing::OpensslCert& c) { return ToBytes(c.der); };
    // The certificate comes first and the supposed issuer second. The third check swaps them and
    // must fail, since the root was not issued by "/CN=Child".
    EXPECT_TRUE(ICertificate::CheckIssuer(der(child), der(pki->root)));
    EXPECT_FALSE(ICertificate::CheckIssuer(der(child), der(sameName.root)));
    EXPECT_FALSE(ICertificate::CheckIssuer(der(pki->root), der(child)));

    // Without key identifiers: issuer without SKI, child without AKI.
    tolvane_testing::CertSpec bareRoot;
    bareRoot.subject = "/CN=Bare Root";
    bareRoot.extensions = {"basicConstraints=critical,CA:true", "subjectKeyIdentifier=none",
                           "authorityKeyIdentifier=none"};
    // These certificates get a folder and a CA of their own, made without an issuer argument, as
    // SmallPki makes its root. They use "ec" keys, which the key algorithm checks at the end need.
    tolvane_testing::TempDir dir;
    const std::string bareKey = tolvane_testing::MakeKey(dir.Path(), "bare", "ec");
    const tolvane_testing::OpensslCert bare = tolvane_testing::IssueCert(dir.Path(), "bare", bareKey, bareRoot);
    tolvane_testing::CertSpec bareChild;
    bareChild.subject = "/CN=Bare Child";
    bareChild.extensions = {"subjectKeyIdentifier=none", "authorityKeyIdentifier=none"};
    const tolvane_testing::OpensslCert noIds =
        tolvane_testing::IssueCert(dir.Path(), "barechild", tolvane_testing::MakeKey(dir.Path(), "barechild", "ec"),
                                   bareChild, bare.pemPath, bareKey);
    EXPECT_TRUE(ICertificate::CheckIssuer(der(noIds), der(bare)));
    // The child names its issuer's key identifier; an issuer of that name
    // without one does not match.
    tolvane_testing::CertSpec noSki;
    // Same name as the suite's root, but made with the unrelated bare key. As signatures are not
    // looked at, the missing identifier is what has to make the match fail.
    noSki.subject = "/CN=Summary Root/O=Tolvane Tests";
    noSki.extensions = {"basicConstraints=critical,CA:true", "subjectKeyIdentifier=none",
                        "authorityKeyIdentifier=none"};
    const tolvane_testing::OpensslCert sameNameNoSki = tolvane_testing::IssueCert(dir.Path(), "noski", bareKey, noSki);
    EXPECT_FALSE(ICertificate::CheckIssuer(der(child), der(sameNameNoSki)));

    const std::unique_ptr<CertificateMemory> certificate = Load(child);
    // The member form checks the certificate it holds against an issuer given as PEM.
    EXPECT_TRUE(certificate->CheckIssuer(tolvane_testing::ReadFile(pki->root.pemPath).c_str()));
    // Unreadable input throws, whether it is the issuer's PEM or, in the next line, the
    // certificate's DER; false is kept for two readable certificates that do not belong together.
    EXPECT_THROW(certificate->CheckIssuer("not a PEM"), QELCrypt2Lib::CryptException);
    EXPECT_THROW(ICertificate::CheckIssuer(ToBytes("x"), der(child)), QELCrypt2Lib::CryptException);

    // Key algorithm by the public key: RSA 1, EC 2 with its curve.
    EXPECT_EQ(1, certificate->GetKeyGenAlg());
    EXPECT_EQ("", std::string(certificate->GetKeyEccCurveOid()));
    const std::unique_ptr<CertificateMemory> ec = Load(noIds);
    EXPECT_EQ(2, ec->GetKeyGenAlg());
    // This is the OID of the curve P-256, so the test depends on MakeKey using that curve for
    // "ec".
    EXPECT_EQ("1.2.840.10045.3.1.7", std::string(ec->GetKeyEccCurveOid()));
}

// A certificate held in memory: its key is cloned with it and dropped by an
// import; the summary shows no provider for a key held in memory.
TEST_F(Summary, MemoryCertificateKeys) {
    tolvane_testing::CertSpec spec;
    spec.subject = "/CN=Memory";
    const tolvane_testing::OpensslCert cert = Issue("memory", spec);
    const QELCrypt2Lib::X509Certificate parsed(reinterpret_cast<const unsigned char*>(cert.der.data()),
                                               static_cast<long>(cert.der.size()));
    // Copying a certificate copies its key through Clone, as a unique_ptr cannot be shared. The
    // key therefore has to return a new object of its own kind. The 2 given to ScriptedKey is the
    // keySpec expected below.
    struct CloningKey : provider_tests::ScriptedKey {
        CloningKey() : ScriptedKey(L"memory key", 2) {}
        std::unique_ptr<TolvaneLib::IPrivateKey> Clone() override { return std::make_unique<CloningKey>(); }
    };
    CertificateMemory withKey(parsed, std::make_unique<CloningKey>());
    const KeyInfo info = withKey.GetPrivateKeyInfo();
    EXPECT_TRUE(info.hasKey);
    EXPECT_EQ(L"memory key", std::wstring(info.keyName.c_str()));
    EXPECT_EQ(2, info.keySpec);
    // A key without a provider still counts as a key: hasKey is true while the provider name is
    // empty, the type is -1 and the XML shows an empty Provider element.
    EXPECT_TRUE(info.providerName.empty());
    EXPECT_EQ(-1, info.providerType);
    EXPECT_NE(std::string::npos, std::string(withKey.GetParsedCertAsXML()).find("<Provider/>"));
    const CertificateMemory copy(withKey);
    // The copy must hold an equal certificate, by issuer and serial, in an X509 object of its own,
    // so that importing into withKey further down cannot alter it.
    EXPECT_TRUE(copy.GetParsedCertificate().Compare(QELCrypt2Lib::X509Certificate::cptCompareIssuerAndSerial, parsed));
    EXPECT_NE(copy.GetParsedCertificate().GetX509(), withKey.GetParsedCertificate().GetX509()) << "a deep copy";
    // Copies the copy, which shows that a cloned key can be cloned again.
    EXPECT_TRUE(CertificateMemory(copy).GetPrivateKey());

    // The import replaces the certificate, and the old key would not belong to the root's, so it
    // has to go as well. Export then returns the root's DER byte for byte.
    withKey.ImportPEM(tolvane_testing::ReadFile(pki->root.pemPath).c_str());
    EXPECT_FALSE(withKey.GetPrivateKeyInfo().hasKey);
    EXPECT_FALSE(withKey.GetPrivateKey());
    EXPECT_EQ(pki->root.der, Bin(withKey.Export()));
    EXPECT_THROW(withKey.Import(ToBytes("junk")), QELCrypt2Lib::CryptException);

    // The static summary with a provider's key: the key's fields in order.
    KeyInfo onCard;
    // Filled by hand, so the output can be tested without a card. The values differ from one
    // another, which makes swapped fields visible in the XML compared below.
    onCard.hasKey = true;
    onCard.keyName = L"card key";
    onCard.keySpec = 9;
    onCard.providerName = L"Some PKCS#11";
    onCard.providerType = 3;
    const std::string xml = ICertificate::GetParsedCertAsXML(parsed, &onCard);
    EXPECT_NE(std::string::npos, xml.find("<Provider><ProviderName>Some PKCS#11</ProviderName><ProvType>3</ProvType>"
                                          "<KeySpec>9</KeySpec><KeyName>card key</KeyName></Provider>"));
    EXPECT_NE(std::string::npos, ICertificate::GetParsedCertAsXML(parsed, nullptr).find("<Provider/>"));
}

// A provider without a store of its own gets one in memory: each key's
// certificate with a clone of the key, then the partner certificates; the
// memory store imports, finds and takes PKCS#7 bundles.
TEST_F(Summary, StoreForProvidersWithoutStores) {
    // One spec is reused for three certificates with new subjects and serials; changing it later
    // does not affect those already issued.
    tolvane_testing::CertSpec spec;
    spec.subject = "/CN=Keyed";
    spec.serialHex = "31";
    const tolvane_testing::OpensslCert keyed = Issue("keyed", spec);
    spec.subject = "/CN=Partner";
    spec.serialHex = "32";
    const tolvane_testing::OpensslCert partner = Issue("partner", spec);
    spec.subject = "/CN=Imported";
    spec.serialHex = "33";
    const tolvane_testing::OpensslCert imported = Issue("imported", spec);

    // Supplies its certificate as DER. Clone passes on both the name and the DER, since the
    // store's certificate is later asked for the key name "key one".
    struct CertKey : provider_tests::ScriptedKey {
        CertKey(const std::wstring& name, std::string der) : ScriptedKey(name, 1), m_der(std::move(der)) {}
        Bytes GetCorrespondingCert() override { return ToBytes(m_der); }
        std::unique_ptr<TolvaneLib::IPrivateKey> Clone() override {
            return std::make_unique<CertKey>(std::wstring(GetName().c_str()), m_der);
        }
        std::string m_der;
    };
    // A provider that leaves the store to the base class. The using declaration makes
    // HandleUnsupportedCertStore callable from the test, and the override returns a newly parsed
    // partner certificate without a key on each call.
    struct WithoutStores : provider_tests::ScriptedProvider {
        std::string partnerDer;
        using IProvider::HandleUnsupportedCertStore;
        std::vector<std::unique_ptr<ICertificate>> GetPartnerCertificatesImpl() override {
            const QELCrypt2Lib::X509Certificate parsed(reinterpret_cast<const unsigned char*>(partnerDer.data()),
                                                       static_cast<long>(partnerDer.size()));
            std::vector<std::unique_ptr<ICertificate>> list;
            list.push_back(std::make_unique<CertificateMemory>(parsed, nullptr));
            return list;
        }
    } provider;
    provider.partnerDer = partner.der;
    provider.keys.push_back(std::make_shared<CertKey>(L"key one", keyed.der));

    std::unique_ptr<TolvaneLib::ICertStore> store = provider.HandleUnsupportedCertStore();
    ASSERT_TRUE(store);
    TolvaneLib::CertList certs = store->EnumerateCerts();
    ASSERT_EQ(2u, certs.size());
    EXPECT_EQ(keyed.der, Bin(certs[0]->Export()));
    EXPECT_EQ(L"key one", std::wstring(certs[0]->GetPrivateKeyInfo().keyName.c_str()));
    EXPECT_EQ(partner.der, Bin(certs[1]->Export()));
    EXPECT_FALSE(certs[1]->GetPrivateKey());

    // Parsed separately from the PEM file, so the search has to match by content and cannot rely
    // on being handed the store's own object.
    const QELCrypt2Lib::X509Certificate wanted(tolvane_testing::ReadFile(partner.pemPath).c_str());
    ASSERT_TRUE(store->FindCertificate(wanted));
    store->ImportCertificate(tolvane_testing::ReadFile(imported.pemPath).c_str(), {}, false);
    // The root arrives armoured in a QEF file, with 7 magic, 60 header, 4 length and 2 block
    // bytes, 73 in total, before the certificate. The export checked below equals the bare DER, so
    // the import must have cut that prefix.
    store->ImportRootCertificates({Text(Armour("QEF", QefFile(pki->root.der, 2)))});
    certs = store->EnumerateCerts();
    // Two from the provider plus two imports. New certificates go to the end, so indexes 0 and 1
    // keep their meaning.
    ASSERT_EQ(4u, certs.size());
    EXPECT_EQ(imported.der, Bin(certs[2]->Export()));
    EXPECT_EQ(pki->root.der, Bin(certs[3]->Export()));
    EXPECT_FALSE(store->SelectCertificateDialog()) << "no GUI: cancelled";

    // PKCS#7 bundles made by openssl: every certificate in order; none.
    const std::string bundle = tolvane_testing::OpensslOutput(
        {"crl2pkcs7", "-nocrl", "-certfile", keyed.pemPath, "-certfile", partner.pemPath, "-outform", "DER"});
    // Passed as bare Base64 without BEGIN and END lines, while the empty bundle below is the PEM
    // that openssl writes by default; both forms have to be accepted.
    store->ImportCertificatePkcs7(tolvane_testing::OpensslOutput({"base64", "-e"}, bundle).c_str());
    const std::string empty = tolvane_testing::OpensslOutput({"crl2pkcs7", "-nocrl"});
    store->ImportCertificatePkcs7(empty.c_str());
    certs = store->EnumerateCerts();
    // The empty bundle adds nothing. The other adds two, although both certificates are in the
    // store already: a PKCS#7 import does not merge duplicates, so 4 becomes 6.
    ASSERT_EQ(6u, certs.size());
    EXPECT_EQ(keyed.der, Bin(certs[4]->Export()));
    EXPECT_EQ(partner.der, Bin(certs[5]->Export()));

    // A key without a certificate fails the whole call.
    provider.keys.push_back(std::make_shared<provider_tests::ScriptedKey>(L"no certificate", 1));
    // The first key is still fine, yet error 220 is thrown and no partly filled store comes back.
    // This comes last because the extra key spoils the provider for further calls.
    EXPECT_EQ(220, tolvane_tests::Caught([&] { provider.HandleUnsupportedCertStore(); }).GetErrorNumber());
}

// The base installation: into the certificate's key, else as a partner;
// when that reports 221 (the card lacks the issuing CA) the issuer found
// among the root files is imported and the installation tried once more.
TEST_F(Summary, IssuerRetryOn221) {
    tolvane_testing::CertSpec spec;
    spec.subject = "/CN=Partner To Be";
    spec.serialHex = "41";
    spec.extensions = SmallPki::EndExtensions();
    const std::string pem = tolvane_testing::ReadFile(Issue("retry", spec).pemPath);
    // Plays back one scripted error per partner import; calls beyond the end of the list succeed.
    // The provider is given no keys, which leads the installation to the partner route.
    struct PartnerProvider : provider_tests::ScriptedProvider {
        std::vector<int> errors;  // what each partner import throws (0: it works)
        int imports = 0;
        void ImportPartnerCertificateImpl(const qelstd::QELBasicString<char>&) override {
            const int error = imports < static_cast<int>(errors.size()) ? errors[static_cast<size_t>(imports)] : 0;
            // Counted before the throw, so failed imports are included in the number the table
            // expects.
            ++imports;
            if (error)
                throw TolvaneLib::TolvaneException(error, L"partner import failed", 0);
        }
    };
    // Keeps the base class's ImportCertificate, which is what is tested here, and replaces what
    // surrounds it: the store lists no certificates, and root imports are recorded as DER instead
    // of being carried out.
    struct BaseStore : TolvaneLib::ICertStore {
        std::vector<std::string> roots;
        TolvaneLib::CertList EnumerateCerts() override { return {}; }
        void ImportRootCertificate(const TolvaneLib::RootCertificate& root) override {
            roots.push_back(Bin(root.m_der));
        }
    };
    // The numbers after the errors are the expected partner imports, root imports and final error.
    // For {221, 221} the first import fails, the root is imported, the second import fails too and
    // its 221 reaches the caller: 2, 1, 221. Error 229 triggers neither a root import nor a second
    // try.
    const struct {
        const char* what;
        std::vector<int> errors;
        int imports;
        size_t roots;
        int error;
    } rows[] = {
        {"works", {0}, 1, 0, 0},
        {"221, then works", {221, 0}, 2, 1, 0},
        {"221 twice: once more only", {221, 221}, 2, 1, 221},
        {"another error", {229}, 1, 0, 229},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // New for each row, so the counters start at zero. The store holds a plain pointer to the
        // provider, which is declared first and thus destroyed last.
        PartnerProvider provider;
        provider.errors = row.errors;
        BaseStore store;
        store.m_provider = &provider;
        // Stays 0 when nothing is thrown, which is how the table marks success.
        int error = 0;
        try {
            store.ImportCertificate(pem.c_str(), {Text(pki->RootPem())}, false);
        } catch (const TolvaneLib::TolvaneException& e) {
            error = e.GetErrorNumber();
        }
        EXPECT_EQ(row.error, error);
        EXPECT_EQ(row.imports, provider.imports);
        // ASSERT, because roots[0] is read next.
        ASSERT_EQ(row.roots, store.roots.size());
        if (row.roots > 0) {
            EXPECT_EQ(pki->root.der, store.roots[0]);
        }
    }

    // Stores without their provider: 101, not a crash.
    BaseStore orphan;
    EXPECT_EQ(101, tolvane_tests::Caught([&] { orphan.ImportPartnerCertificate(pem.c_str()); }).GetErrorNumber());
    // The PKCS#11 store, too, is made without a provider. The message is compared in full, so its
    // wording, including the name of the method, is part of what this test fixes.
    TolvaneLib::CertStorePkcs11 pkcs11(false);
    EXPECT_EQ(L"CertStorePkcs11::EnumerateCerts provider is not set in this store object!",
              std::wstring(tolvane_tests::Caught([&] { pkcs11.EnumerateCerts(); }).GetErrorMessage().c_str()));
}

}  // namespace
