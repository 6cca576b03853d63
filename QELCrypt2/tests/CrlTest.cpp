// CRLs made with `openssl ca -gencrl` (reason codes, removeFromCRL, an
// invalidity date, a certificate hold, no nextUpdate, no CRL number, a delta
// indicator, a critical extension OpenSSL does not know) read as `openssl
// crl` shows them; the lookup of certificates on the whole serial number and
// the issuer; copies (deep and sharing), ownership and import failures.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CryptTestSupport.h"
#include "QELCrypt2/CryptException.h"
#include "QELCrypt2/CryptHash.h"
#include "QELCrypt2/X509Certificate.h"
#include "QELCrypt2/X509Crl.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"

using crypttest::Bytes;
using crypttest::CertOf;
using crypttest::CrlDer;
using crypttest::CrlOf;
using crypttest::FailureOf;
using crypttest::Field;
using crypttest::IsoTime;
using crypttest::Lines;
using crypttest::Narrow;
using crypttest::S;
using crypttest::ShownExtension;
using crypttest::Trim;
using crypttest::U;
using QELCrypt2Lib::X509Certificate;
using QELCrypt2Lib::X509Crl;
using QELCrypt2Lib::X509CrlItem;
using tolvane_testing::IssuedCert;
using tolvane_testing::OpensslOutput;
using tolvane_testing::TestPki;

namespace {

// The issuer text is compared character for character with GetIssuerStringX500(), so changing any
// of these flags changes the expected string. There is no dn_rev among them, so the name parts
// stay in their encoded order.
const char kNameOpt[] = "esc_2253,esc_ctrl,use_quote,utf8,dump_unknown,dump_der,sep_comma_plus";

// One entry of `openssl crl -text`.
struct ShownEntry {
    // The -1 defaults carry meaning: X509CrlItem also reports -1 for a missing reason, so an entry
    // shown without a reason line compares equal with no special case.
    long revoked = -1;
    long reason = -1;
};

// Turns the reason text printed by openssl into its CRLReason number. The numbers skip 7, which
// the standard leaves unused.
long ReasonCode(const std::string& text) {
    static const std::map<std::string, long> kCodes{
        {"Unspecified", 0},         {"Key Compromise", 1},         {"CA Compromise", 2},    {"Affiliation Changed", 3},
        {"Superseded", 4},          {"Cessation Of Operation", 5}, {"Certificate Hold", 6}, {"Remove From CRL", 8},
        {"Privilege Withdrawn", 9}, {"AA Compromise", 10}};
    const auto found = kCodes.find(text);
    // An unknown text gives -2, not -1. Otherwise a reason missing from the table would pass as
    // "no reason" and could match an item that has none.
    return found == kCodes.end() ? -2 : found->second;
}

// Seconds since 1970 of OpenSSL's RFC 822 date text ("Jan  1 00:00:00 2024 GMT").
long Rfc822Time(const std::string& text) {
    // Zeroed because strptime fills in only the fields its format names, and timegm reads the
    // others too.
    struct tm t = {};
    // A blank in the format matches any run of blanks, so the double space before a one-digit day
    // is accepted.
    if (!strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &t))
        return -1;
    // timegm takes the fields as UTC, where mktime would apply the local time zone. The example
    // above gives 1704067200.
    return static_cast<long>(timegm(&t));
}

// The entries of `openssl crl -text` by serial number (upper-case
// hexadecimal as openssl prints it).
std::map<std::string, ShownEntry> ShownEntries(const std::string& text) {
    // Works as a small state machine: a serial number line opens an entry, and the lines after it
    // fill that entry until the next one. The rfind(..., 0) == 0 tests mean "starts with", so they
    // match only lines that arrive without their indentation.
    std::map<std::string, ShownEntry> entries;
    std::string serial;
    bool reasonNext = false;
    for (const std::string& line : Lines(text)) {
        // openssl prints this label twice, in the header and again after the list. The check for
        // collected entries lets the first one pass. A CRL without entries is read to its end and
        // gives an empty map.
        if (line.rfind("Signature Algorithm:", 0) == 0 && !entries.empty())
            break;  // the signature after the list
        if (line.rfind("Serial Number: ", 0) == 0) {
            // 15 is the length of "Serial Number: ", just as 17 below is that of "Revocation Date:
            // ".
            serial = line.substr(15);
            entries[serial] = ShownEntry();
        } else if (!serial.empty() && line.rfind("Revocation Date: ", 0) == 0) {
            entries[serial].revoked = Rfc822Time(line.substr(17));
        } else if (!serial.empty() && line.rfind("X509v3 CRL Reason Code:", 0) == 0) {
            // The reason stands on the line after its label, so the flag carries over to the next
            // turn of the loop.
            reasonNext = true;
        } else if (reasonNext) {
            // Clearing the flag straight after this keeps later lines of the entry, such as an
            // invalidity date, from being read as reasons.
            entries[serial].reason = ReasonCode(line);
            reasonNext = false;
        }
    }
    return entries;
}

// A PKI whose certificates are revoked in every way openssl ca offers,
// shared by the suite (each openssl run takes time).
class CryptCrl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The fixture's objects are created here and freed in TearDownTestSuite, so the tests
        // share one CA and its files. What a test changes in them stays changed for the tests that
        // run later.
        pki = new TestPki;
        certs = new std::map<std::string, IssuedCert>;
        for (const char* stem : {"keycomp", "removed", "invalidity", "noreason", "hold", "good"})
            (*certs)[stem] = pki->Issue(stem, std::string("/CN=") + stem);
        // All revocations happen before any test generates a CRL, so each CRL from this CA lists
        // the same five certificates. "good" is never revoked and serves as the unlisted one.
        pki->Revoke(certs->at("keycomp"), "keyCompromise");
        pki->Revoke(certs->at("removed"), "removeFromCRL");
        // The empty reason is no gap: -crl_compromise itself sets the key compromise reason along
        // with the invalidity date, and -crl_hold below likewise sets the certificate hold reason.
        pki->Revoke(certs->at("invalidity"), "", {"-crl_compromise", "20240101000000Z"});
        pki->Revoke(certs->at("noreason"));
        pki->Revoke(certs->at("hold"), "", {"-crl_hold", "holdInstructionReject"});
    }
    static void TearDownTestSuite() {
        delete certs;
        delete pki;
    }

    static TestPki* pki;
    static std::map<std::string, IssuedCert>* certs;
};

TestPki* CryptCrl::pki = nullptr;
std::map<std::string, IssuedCert>* CryptCrl::certs = nullptr;

// Everything the class parses, and the entry of every certificate, against
// openssl's print options and -text; the number of entries openssl shows.
size_t ExpectEqualOpenssl(const X509Crl& crl, const std::string& pem, const std::map<std::string, IssuedCert>& certs) {
    // Two runs are needed because neither output holds everything: this one gives name=value
    // fields, while -text gives the entries, the extensions and the decimal CRL number.
    const std::string fields =
        OpensslOutput({"crl", "-in", pem, "-noout", "-issuer", "-lastupdate", "-nextupdate", "-crlnumber",
                       "-fingerprint", "-sha1", "-dateopt", "iso_8601", "-nameopt", kNameOpt});
    const std::string text = OpensslOutput({"crl", "-in", pem, "-noout", "-text"});
    EXPECT_EQ(Field(fields, "issuer"), Narrow(crl.GetIssuerStringX500()));
    EXPECT_EQ(IsoTime(Field(fields, "lastUpdate")), crl.GetThisUpdate());
    // Without a nextUpdate, GetNextUpdate() returns the time of parsing, which openssl cannot
    // show. The caller checks that case against the clock instead.
    if (Field(fields, "nextUpdate") != "NONE") {
        EXPECT_EQ(IsoTime(Field(fields, "nextUpdate")), crl.GetNextUpdate());
    }
    EXPECT_EQ(tolvane_testing::HexOfColons(Field(fields, "SHA1 Fingerprint")), crl.GetSHA1HashHex());
    const std::string number = Field(fields, "crlNumber");
    // openssl writes the number with a 0x prefix, so "0x0100" is compared as "0100". "<NONE>" has
    // to be sorted out first, since cutting two characters from it would leave "ONE>".
    EXPECT_EQ(number == "<NONE>" ? "" : number.substr(2), crl.GetCRLNumberHex());
    const auto shownNumber = ShownExtension(text, "X509v3 CRL Number");
    EXPECT_EQ(shownNumber.present ? shownNumber.lines.at(0) : "", crl.GetCRLNumberDec());
    // The key identifier is the line of hex pairs (an issuer and serial
    // stand on lines of their own).
    std::string keyId;
    // If no line consists of hex pairs alone, keyId stays empty, and the class must return an
    // empty string as well.
    for (const std::string& line : ShownExtension(text, "X509v3 Authority Key Identifier").lines)
        if (line.find_first_not_of("0123456789ABCDEF:") == std::string::npos)
            keyId = tolvane_testing::HexOfColons(line);
    EXPECT_EQ(keyId, crl.GetAuthorityKeyIdStringHex());
    // GetVersion() returns the encoded value, which counts from zero: 1 stands for the CRL that
    // openssl shows as "Version 2 (0x1)".
    EXPECT_NE(std::string::npos, text.find("Version " + std::to_string(crl.GetVersion() + 1) + " ("));
    // The newline at the end makes the whole name count. Without it, a name cut short would still
    // be found as a prefix.
    EXPECT_NE(std::string::npos, text.find("Signature Algorithm: " + crl.GetSignatureAlgorithmName() + "\n"));
    // A fixed expectation, not taken from openssl's output: a CRL passed in here must be signed
    // with SHA-256.
    EXPECT_EQ("sha256", crl.GetHashAlgorithmName());
    // Critical extensions as openssl marks them, but those its CRL
    // processing handles.
    bool unhandled = false;
    for (const std::string& line : Lines(text)) {
        const std::string shown = Trim(line);
        const size_t mark = shown.rfind(": critical");
        // ": critical" is 10 characters long, so the sum equals the line's length only when the
        // mark ends the line.
        if (mark == std::string::npos || mark + 10 != shown.size())
            continue;
        const std::string name = shown.substr(0, mark);
        // "1.2.3.4.5: critical" yields the name 1.2.3.4.5, which is not on this list, so the flag
        // is set. "X509v3 Delta CRL Indicator: critical" is on it and leaves the flag alone. The
        // scan covers the whole text, so extensions of single entries count too.
        unhandled = unhandled || (name != "X509v3 Authority Key Identifier" && name != "X509v3 Delta CRL Indicator" &&
                                  name != "X509v3 Issuing Distribution Point" && name != "X509v3 Certificate Issuer");
    }
    EXPECT_EQ(unhandled, crl.HasUnhandledCriticalExtension());

    const std::map<std::string, ShownEntry> entries = ShownEntries(text);
    for (const auto& named : certs) {
        SCOPED_TRACE(named.first);
        const X509Certificate cert = CertOf(named.second);
        // The serial number text is the key, so GetSerialNumberStringHex() has to produce the same
        // digits and letter case as openssl.
        const auto shown = entries.find(cert.GetSerialNumberStringHex());
        X509CrlItem item;
        EXPECT_EQ(shown != entries.end(), crl.IsPresent(cert));
        EXPECT_EQ(shown != entries.end(), crl.GetCrlItem(cert, item));
        // An unlisted certificate has no entry to compare, and GetCrlItem has not filled the item.
        if (shown == entries.end())
            continue;
        EXPECT_EQ(shown->second.revoked, item.GetRevocationTime());
        EXPECT_EQ(shown->second.reason, item.GetReason());
    }
    // Counts what openssl lists, including serial numbers that belong to none of the given
    // certificates. Comparing the result with a fixed number therefore also exposes a missing or
    // surplus entry.
    return entries.size();
}

TEST_F(CryptCrl, EveryKindOfCrlReadsAsOpensslShowsIt) {
    struct Case {
        const char* name;
        TestPki::CrlOptions options;
    };
    TestPki::CrlOptions plain;
    TestPki::CrlOptions noNumber;
    noNumber.crlNumber = false;
    TestPki::CrlOptions noNextUpdate;
    noNextUpdate.nextUpdate.clear();
    TestPki::CrlOptions delta;
    // The bytes are a DER INTEGER: tag 02, length 01, value 5, the base CRL number that a delta
    // indicator holds.
    delta.extensions = {"deltaCRL = critical,DER:02:01:05"};
    TestPki::CrlOptions unknownCritical;
    unknownCritical.extensions = {"1.2.3.4.5 = critical,ASN1:NULL"};
    TestPki::CrlOptions issuerOnlyAkid;
    // Asks for the CA's issuer and serial number but not its key identifier, so the extension is
    // present while the key identifier must read as empty.
    issuerOnlyAkid.authorityKeyId = "issuer:always";
    const Case cases[] = {{"plain", plain},
                          {"no-number", noNumber},
                          {"no-next-update", noNextUpdate},
                          {"delta", delta},
                          {"unknown-critical", unknownCritical},
                          {"issuer-only-akid", issuerOnlyAkid}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pem = pki->GenCrl(c.name, c.options);
        const std::string der = CrlDer(pem);
        // Taken before parsing, so that the parse time lies between this value and the clock
        // reading at the check, even if the second changes in between.
        const long before = static_cast<long>(std::time(nullptr));
        const X509Crl crl = CrlOf(der);
        EXPECT_EQ(5u, ExpectEqualOpenssl(crl, pem, *certs));  // all but "good"
        EXPECT_EQ(der, S(crl.Export()));
        if (c.options.nextUpdate.empty()) {
            // No nextUpdate: the moment of parsing.
            EXPECT_GE(crl.GetNextUpdate(), before);
            EXPECT_LE(crl.GetNextUpdate(), static_cast<long>(std::time(nullptr)));
        }
        if (!c.options.crlNumber) {
            EXPECT_EQ("", crl.GetCRLNumberDec());
        }
        if (c.options.authorityKeyId == "issuer:always") {
            EXPECT_TRUE(crl.GetAuthorityKeyId().IsEmpty());
        }
        // Checks the flag against the case name, independently of the text scan in
        // ExpectEqualOpenssl, so a mistake in that scan cannot hide a wrong result.
        EXPECT_EQ(std::string(c.name) == "unknown-critical", crl.HasUnhandledCriticalExtension());
    }
}

TEST_F(CryptCrl, CrlNumberTextsWriteWholeBytes) {
    // Moves the shared CA's counter to 256, the first number that needs a third hex digit. CRLs
    // generated later in the suite count on from there, so other tests must not expect particular
    // numbers.
    tolvane_testing::WriteFile(pki->File("crlnumber"), "0100\n");
    const X509Crl crl = CrlOf(CrlDer(pki->GenCrl("number256", TestPki::CrlOptions())));
    EXPECT_EQ("256", crl.GetCRLNumberDec());
    EXPECT_EQ("0100", crl.GetCRLNumberHex());
}

TEST_F(CryptCrl, LookupNeedsTheIssuerAndTheWholeSerialNumber) {
    const X509Crl crl = CrlOf(CrlDer(pki->GenCrl("lookup", TestPki::CrlOptions())));
    // The same serial number from another CA is not listed.
    TestPki other("/C=CZ/O=Tolvane Test/CN=Another Root");
    const X509Certificate stranger = CertOf(other.Issue("stranger", "/CN=stranger"));
    // Guards the premise: each certificate is the first one its CA issued, so the serial numbers
    // should agree. If they differed, the lookup below would fail for that reason and prove
    // nothing about the issuer.
    ASSERT_EQ(CertOf(certs->at("keycomp")).GetSerialNumberStringHex(), stranger.GetSerialNumberStringHex());
    EXPECT_FALSE(crl.IsPresent(stranger));

    // Serial numbers of 20 bytes that differ only in their first byte.
    TestPki longSerials;
    const std::string tail = "A1B2C3D4E5F60718293A4B5C6D7E8F9012";
    longSerials.SetNextSerial("01" + tail + "00");
    const IssuedCert revoked = longSerials.Issue("revoked", "/CN=revoked");
    // Both numbers share everything after the first byte, so a lookup that compared only the
    // low-order part would report this certificate as revoked. 7F also keeps the top bit clear, so
    // the encoded integer needs no extra leading byte.
    longSerials.SetNextSerial("7F" + tail + "00");
    const IssuedCert kept = longSerials.Issue("kept", "/CN=kept");
    longSerials.Revoke(revoked, "superseded");
    const X509Crl list = CrlOf(CrlDer(longSerials.GenCrl("long", TestPki::CrlOptions())));
    X509CrlItem item;
    EXPECT_TRUE(list.GetCrlItem(CertOf(revoked), item));
    EXPECT_EQ(4, item.GetReason());
    EXPECT_FALSE(list.IsPresent(CertOf(kept)));
    EXPECT_FALSE(list.GetCrlItem(CertOf(kept), item));
    EXPECT_EQ(4, item.GetReason());  // untouched
}

TEST_F(CryptCrl, EmptyCrl) {
    const X509Crl empty;
    EXPECT_TRUE(empty.Export().IsEmpty());
    EXPECT_EQ(nullptr, empty.GetX509Crl());
    EXPECT_EQ(nullptr, empty.GetX509CrlUpRef());
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", empty.GetSHA1HashHex());  // SHA-1 of no bytes
    EXPECT_EQ(L"", empty.GetIssuerStringX500());
    EXPECT_EQ("", empty.GetAuthorityKeyIdStringHex());
    EXPECT_EQ("", empty.GetCRLNumberDec());
    EXPECT_EQ("", empty.GetCRLNumberHex());
    EXPECT_EQ("", empty.GetSignatureAlgorithmName());
    EXPECT_EQ("", empty.GetHashAlgorithmName());
    // Equality needs a CRL on both sides, so an empty object does not even equal itself.
    EXPECT_FALSE(empty.Equals(empty));
    EXPECT_FALSE(empty.HasUnhandledCriticalExtension());
    EXPECT_FALSE(empty.IsPresent(CertOf(certs->at("keycomp"))));
    // A certificate object without a certificate is an error even when the list is empty, whereas
    // a real certificate is simply not present.
    EXPECT_EQ(L"102 cert.GetX509()=NULL", FailureOf([&] { (void)empty.IsPresent(X509Certificate()); }));
    EXPECT_EQ(L"102 pRevoked=NULL", FailureOf([] { X509CrlItem item(nullptr); }));
    const X509CrlItem item;
    // A default item has time 0 and reason -1. Reason 0 would be wrong as a default because it is
    // the valid code "Unspecified".
    EXPECT_EQ(0, item.GetRevocationTime());
    EXPECT_EQ(-1, item.GetReason());
}

TEST_F(CryptCrl, CopiesAndPointerActions) {
    const std::string der = CrlDer(pki->GenCrl("copies", TestPki::CrlOptions()));
    const X509Crl crl = CrlOf(der);
    const X509Crl copy(crl);
    EXPECT_TRUE(copy.Equals(crl));
    // The right side is parsed separately from the same bytes, so equality goes by content and not
    // by the pointer held.
    EXPECT_TRUE(copy == CrlOf(der));
    EXPECT_NE(crl.GetX509Crl(), copy.GetX509Crl());
    EXPECT_EQ(crl.GetCRLNumberDec(), copy.GetCRLNumberDec());
    X509Crl moved(std::move(X509Crl(copy)));
    EXPECT_TRUE(moved.Equals(crl));

    // d2i_X509_CRL advances the pointer it is given, hence a variable of its own.
    const unsigned char* p = U(der);
    X509_CRL* raw = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(nullptr, raw);
    {
        // Each holder in this block has its own reference or its own duplicate. When they are
        // destroyed at the closing brace, the first reference to raw must remain, because the
        // takeover below depends on it.
        const X509Crl shared(raw, QELCrypt2Lib::cptPointerUpRef);
        EXPECT_EQ(raw, shared.GetX509Crl());
        const X509Crl duplicate(raw, QELCrypt2Lib::cptPointerCopy);
        EXPECT_NE(raw, duplicate.GetX509Crl());
        // 3 is none of the known actions. The constructor must throw without consuming the
        // caller's reference, as raw is still used afterwards.
        EXPECT_EQ(L"102 X509Crl::X509Crl: unknown action",
                  FailureOf([&] { X509Crl bad(raw, static_cast<QELCrypt2Lib::PointerTakeoverAction>(3)); }));
        EXPECT_EQ(L"102 pCrl=NULL", FailureOf([] { X509Crl bad(nullptr, QELCrypt2Lib::cptPointerCopy); }));
        // GetX509CrlUpRef() adds a reference that the caller has to free, which the Owner does
        // here.
        const qelssl::Owner<X509_CRL> reference(shared.GetX509CrlUpRef());
        EXPECT_EQ(raw, reference.get());
    }
    // Hands over the reference that d2i_X509_CRL returned. The test must not free raw itself after
    // this.
    const X509Crl owner(raw, QELCrypt2Lib::cptPointerTakeover);  // frees it
    EXPECT_EQ(raw, owner.GetX509Crl());
}

// A reason code extension whose value is no ENUMERATED (here a NULL) reads
// as no reason, and leaves nothing in OpenSSL's error queue.
TEST_F(CryptCrl, UndecodableReasonCodeReadsAsNoReason) {
    // Only the serial number and issuer name of this certificate are used, so that the handmade
    // entry is found by an ordinary lookup.
    const X509Certificate cert = CertOf(certs->at("good"));
    const qelssl::Owner<X509_CRL> crl(X509_CRL_new());
    qelssl::Owner<X509_REVOKED> entry(X509_REVOKED_new());
    const qelssl::Owner<ASN1_TIME> now(X509_gmtime_adj(nullptr, 0));
    // Tag 05 with length 0 is a DER NULL. A proper reason would be an ENUMERATED, for example 0A
    // 01 01 for key compromise.
    static const unsigned char kNull[] = {0x05, 0x00};
    const qelssl::Owner<ASN1_OCTET_STRING> value(ASN1_OCTET_STRING_new());
    ASSERT_TRUE(value && ASN1_OCTET_STRING_set(value.get(), kNull, sizeof kNull));
    // The extension takes a copy of the value, so both owners free their own object.
    const qelssl::Owner<X509_EXTENSION> reason(X509_EXTENSION_create_by_NID(nullptr, NID_crl_reason, 0, value.get()));
    ASSERT_TRUE(crl && entry && reason);
    ASSERT_TRUE(X509_REVOKED_set_serialNumber(entry.get(), X509_get_serialNumber(cert.GetX509())) &&
                X509_REVOKED_set_revocationDate(entry.get(), now.get()) &&
                X509_REVOKED_add_ext(entry.get(), reason.get(), -1));
    // Version 1 encodes a v2 CRL, which entry extensions require. X509_CRL_add0_revoked comes last
    // because it takes ownership of the entry: if an earlier call fails, the Owner still frees it.
    ASSERT_TRUE(X509_CRL_set_version(crl.get(), 1) &&
                X509_CRL_set_issuer_name(crl.get(), X509_get_issuer_name(cert.GetX509())) &&
                X509_CRL_set1_lastUpdate(crl.get(), now.get()) && X509_CRL_add0_revoked(crl.get(), entry.get()));
    entry.release();  // the CRL's now
    // Any key will do because the signature is never verified here. Signing is still needed to
    // fill in the algorithm and signature fields.
    const qelssl::Owner<EVP_PKEY> key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(X509_CRL_sign(crl.get(), key.get(), EVP_sha256()));
    // Empties the queue, so that an error found at the end can only come from the copy or the
    // lookup.
    ERR_clear_error();
    const X509Crl read(crl.get(), QELCrypt2Lib::cptPointerCopy);
    X509CrlItem item;
    ASSERT_TRUE(read.GetCrlItem(cert, item));
    EXPECT_EQ(-1, item.GetReason());
    EXPECT_EQ(0u, ERR_peek_error());
}

// A sharing copy holds the very CRL and parse of its source, costs no
// duplicate, and is on its own once made: whatever replaces the source's
// content (Reset, Import, a failed Import, assignment, swap, destruction)
// leaves the copy as openssl reads the CRL.
TEST_F(CryptCrl, SharingCopiesOutliveTheirSourceAndKeepTheirContent) {
    const std::string pem = pki->GenCrl("shared", TestPki::CrlOptions());
    const std::string der = CrlDer(pem);
    TestPki::CrlOptions noNumber;
    // Leaving out the number makes the second CRL easy to tell from the first: its number text is
    // empty.
    noNumber.crlNumber = false;
    const std::string otherDer = CrlDer(pki->GenCrl("shared-other", noNumber));

    std::unique_ptr<X509Crl> source(new X509Crl(CrlOf(der)));
    // Not a reference of its own, only an address to compare with. It stays valid after the source
    // is gone because the sharing copies hold the CRL.
    X509_CRL* raw = source->GetX509Crl();
    const X509Crl shared = source->CopyWithUpRef();
    // Passing false asks for a sharing copy, the same result as CopyWithUpRef().
    const X509Crl flagged(*source, false);
    const X509Crl deep(*source);
    EXPECT_EQ(raw, shared.GetX509Crl());
    EXPECT_EQ(raw, flagged.GetX509Crl());
    EXPECT_NE(raw, deep.GetX509Crl());
    EXPECT_EQ(&source->GetIssuer(), &shared.GetIssuer());  // one parse, not two

    // Since the copies share the source's parse, Reset must detach the source from it and not
    // clear it in place. The two number checks below show the difference.
    source->Reset();
    EXPECT_EQ(raw, source->GetX509Crl());  // still held, fields cleared
    EXPECT_EQ("", source->GetCRLNumberDec());
    EXPECT_NE("", shared.GetCRLNumberDec());
    source->Import(U(otherDer), static_cast<long>(otherDer.size()));
    EXPECT_EQ(otherDer, S(source->Export()));
    EXPECT_EQ("", source->GetCRLNumberDec());
    // Half of the encoding: the outer length promises more bytes than there are, so decoding
    // fails.
    const std::string notACrl = der.substr(0, der.size() / 2);
    EXPECT_EQ(L"109 ", FailureOf([&] { source->Import(U(notACrl), static_cast<long>(notACrl.size())); }));
    // Content that cannot be decoded leaves the object empty, rather than with the CRL it held
    // before.
    EXPECT_EQ(nullptr, source->GetX509Crl());
    *source = CrlOf(otherDer);
    X509Crl swapped = shared.CopyWithUpRef();
    // Gives the source the first CRL again and leaves the other one in swapped, so that destroying
    // the source below really drops a holder of raw.
    swap(swapped, *source);
    EXPECT_EQ(raw, source->GetX509Crl());
    EXPECT_EQ(otherDer, S(swapped.Export()));
    source.reset();
    swapped = X509Crl();

    // After all those changes, each copy must still agree with openssl in full, entries included,
    // and export the original bytes.
    for (const X509Crl* copy : {&shared, &flagged, &deep}) {
        EXPECT_EQ(5u, ExpectEqualOpenssl(*copy, pem, *certs));
        EXPECT_EQ(der, S(copy->Export()));
    }
    EXPECT_EQ(raw, shared.GetX509Crl());
    // A deep copy of a sharing copy owns a CRL again; an empty CRL's
    // sharing copy is empty.
    EXPECT_NE(raw, X509Crl(shared).GetX509Crl());
    EXPECT_EQ(nullptr, X509Crl().CopyWithUpRef().GetX509Crl());
    EXPECT_FALSE(X509Crl().CopyWithUpRef().Equals(shared));
}

// Sharing copies made, read and dropped on several threads at once: the
// CRL lives as long as its last holder, and every lookup sees the entry
// that openssl shows.
TEST_F(CryptCrl, SharingCopiesAcrossThreads) {
    const std::string der = CrlDer(pki->GenCrl("threads", TestPki::CrlOptions()));
    std::unique_ptr<X509Crl> source(new X509Crl(CrlOf(der)));
    const X509Certificate listed = CertOf(certs->at("keycomp"));
    X509CrlItem expected;
    ASSERT_TRUE(source->GetCrlItem(listed, expected));
    // Holds the CRL before the threads start, so that the source can be destroyed while they run.
    const X509Crl kept = source->CopyWithUpRef();
    std::vector<std::thread> threads;
    // One counter per thread, so no locking is needed. The vector must not grow while the threads
    // write to it.
    std::vector<int> mismatches(4, 0);
    for (size_t t = 0; t < mismatches.size(); ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and stays alive, since the threads are joined before the function ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const X509Crl copy = kept.CopyWithUpRef();
                X509CrlItem item;
                if (!copy.GetCrlItem(listed, item) || item.GetReason() != expected.GetReason() ||
                    item.GetRevocationTime() != expected.GetRevocationTime())
                    ++mismatches[t];
            }
        });
    }
    // Deliberately before the joins: the source drops its reference while the threads may still be
    // copying from kept.
    source.reset();
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::vector<int>(4, 0), mismatches);
    EXPECT_EQ(der, S(kept.Export()));
}

TEST_F(CryptCrl, ImportFailures) {
    const std::string der = CrlDer(pki->GenCrl("imports", TestPki::CrlOptions()));
    X509Crl crl = CrlOf(der);
    // Bad arguments are rejected before anything is replaced, unlike the undecodable content
    // below, which empties the object.
    EXPECT_EQ(L"102 nSize<=0", FailureOf([&] { crl.Import(U(der), 0); }));
    EXPECT_EQ(L"102 pCrl=NULL", FailureOf([&] { crl.Import(nullptr, 10); }));
    EXPECT_EQ(der, S(crl.Export()));  // still held
    const std::string notACrl = der.substr(0, der.size() / 2);
    EXPECT_EQ(L"109 ", FailureOf([&] { crl.Import(U(notACrl), static_cast<long>(notACrl.size())); }));
    EXPECT_EQ(nullptr, crl.GetX509Crl());
    EXPECT_EQ(L"", crl.GetIssuerStringX500());
    // A CRL whose thisUpdate lies before 1970 decodes but cannot be read: the
    // object stays empty.
    const qelssl::Owner<X509_CRL> old([&] {
        const unsigned char* p = U(der);
        return d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    }());
    // One day before the epoch, 31 December 1969, which ASN.1 can express but which gives a
    // negative time in seconds.
    const qelssl::Owner<ASN1_TIME> past(ASN1_TIME_set(nullptr, -86400));
    const qelssl::Owner<EVP_PKEY> key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(X509_CRL_set1_lastUpdate(old.get(), past.get()));
    ASSERT_TRUE(X509_CRL_sign(old.get(), key.get(), EVP_sha256()));  // encodes the CRL anew
    unsigned char* out = nullptr;
    // With a null out pointer, i2d_X509_CRL allocates the buffer, which the owner below frees. A
    // failed encoding would give a length of zero or less and thus the 102 error, so it could not
    // pass for the expected 109.
    const int length = i2d_X509_CRL(old.get(), &out);
    const qelssl::OpensslBytes owned(out);
    EXPECT_EQ(L"109 ", FailureOf([&] { crl.Import(out, length); }));
    // The object was already empty before this import, so the check shows that a CRL that decodes
    // but cannot be read is not kept either.
    EXPECT_EQ(nullptr, crl.GetX509Crl());
}

}  // namespace
