// OCSP responses made offline with `openssl ocsp -index ... -respout`, read
// back and compared with `openssl ocsp -resp_text`; verification verdicts
// compared with `openssl ocsp -respin ... -CAfile`. Hand-made structures come
// from `openssl asn1parse -genconf`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/ocsp.h>

#include "QELOcsp2/OcspException.h"
#include "QELOcsp2/OcspResponse.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/pki/TestPki.h"

namespace {

using QELOcsp2Lib::OcspCertificate;
using QELOcsp2Lib::OcspException;
using QELOcsp2Lib::OcspResponse;
using QELOcsp2Lib::OcspSingleResponse;
using tolvane_testing::IssuedCert;
using tolvane_testing::TestPki;
using tolvane_testing::WriteFile;

// All values of `label` lines in openssl's text, in order.
std::vector<std::string> Fields(const std::string& text, const std::string& label) {
    std::vector<std::string> out;
    // The search resumes one character after each hit, and a value runs from the end of the label
    // to the end of its line. On a last line without a newline, find gives npos and substr takes
    // the rest.
    for (size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
        size_t start = at + label.size();
        out.push_back(text.substr(start, text.find('\n', start) - start));
    }
    return out;
}

time_t DateOf(const std::string& text) {
    // Lets the `date` tool turn openssl's printed time into seconds since 1970, so the expected
    // value does not depend on the code under test. stoll stops at the newline.
    auto r = tolvane_testing::Run({"date", "-u", "-d", text, "+%s"});
    return static_cast<time_t>(std::stoll(r.out));
}

std::string Lower(std::string s) {
    // Brings openssl's hex to the form the getters use: "AB:CD" becomes "abcd". The lambda takes
    // unsigned char because tolower is undefined for negative values.
    s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

OcspResponse Decoded(const std::string& der) {
    // Returned by value. If the copy is not elided, the structure kept by Decode is lost, which
    // changes the path Verify takes but not its verdict.
    OcspResponse r;
    r.Decode(reinterpret_cast<const unsigned char*>(der.data()), static_cast<unsigned>(der.size()));
    return r;
}

// Runs `f` and returns the number of the OcspException it throws, or 0 if it throws nothing. Other
// exceptions pass through and fail the test.
template <class F>
int CodeOf(F f) {
    try {
        f();
    } catch (const OcspException& e) {
        return e.GetErrorNumber();
    }
    return 0;
}

OcspCertificate CertOf(const IssuedCert& c) {
    return OcspCertificate(reinterpret_cast<const unsigned char*>(c.der.data()), static_cast<long>(c.der.size()));
}

// The keys, certificates and two responses are made once for the whole suite, since each needs
// runs of openssl. Tests must leave them unchanged and work on decoded copies.
class OcspResponseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new TestPki();
        // A second root that issued none of the certificates, for the case of an untrusted chain.
        other = new TestPki("/CN=Unrelated Root");
        // The responder is not the CA itself, so it needs the OCSPSigning usage to be accepted as
        // signer for certificates of this root.
        responder =
            new IssuedCert(pki->Issue("responder", "/C=CZ/O=Tolvane Test/CN=Tolvane OCSP Responder",
                                      {"keyUsage = critical,digitalSignature", "extendedKeyUsage = OCSPSigning"}));
        good = new IssuedCert(pki->Issue("good", "/CN=Good"));
        revoked = new IssuedCert(pki->Issue("revoked", "/CN=Revoked"));
        // Must come before the responses are made, or the certificate would be reported as good.
        pki->Revoke(*revoked, "keyCompromise");
        TestPki::OcspOptions byName;
        // No certificate has this serial, so its entry gets the status "unknown". The entries
        // follow the request: good, revoked, unknown.
        byName.unknownSerials = {"0x999"};
        several = pki->OcspResponse(*responder, {*good, *revoked}, byName);
        TestPki::OcspOptions byKey;
        byKey.byKey = true;
        // Gives a response without a nextUpdate, as ResponderByKeyAndWithoutNextUpdate checks.
        byKey.ndays = 0;
        keyed = pki->OcspResponse(*responder, {*good}, byKey);
    }
    static void TearDownTestSuite() {
        delete good;
        delete revoked;
        delete responder;
        delete other;
        delete pki;
    }
    static std::string File(const std::string& der) {
        // The same file is overwritten on each call, so a returned path is good only until the
        // next one.
        const std::string path = pki->File("check.der");
        WriteFile(path, der);
        return path;
    }
    static std::string RespText(const std::string& der) {
        // Only the printed text is wanted, so verification is switched off.
        return pki->Openssl({"ocsp", "-respin", File(der), "-resp_text", "-noverify"});
    }
    // openssl's verdict with the root as trust anchor (or none: -noverify).
    static bool OpensslVerifies(const std::string& der, bool withCa) {
        std::vector<std::string> args{"openssl", "ocsp", "-respin", File(der)};
        // With -no_cert_verify openssl still checks the signature and leaves out only the signer's
        // certificate, which matches Verify without CA certificates.
        if (withCa)
            args.insert(args.end(), {"-CAfile", pki->Root().pemPath});
        else
            args.push_back("-no_cert_verify");
        auto r = tolvane_testing::Run(args);
        // The verdict is taken from the message on stderr, not from the exit status.
        return r.err.find("Response verify OK") != std::string::npos;
    }
    // A DER structure from an asn1parse -genconf text.
    static std::string GenConf(const std::string& conf) {
        const std::string path = pki->File("gen.cnf");
        WriteFile(path, conf);
        // -noout drops the parse listing, so standard output carries nothing but the DER bytes.
        return pki->Openssl({"asn1parse", "-genconf", path, "-noout", "-out", "/dev/stdout"});
    }
    // A minimal successful response with one single response; the
    // placeholders are filled in by the callers.
    static std::string Handmade(const std::string& responderId, const std::string& sigAlg,
                                const std::string& singleTimes, const std::string& moreSections = "") {
        // `singleTimes` must end with a newline, because the next section header follows it
        // directly; `moreSections` goes last and may define sections named in `responderId`. The
        // signature is a placeholder and no certificate is included, so the result can be decoded
        // but not verified.
        return GenConf(
            "asn1=SEQUENCE:resp\n[resp]\nstatus=ENUMERATED:0\nbytes=EXPLICIT:0,SEQUENCE:rb\n"
            "[rb]\ntype=OID:basicOCSPResponse\nresp=OCTWRAP,SEQUENCE:basic\n"
            "[basic]\ntbs=SEQUENCE:tbs\nalg=SEQUENCE:alg\nsig=FORMAT:HEX,BITSTRING:00\n"
            "[tbs]\nrid=" +
            responderId +
            "\nproduced=GENTIME:20240301120000Z\n"
            "responses=SEQUENCE:responses\n[responses]\nr1=SEQUENCE:single\n"
            "[single]\ncertid=SEQUENCE:certid\nstatus=IMPLICIT:0,NULL\n" +
            singleTimes +
            "[certid]\nalg=SEQUENCE:sha1alg\n"
            "nh=FORMAT:HEX,OCTETSTRING:0102030405060708090A0B0C0D0E0F1011121314\n"
            "kh=FORMAT:HEX,OCTETSTRING:1112131415161718191A1B1C1D1E1F2021222324\nserial=INTEGER:0x01F4\n"
            "[sha1alg]\noid=OID:sha1\n[alg]\noid=OID:" +
            sigAlg + "\n" + moreSections);
    }

    // Plain pointers, because the objects are created in SetUpTestSuite and deleted in
    // TearDownTestSuite rather than at program start and end.
    static TestPki* pki;
    static TestPki* other;
    static IssuedCert *responder, *good, *revoked;
    static std::string several, keyed;
};

TestPki* OcspResponseTest::pki;
TestPki* OcspResponseTest::other;
IssuedCert *OcspResponseTest::responder, *OcspResponseTest::good, *OcspResponseTest::revoked;
std::string OcspResponseTest::several, OcspResponseTest::keyed;

TEST_F(OcspResponseTest, SeveralSingleResponsesMatchOpensslText) {
    const std::string text = RespText(several);
    OcspResponse r = Decoded(several);
    EXPECT_EQ(r.m_eStatus, 0);
    EXPECT_EQ(r.GetStatusString(), "successful");
    // The first match is the one wanted here and below: the text of the embedded certificate comes
    // later and repeats labels such as the signature algorithm.
    EXPECT_EQ(r.GetProducedAt(), DateOf(Fields(text, "Produced At: ")[0]));
    EXPECT_EQ(r.GetSignatureAlgorithmName(), Fields(text, "Signature Algorithm: ")[0]);
    EXPECT_NE(r.GetResponderName().find(L"CN=Tolvane OCSP Responder"), std::wstring::npos);
    // A responder is given by name or by key, so the other field must stay empty.
    EXPECT_TRUE(r.GetResponderKeyHash().IsEmpty());
    ASSERT_NE(r.GetResponderCertificate(), nullptr);
    EXPECT_TRUE(*r.GetResponderCertificate() == CertOf(*responder));

    const auto& singles = r.GetSingleResponses();
    // Asserted, not just expected, because the loop below indexes three entries.
    ASSERT_EQ(singles.GetSize(), 3u);
    const auto serials = Fields(text, "Serial Number: ");
    const auto statuses = Fields(text, "Cert Status: ");
    const auto thisUpdates = Fields(text, "This Update: ");
    const auto nextUpdates = Fields(text, "Next Update: ");
    const auto nameHashes = Fields(text, "Issuer Name Hash: ");
    const auto keyHashes = Fields(text, "Issuer Key Hash: ");
    const char* expectedStatus[] = {"good", "revoked", "unknown"};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const OcspSingleResponse& s = singles[i];
        EXPECT_EQ(statuses[i], expectedStatus[i]);
        // The request order good, revoked, unknown matches OpenSSL's status numbers 0, 1 and 2, so
        // the index serves as the expected value.
        EXPECT_EQ(s.GetCertStatus(), static_cast<int>(i));
        // Both sides print serials as upper-case whole bytes and need no conversion, unlike the
        // hashes below.
        EXPECT_EQ(s.GetCertificateSerialNumberHex(), serials[i]);
        EXPECT_EQ(s.m_dtThisUpdate, DateOf(thisUpdates[i]));
        EXPECT_EQ(s.m_dtNextUpdate, DateOf(nextUpdates[i]));
        EXPECT_EQ(s.GetIssuerNameHashHex(), Lower(nameHashes[i]));
        EXPECT_EQ(s.GetIssuerKeyHashHex(), Lower(keyHashes[i]));
    }
    // An entry that is not revoked keeps the defaults set by the constructor.
    EXPECT_EQ(singles[0].GetRevocationTime(), 0);
    EXPECT_EQ(singles[0].GetRevocationReason(), -1);
    EXPECT_EQ(singles[1].GetRevocationTime(), DateOf(Fields(text, "Revocation Time: ")[0]));
    // openssl prints a number after the name, so only the 13 letters of the name are compared.
    EXPECT_EQ(Fields(text, "Revocation Reason: ")[0].substr(0, 13), "keyCompromise");
    EXPECT_EQ(singles[1].GetRevocationReason(), OCSP_REVOKED_STATUS_KEYCOMPROMISE);
    // 0x999 is 9 * 256 + 9 * 16 + 9 = 2457.
    EXPECT_EQ(singles[2].GetCertificateSerialNumberDec(), "2457");
}

TEST_F(OcspResponseTest, ResponderByKeyAndWithoutNextUpdate) {
    const std::string text = RespText(keyed);
    OcspResponse r = Decoded(keyed);
    EXPECT_TRUE(r.GetResponderName().empty());
    const auto& hash = r.GetResponderKeyHash();
    // The stored hash keeps its DER header: tag 0x04, length 0x14 (20), then the 20 bytes that
    // openssl prints.
    ASSERT_EQ(hash.GetSize(), 22u);
    EXPECT_EQ(hash[0], 0x04);
    EXPECT_EQ(hash[1], 0x14);
    const std::string hex = tolvane_testing::HexLower(hash.GetData() + 2, 20);
    EXPECT_EQ(hex, Lower(Fields(text, "Responder Id: ")[0]));
    ASSERT_NE(r.GetResponderCertificate(), nullptr);
    EXPECT_TRUE(*r.GetResponderCertificate() == CertOf(*responder));
    ASSERT_EQ(r.GetSingleResponses().GetSize(), 1u);
    // An absent nextUpdate is stored as 0; the last check confirms that openssl sees none either.
    EXPECT_EQ(r.GetSingleResponses()[0].m_dtNextUpdate, 0);
    EXPECT_TRUE(Fields(text, "Next Update: ").empty());
}

TEST_F(OcspResponseTest, VerificationAgreesWithOpenssl) {
    qelstd::QELVector<OcspCertificate> root;
    root.Add(CertOf(pki->Root()));
    qelstd::QELVector<OcspCertificate> rootTwice = root;
    rootTwice.Add(CertOf(pki->Root()));
    qelstd::QELVector<OcspCertificate> unrelated;
    unrelated.Add(CertOf(other->Root()));
    qelstd::QELVector<OcspCertificate> none;

    // A response whose signature has one bit changed.
    std::string tampered = several;
    {
        // The signature is decoded only to find its bytes in the encoding. Changing one of them in
        // place alters no tag or length, so the response still decodes and just the signature
        // check fails.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(several.data());
        qelssl::Owner<OCSP_RESPONSE> resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(several.size())));
        qelssl::Owner<OCSP_BASICRESP> bs(OCSP_response_get1_basic(resp.get()));
        const ASN1_OCTET_STRING* sig = OCSP_resp_get0_signature(bs.get());
        std::string sigBytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sig)), ASN1_STRING_length(sig));
        size_t at = tampered.find(sigBytes);
        ASSERT_NE(at, std::string::npos);
        tampered[at + 10] = static_cast<char>(tampered[at + 10] ^ 0x01);
    }

    // `code` is the expected error number, with 0 for acceptance. A wrong signature gives 117 with
    // or without CA certificates, while a root that did not issue the responder gives 118.
    const struct {
        const char* name;
        const std::string* der;
        qelstd::QELVector<OcspCertificate>* cas;
        int code;
    } cases[] = {
        {"no CA certificates", &several, nullptr, 0},
        {"empty CA vector", &several, &none, 0},
        {"root as CA", &several, &root, 0},
        {"root listed twice", &several, &rootTwice, 0},
        {"responder by key, root as CA", &keyed, &root, 0},
        {"unrelated CA", &several, &unrelated, 118},
        {"tampered, no CA", &tampered, nullptr, 117},
        {"tampered, root as CA", &tampered, &root, 117},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Decoded anew for each case, so no case sees what an earlier Verify stored in the object.
        OcspResponse r = Decoded(*c.der);
        EXPECT_EQ(CodeOf([&] { r.Verify(c.cas, false); }), c.code);
        // A copy does not carry what Decode decoded and decodes the stored
        // bytes again: the same verdict.
        OcspResponse copy(r);
        EXPECT_EQ(CodeOf([&] { copy.Verify(c.cas, false); }), c.code);
        // OpensslVerifies knows only the suite's own root, so the unrelated CA has no counterpart
        // there and is left out of the comparison.
        const bool withCa = c.cas && !c.cas->IsEmpty() && c.cas != &unrelated;
        if (c.cas != &unrelated) {
            EXPECT_EQ(OpensslVerifies(*c.der, withCa), c.code == 0);
        }
    }

    // Verify checks the stored bytes: bytes replaced after Decode are the
    // ones verified, and the other way round.
    OcspResponse replaced = Decoded(several);
    // The object still keeps the structure of the good response, but its bytes no longer match, so
    // Verify must decode the new ones.
    replaced.m_aResponse =
        qelstd::QELArray<unsigned char>(reinterpret_cast<const unsigned char*>(tampered.data()), tampered.size());
    EXPECT_EQ(CodeOf([&] { replaced.Verify(&root, false); }), 117);
    OcspResponse restored = Decoded(tampered);
    restored.m_aResponse =
        qelstd::QELArray<unsigned char>(reinterpret_cast<const unsigned char*>(several.data()), several.size());
    // The times come from the decoded tampered response, which differs from the good one only in
    // its signature, so the time check passes too.
    EXPECT_EQ(CodeOf([&] { restored.Verify(&root, false); }), 0);
}

TEST_F(OcspResponseTest, TimeCheckOfVerify) {
    OcspResponse r = Decoded(several);
    // Only the second of three entries is expired, which shows that Verify looks beyond the first.
    // One hour is well past the 300 seconds of slack. The stored bytes are unchanged, so the
    // signature still holds.
    r.m_vSingleResponses[1].m_dtNextUpdate = time(nullptr) - 3600;
    EXPECT_EQ(CodeOf([&] { r.Verify(nullptr, false); }), 138);
    EXPECT_EQ(CodeOf([&] { r.Verify(nullptr, true); }), 0);
}

TEST_F(OcspResponseTest, ValidityWindowEdges) {
    // The checks read the clock themselves; a pass is repeated when the
    // second changed on the way, so every edge is exact.
    const long long kStep = 300;
    // The pairs at 300 and 301 seconds pin down both edges as inclusive. In the last case both
    // times lie within the slack, so only their wrong order can cause the refusal.
    const struct {
        const char* name;
        long long thisUpdate;  // relative to now
        long long nextUpdate;  // relative to now; 0: absent
        bool current;
    } cases[] = {
        {"nextUpdate 300 s ago", -7200, -300, true},
        {"nextUpdate 301 s ago", -7200, -301, false},
        {"no nextUpdate, a year old", -365LL * 86400, 0, true},
        {"thisUpdate 300 s ahead", 300, 0, true},
        {"thisUpdate 301 s ahead", 301, 0, false},
        {"nextUpdate before thisUpdate", -100, -200, false},
    };
    OcspResponse r = Decoded(several);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case, so changed times do not carry over.
        OcspSingleResponse s = r.GetSingleResponses()[0];
        int code = 0;
        for (;;) {
            const time_t now = time(nullptr);
            s.m_dtThisUpdate = now + c.thisUpdate;
            // 0 in the table means "no nextUpdate" and must stay 0, not become the current time.
            s.m_dtNextUpdate = c.nextUpdate ? now + c.nextUpdate : 0;
            code = CodeOf([&] { s.CheckValidity(kStep); });
            if (time(nullptr) == now)
                break;
        }
        EXPECT_EQ(code, c.current ? 0 : 138);
    }
    OcspSingleResponse s = r.GetSingleResponses()[0];
    // A thisUpdate of 0 is refused at once, before the clock is read.
    s.m_dtThisUpdate = 0;
    EXPECT_EQ(CodeOf([&] { s.CheckValidity(300); }), 138);
}

TEST_F(OcspResponseTest, NonSuccessfulResponse) {
    // Without a basic response only the status is encoded.
    qelssl::Owner<OCSP_RESPONSE> tryLater(OCSP_response_create(OCSP_RESPONSE_STATUS_TRYLATER, nullptr));
    unsigned char* out = nullptr;
    // With `out` null i2d allocates the buffer. The string copies it before outOwner frees it
    // below.
    int n = i2d_OCSP_RESPONSE(tryLater.get(), &out);
    qelssl::OpensslBytes outOwner(out);
    std::string der(reinterpret_cast<char*>(out), n);
    outOwner.reset();
    tryLater.reset();

    OcspResponse r = Decoded(der);
    EXPECT_EQ(r.m_eStatus, OcspResponse::ocspRespStatusTryLater);
    EXPECT_EQ(r.GetStatusString(), OCSP_response_status_str(OCSP_RESPONSE_STATUS_TRYLATER));
    EXPECT_TRUE(r.GetSingleResponses().IsEmpty());
    EXPECT_EQ(r.GetProducedAt(), 0);
    EXPECT_EQ(r.GetResponderCertificate(), nullptr);
    // The status is checked first, so the code is 115 and not the 107 for missing entries.
    EXPECT_EQ(CodeOf([&] { r.Verify(nullptr, false); }), 115);
    // The outer response decodes, but there is no basic response to extract.
    EXPECT_EQ(CodeOf([&] { r.GetBasicResponse(); }), 111);
}

TEST_F(OcspResponseTest, EqualityCopiesAndHashes) {
    OcspResponse a = Decoded(several);
    OcspResponse copy(a);
    // These changes must not matter, because equality looks at the encoded bytes alone.
    copy.m_vSingleResponses[0].m_dtThisUpdate = 1;
    copy.m_eStatus = 3;
    EXPECT_TRUE(a == copy);
    EXPECT_TRUE(a.Equals(copy));
    std::string changed = several;
    // Alters one bit of the last byte, no tag or length, so the result still decodes but is no
    // longer equal.
    changed[changed.size() - 1] = static_cast<char>(changed.back() ^ 0x01);
    OcspResponse b = Decoded(changed);
    EXPECT_TRUE(a != b);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.Encode().GetData()), a.Encode().GetSize()), several);

    // SHA-1 of the DER as sha1sum computes it; of nothing for an empty object.
    const std::string sum = tolvane_testing::Run({"sha1sum", File(several)}).out.substr(0, 40);
    EXPECT_EQ(a.GetSHA1HashHex(), sum);
    const std::string empty = tolvane_testing::Run({"sha1sum", "/dev/null"}).out.substr(0, 40);
    EXPECT_EQ(OcspResponse().GetSHA1HashHex(), empty);

    OcspResponse assigned;
    assigned = a;
    // Self-assignment must leave the object intact; without the guard the certificate would be
    // touched while being copied.
    assigned = assigned;
    ASSERT_NE(assigned.GetResponderCertificate(), nullptr);
    // Each object owns a certificate of its own, so the Reset of `a` below cannot affect
    // `assigned`.
    EXPECT_NE(assigned.GetResponderCertificate(), a.GetResponderCertificate());
    a.Reset();
    EXPECT_TRUE(assigned == copy);
    EXPECT_EQ(a.GetResponderCertificate(), nullptr);
}

TEST_F(OcspResponseTest, HandmadeStructures) {
    const std::string byName = "EXPLICIT:1,SEQUENCE:rname\n";
    const std::string nameSections =
        "[rname]\nset=SET:rdn\n[rdn]\nseq=SEQUENCE:cn\n[cn]\noid=OID:commonName\nvalue=UTF8:Handmade\n";
    // 40 hex digits make the 20 bytes of a SHA-1 hash; the 64 of key32 make 32 bytes, which Parse
    // must refuse.
    const std::string key20 = "EXPLICIT:2,FORMAT:HEX,OCTETSTRING:" + std::string(40, 'A') + "\n";
    const std::string key32 = "EXPLICIT:2,FORMAT:HEX,OCTETSTRING:" + std::string(64, 'B') + "\n";
    const std::string times = "this=GENTIME:20240301120000Z\n";
    {
        OcspResponse r = Decoded(Handmade(key20, "ecdsa-with-SHA256", times));
        EXPECT_EQ(r.GetResponderKeyHash().GetSize(), 22u);
        EXPECT_EQ(r.GetResponderCertificate(), nullptr);
        // The serial in Handmade is 0x01F4 = 256 + 244 = 500, and in hex it keeps the leading zero
        // of its first byte.
        EXPECT_EQ(r.GetSingleResponses()[0].GetCertificateSerialNumberDec(), "500");
        EXPECT_EQ(r.GetSingleResponses()[0].GetCertificateSerialNumberHex(), "01F4");
        EXPECT_EQ(r.GetSingleResponses()[0].GetIssuerNameHashHex(), "0102030405060708090a0b0c0d0e0f1011121314");
        // No certificate to verify with.
        EXPECT_EQ(CodeOf([&] { r.Verify(nullptr, true); }), 118);
    }
    {
        // `byName` refers to the section rname, so nameSections has to be passed along with it.
        OcspResponse r = Decoded(Handmade(byName, "ecdsa-with-SHA256", times, nameSections));
        EXPECT_EQ(r.GetResponderName(), L"CN=Handmade");
    }
    {
        // A thisUpdate outside the times the library can hold (before 1970)
        // is never current.
        OcspResponse r = Decoded(Handmade(key20, "ecdsa-with-SHA256", "this=GENTIME:19600101000000Z\n"));
        EXPECT_EQ(CodeOf([&] { r.GetSingleResponses()[0].CheckValidity(300); }), 138);
    }
    // The 32-byte hash fails the length check with 137, and the next line's unknown signature OID
    // gives 109.
    EXPECT_EQ(CodeOf([&] { Decoded(Handmade(key32, "ecdsa-with-SHA256", times)); }), 137);
    EXPECT_EQ(CodeOf([&] { Decoded(Handmade(key20, "1.2.3.4.5.6", times)); }), 109);
    // The length is given because the literal contains a zero byte, where a plain C string would
    // end.
    EXPECT_EQ(CodeOf([&] { Decoded(std::string("\x30\x03\x0a\x01\x00", 5)); }), 116);
    EXPECT_EQ(CodeOf([&] { Decoded("garbage"); }), 116);
    OcspResponse r;
    // The pointer is checked before the size, and each has its own code.
    EXPECT_EQ(CodeOf([&] { r.Decode(nullptr, 3); }), 107);
    EXPECT_EQ(CodeOf([&] { r.Decode(reinterpret_cast<const unsigned char*>("x"), 0); }), 113);
    // A failed decode keeps the bytes.
    EXPECT_EQ(CodeOf([&] { r.Decode(reinterpret_cast<const unsigned char*>("garbage"), 7); }), 116);
    EXPECT_EQ(r.Encode().GetSize(), 7u);
}

}  // namespace
