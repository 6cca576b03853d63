// The objects of old-certificate deletion and their rules, over
// certificates issued by `openssl ca` and keys named with dates that the
// `date` command computes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CertSupport.h"
#include "Caught.h"
#include "ProviderSupport.h"
#include "qel_openssl/qel_x509ext_methods.h"
#include "Tolvane/DeleteOldCert.h"
#include "Tolvane/ICertificate.h"
#include "tolvane_testing/common/Requirements.h"

using namespace QELDeleteOldCertLibNS;
using provider_tests::Utf8;
using provider_tests::Wide;
using tolvane_tests::Caught;

namespace {

// Five certificates are issued once for the suite, with fixed dates, and wrapped in certificate,
// key and container objects whose answers and deletions are then checked under different profile
// numbers. DeletionKey takes the place of a provider key: it serves a chosen certificate or error
// and counts the deletions that reach it, so the tests compare what an object returns with what it
// really did. The profile lives in the shared controller, so a test sets it before it builds an
// object. The last test leaves the fixture aside and checks the delivered texts through a
// controller of its own.
const bool kNeeds = [] {
    return tolvane_testing::RequireBeforeTests({{tolvane_testing::Needed::Program, "openssl", "openssl"},
                                                {tolvane_testing::Needed::Program, "date", "coreutils"}});
}();

// The row and progress tests compare whole strings built from these values, so a changed word here
// changes their expected text too.
const char kTestTexts[] = R"({"Keys":[
  {"Key":"ExpiredCert","Vals":[{"Lang":"en_US","Val":"expired certificate"}]},
  {"Key":"Key","Vals":[{"Lang":"en_US","Val":"key"}]},
  {"Key":"Container","Vals":[{"Lang":"en_US","Val":"container"}]},
  {"Key":"Gen","Vals":[{"Lang":"en_US","Val":"to generate"}]},
  {"Key":"Imp","Vals":[{"Lang":"en_US","Val":"to import"}]}]})";

// A name date ("dd/mm/yyyy hh:mm:ss", local time) as `date` gives it.
std::string DateText(const std::string& when, const std::string& format = "+%d/%m/%Y %H:%M:%S") {
    // The arguments go as a list, so "7 days ago" stays one argument. A failed run is recorded
    // with EXPECT, since ASSERT cannot be used in a function that returns a value, and whatever
    // was printed is still returned.
    const tolvane_testing::ProcessResult r = tolvane_testing::Run({"date", "-d", when, format});
    EXPECT_EQ(0, r.exitCode) << r.err;
    std::string text = r.out;
    // The text becomes part of a key name or of an expected row, where the newline that `date`
    // prints would spoil the comparison. The empty check comes first because back() needs at least
    // one character.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// The size is passed along because DER may hold zero bytes, at which a conversion from a C string
// would stop.
qelstd::QELArray<unsigned char> DerOf(const std::string& der) {
    return qelstd::QELArray<unsigned char>(
        qelstd::QELVector<unsigned char>(reinterpret_cast<const unsigned char*>(der.data()), der.size()));
}

// A key whose certificate, deletions and failures a test chooses.
class DeletionKey : public provider_tests::ScriptedKey {
public:
    DeletionKey(const std::wstring& name, int keySpec, std::string certificateDer = std::string())
        : ScriptedKey(name, keySpec), certificate(std::move(certificateDer)) {}

    // A set lookupError wins over the certificate, so a test can make the lookup fail whatever the
    // key holds. With no error set, an empty certificate string becomes error 220 and anything
    // else is returned as DER.
    qelstd::QELArray<unsigned char> GetCorrespondingCert() override {
        if (lookupError != 0)
            throw TolvaneLib::TolvaneException(lookupError, L"lookup failed", 0);
        if (certificate.empty())
            throw TolvaneLib::TolvaneException(220, L"no certificate", 0);
        return DerOf(certificate);
    }
    void DeleteKey() override {
        // The throw comes before the count, so keyDeletions holds successful deletions only and a
        // refused one leaves it unchanged.
        if (failKeyDeletion)
            throw TolvaneLib::TolvaneException(101, L"card refused", 0);
        ++keyDeletions;
    }
    // Only counts: the certificate string stays, so a later lookup on the same key still finds it.
    void DeleteCorrespondingCert() override { ++certDeletions; }

    std::string certificate;
    int lookupError = 0;
    bool failKeyDeletion = false;
    int keyDeletions = 0;
    int certDeletions = 0;
};

class DeleteOldObjectsTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the `openssl` work is not repeated for each
    // test. The results sit in static pointers because every test gets a fixture object of its
    // own.
    static void SetUpTestSuite() {
        // The library registers its extension methods at start-up; the
        // qualified-certificate test reads qcStatements through them.
        ASSERT_EQ(0, QEL_X509Ext_AddAll());
        // Must come before the first call of the lambda below, which issues through this static
        // pointer and therefore needs no capture.
        pki = new cert_tests::SmallPki();
        const auto issue = [](const std::string& stem, const std::string& serial, const std::string& start,
                              const std::string& end, std::vector<std::string> extensions) {
            tolvane_testing::CertSpec spec;
            // The stem becomes the common name, which the tests later expect as the certificate's
            // name, for example "expiredQc".
            spec.subject = "/CN=" + stem + "/O=Tolvane Tests";
            spec.serialHex = serial;
            spec.startDate = start;
            spec.endDate = end;
            spec.extensions = std::move(extensions);
            return pki->Issue(stem, spec).der;
        };
        // The qualified certificates carry the same extensions as the plain ones plus the
        // compliance statement, so a different answer for the two expired end certificates comes
        // from that statement.
        std::vector<std::string> qc = cert_tests::SmallPki::EndExtensions();
        qc.push_back(cert_tests::kQcComplianceExtension);
        // Dates are YYYYMMDDHHMMSSZ in UTC. This pair is one year that ended in 2021, while the
        // future certificate starts in 2090 and the valid one ends at the close of 2099, so the
        // expected answers hold for a clock before 2090.
        const std::string past = "20200101000000Z", pastEnd = "20210101000000Z";
        certs = new std::map<std::string, std::string>{
            {"expired QC", issue("expiredQc", "10", past, pastEnd, qc)},
            {"expired CA", issue("expiredCa", "11", past, pastEnd, cert_tests::SmallPki::CaExtensions())},
            {"expired plain", issue("expiredPlain", "12", past, pastEnd, cert_tests::SmallPki::EndExtensions())},
            {"not yet valid",
             issue("future", "13", "20900101000000Z", "20910101000000Z", cert_tests::SmallPki::EndExtensions())},
            {"valid QC", issue("validQc", "14", "", "20991231000000Z", qc)},
        };
    }
    static void TearDownTestSuite() {
        delete certs;
        delete pki;
    }

    // Each test has a new controller, so a profile, language or counter set in one test does not
    // reach the next. The texts have to be loaded again for the same reason.
    void SetUp() override { ctx.m_translations.LoadDict(kTestTexts); }

    // A certificate object of the profile, from a provider certificate.
    std::shared_ptr<Cert> CertOf(const std::string& kind, unsigned int profile) {
        // The profile is read from the controller when the object is created, so it has to be set
        // before the factory call below.
        ctx.SetUserProfile(profile);
        // The factory receives a raw pointer, so the fixture keeps the certificate memory until
        // the test ends. Holding it through unique_ptr keeps earlier addresses valid when the
        // vector grows.
        memory.push_back(std::make_unique<TolvaneLib::CertificateMemory>(
            QELCrypt2Lib::X509Certificate(reinterpret_cast<const unsigned char*>(certs->at(kind).data()),
                                          static_cast<long>(certs->at(kind).size())),
            nullptr));
        // When the factory returns null for a profile, the shared pointer is empty, and callers
        // test it as a condition.
        return std::shared_ptr<Cert>(Cert::CreateInstanceByProfile(memory.back().get(), false, &ctx));
    }

    static cert_tests::SmallPki* pki;
    static std::map<std::string, std::string>* certs;
    DeleteCert ctx;
    std::vector<std::unique_ptr<TolvaneLib::CertificateMemory>> memory;
};

cert_tests::SmallPki* DeleteOldObjectsTest::pki = nullptr;
std::map<std::string, std::string>* DeleteOldObjectsTest::certs = nullptr;

TEST_F(DeleteOldObjectsTest, CertificateRulesPerProfile) {
    struct Case {
        std::string kind;
        unsigned int profile;
        bool autoDelete;
        bool choose;
    };
    // The two answers are independent. An expired CA certificate under profile 1 gives true for
    // both, a plain expired one can only be chosen, and an expired qualified one can only go
    // automatically. The "not yet valid" row shows that under profile 2 a certificate can also be
    // chosen before its validity begins.
    const Case cases[] = {
        // Default rules: only expired CA or qualified certificates, never
        // by choice.
        {"expired QC", 3, true, false},
        {"expired CA", 3, true, false},
        {"expired plain", 3, false, false},
        {"not yet valid", 3, false, false},
        {"valid QC", 3, false, false},
        // The bank customer's rules: expired certificates other than
        // qualified end certificates may be chosen.
        {"expired QC", 1, true, false},
        {"expired CA", 1, true, true},
        {"expired plain", 1, false, true},
        {"not yet valid", 2, false, true},
        {"valid QC", 2, false, false},
        {"expired CA", 2, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " profile " + std::to_string(c.profile));
        const std::shared_ptr<Cert> cert = CertOf(c.kind, c.profile);
        ASSERT_TRUE(cert);
        // Checks the class as well as the answers: profile 3 alone yields CertDefaultImpl, and the
        // other profiles in the table must yield something else.
        EXPECT_EQ(c.profile == 3, dynamic_cast<CertDefaultImpl*>(cert.get()) != nullptr);
        EXPECT_EQ(c.autoDelete, cert->CanBeAutoDeleted());
        EXPECT_EQ(c.choose, cert->CanBeDeleted());
        EXPECT_TRUE(cert->IsCert());
    }
    // Profile 0 (and any other) deletes nothing: no object at all.
    for (unsigned int profile : {0u, 4u})
        EXPECT_FALSE(CertOf("expired CA", profile));
}

TEST_F(DeleteOldObjectsTest, DeletedCertificateIsNoLongerChoosable) {
    // This certificate and profile start with both rules answering true, so the effect of the
    // deletion on each of them can be seen separately.
    const std::shared_ptr<Cert> cert = CertOf("expired CA", 1);
    ASSERT_TRUE(cert->CanBeDeleted());
    EXPECT_EQ(1, cert->Delete(false));
    EXPECT_TRUE(cert->IsDeleted());
    EXPECT_FALSE(cert->CanBeDeleted());
    EXPECT_TRUE(cert->CanBeAutoDeleted());  // the automatic rule ignores the flag
}

TEST_F(DeleteOldObjectsTest, CertificateRowAndProgressWords) {
    // The expected dates are computed because the day depends on the time zone: west of UTC,
    // midnight of 1 January 2020 is still 31.12.2019.
    const std::shared_ptr<Cert> cert = CertOf("expired QC", 3);
    // Serial 0x10 in decimal, the validity in local time as `date` shows it.
    const std::string validity =
        DateText("2020-01-01T00:00:00Z", "+%d.%m.%Y") + " - " + DateText("2021-01-01T00:00:00Z", "+%d.%m.%Y");
    const std::vector<qelstd::QELBasicString<wchar_t>> row = cert->GetVectorForList();
    ASSERT_EQ(4u, row.size());
    // The first column is empty for a lone certificate; in the container test below it carries the
    // key's name.
    EXPECT_EQ(L"", std::wstring(row[0].c_str()));
    EXPECT_EQ(L"expiredQc", std::wstring(row[1].c_str()));
    EXPECT_EQ(L"16", std::wstring(row[2].c_str()));
    EXPECT_EQ(validity, Utf8(row[3].c_str()));

    qelstd::QELBasicString<wchar_t> words;
    cert->GetAutoDeletingMsgImpl(words);
    EXPECT_EQ(L" expired certificate QC CN ", std::wstring(words.c_str()));
    // Cleared so that the second comparison sees only the words of the CA certificate, whether the
    // call appends or replaces.
    words.clear();
    CertOf("expired CA", 3)->GetAutoDeletingMsgImpl(words);
    EXPECT_EQ(L" expired certificate CA CN ", std::wstring(words.c_str()));
}

TEST_F(DeleteOldObjectsTest, NullArgumentsAreRefused) {
    ctx.SetUserProfile(3);
    // Each call has one bad argument and is otherwise usable, so the 102 can be traced to that
    // argument: a null certificate, empty certificate bytes, a null key and a null controller.
    EXPECT_EQ(102, Caught([&] { Cert::CreateInstanceByProfile(nullptr, false, &ctx); }).GetErrorNumber());
    DeletionKey key(L"k", TolvaneLib::Sign);
    EXPECT_EQ(102, Caught([&] {
                       Cert::CreateInstanceByProfile(qelstd::QELArray<unsigned char>(), &key, false, &ctx);
                   }).GetErrorNumber());
    EXPECT_EQ(102, Caught([&] { Key::CreateInstanceByProfile(nullptr, true, false, &ctx); }).GetErrorNumber());
    EXPECT_EQ(102, Caught([&] { Key::CreateInstanceByProfile(&key, true, false, nullptr); }).GetErrorNumber());
}

TEST_F(DeleteOldObjectsTest, KeyWithoutCertificateRulesByNameDate) {
    struct Case {
        std::string name;
        // The age is compared exactly from -1 upwards. For a future date only the sign is checked,
        // so -2 is a marker in this table and not an expected result.
        int age;  // -1: no date, -2: in the future
        bool chooseBrix;
    };
    // Under profiles 1 and 2 a key dated 7 days back can be chosen and one dated 5 days back
    // cannot. A key with no date, or with a date still to come, can be chosen as well.
    const Case cases[] = {
        {"Key " + DateText("7 days ago"), 7, true},
        {"Key " + DateText("5 days ago"), 5, false},
        {"Key " + DateText("3 days"), -2, true},
        {"Key without date", -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeletionKey key(Wide(c.name).c_str(), TolvaneLib::Sign);
        for (unsigned int profile : {1u, 2u, 3u}) {
            ctx.SetUserProfile(profile);
            // A new object is built for each profile around the same key, so the deleted flag set
            // under profile 2 does not carry over to profile 3.
            std::unique_ptr<Key> object(Key::CreateInstanceByProfile(&key, true, false, &ctx));
            ASSERT_TRUE(object);
            EXPECT_FALSE(object->HasCert());
            EXPECT_FALSE(object->CanBeAutoDeleted());
            EXPECT_EQ(profile != 3 && c.chooseBrix, object->CanBeDeleted()) << "profile " << profile;
            if (c.age >= -1)
                EXPECT_EQ(c.age, object->GetAgeInDays());
            else
                EXPECT_LT(object->GetAgeInDays(), 0);
            if (profile == 2 && c.chooseBrix) {
                EXPECT_EQ(1, object->Delete(false));
                EXPECT_FALSE(object->CanBeDeleted());
            }
        }
        ctx.SetUserProfile(0);
        EXPECT_FALSE(Key::CreateInstanceByProfile(&key, true, false, &ctx));
    }
}

TEST_F(DeleteOldObjectsTest, KeyTakesItsCertificatesRules) {
    ctx.SetUserProfile(1);
    // By its name alone this key, 30 days old, could be chosen under profile 1. Its expired
    // qualified certificate may go automatically but not by choice, and those are the answers the
    // key must give.
    DeletionKey withQc(L"Key " + Wide(DateText("30 days ago")), TolvaneLib::Sign, certs->at("expired QC"));
    std::unique_ptr<Key> key(Key::CreateInstanceByProfile(&withQc, true, false, &ctx));
    ASSERT_TRUE(key->HasCert());
    EXPECT_TRUE(key->CanBeAutoDeleted());
    EXPECT_FALSE(key->CanBeDeleted());  // the certificate's answer, not the age
    EXPECT_EQ(L"expiredQc", std::wstring(key->GetCert()->GetName().c_str()));

    // 220 means "no certificate"; any other error reaches the builder.
    DeletionKey broken(L"broken", TolvaneLib::Sign);
    broken.lookupError = 101;
    EXPECT_EQ(101, Caught([&] { Key::CreateInstanceByProfile(&broken, true, false, &ctx); }).GetErrorNumber());

    DeletionKey failing(L"failing", TolvaneLib::Sign);
    failing.failKeyDeletion = true;
    std::unique_ptr<Key> object(Key::CreateInstanceByProfile(&failing, true, false, &ctx));
    // The exception from DeleteKey does not leave Delete: it turns into a count of 0, and the
    // object stays undeleted.
    EXPECT_EQ(0, object->Delete(false));
    EXPECT_FALSE(object->IsDeleted());
}

TEST_F(DeleteOldObjectsTest, ContainerMembersAndRow) {
    ctx.SetUserProfile(1);
    DeletionKey first(L"first", TolvaneLib::Sign, certs->at("expired plain"));
    DeletionKey second(L"second " + Wide(DateText("10 days ago")), TolvaneLib::SignDecrypt);
    Container container(&first, nullptr, false, &ctx);
    container.AddSecondKey(&second);
    // The order matters: a key's certificate comes before the key itself, and the second key,
    // which has none, comes last.
    const std::vector<ObjectPtr> members = container.GetObjects();
    ASSERT_EQ(3u, members.size());
    EXPECT_TRUE(members[0]->IsCert());
    EXPECT_EQ(L"first", std::wstring(members[1]->GetName().c_str()));
    // Only the first six characters are compared, because the rest of the name is a date that
    // changes with the day of the run.
    EXPECT_EQ(L"second", std::wstring(members[2]->GetName().c_str()).substr(0, 6));
    // One choosable member is enough here: the plain expired certificate can be chosen under
    // profile 1, yet neither it nor the keys go automatically.
    EXPECT_TRUE(container.CanBeDeleted());
    EXPECT_FALSE(container.CanBeAutoDeleted());
    EXPECT_EQ(L"expiredPlain", std::wstring(container.GetVectorForList().at(1).c_str()));
    EXPECT_EQ(L"first", std::wstring(container.GetName().c_str()));

    // Without a choosable certificate the row is the first choosable key's.
    DeletionKey onlyKey(L"old " + Wide(DateText("9 days ago")), TolvaneLib::Sign);
    Container keys(&onlyKey, nullptr, false, &ctx);
    EXPECT_EQ(std::wstring(onlyKey.GetName().c_str()), std::wstring(keys.GetVectorForList().at(0).c_str()));
}

TEST_F(DeleteOldObjectsTest, ContainerDeletion) {
    ctx.SetUserProfile(2);
    struct Case {
        std::string what;
        bool keepKeys;
        int firstSpec;
        bool withCert;
        bool secondKey;
        bool failKey;
        int expected;
        int keyDeletions;
        int certDeletions;
    };
    // Delete returns the number of objects removed. Keeping keys spares the encryption key, so
    // only its certificate counts (1), while a signature key goes all the same (2). In the last
    // row the certificate is already gone when the key refuses, so the result is 0 although
    // certDeletions is 1.
    const Case cases[] = {
        {"encryption key with certificate, keep keys", true, TolvaneLib::SignDecrypt, true, false, false, 1, 0, 1},
        {"encryption key with certificate", false, TolvaneLib::SignDecrypt, true, false, false, 2, 1, 1},
        {"signature key with certificate, keep keys", true, TolvaneLib::Sign, true, false, false, 2, 1, 1},
        {"two signature keys without certificate", false, TolvaneLib::Sign, false, true, false, 2, 2, 0},
        {"key deletion fails after the certificate", false, TolvaneLib::Sign, true, false, true, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The keys are dated 8 days back so that those without a certificate are old enough to be
        // chosen.
        const std::wstring dated = L"k " + std::wstring(Wide(DateText("8 days ago")).c_str());
        DeletionKey first(dated, c.firstSpec, c.withCert ? certs->at("expired plain") : std::string());
        first.failKeyDeletion = c.failKey;
        DeletionKey second(dated, TolvaneLib::Sign);
        Container container(&first, nullptr, false, &ctx);
        if (c.secondKey)
            container.AddSecondKey(&second);
        EXPECT_EQ(c.expected, container.Delete(c.keepKeys));
        EXPECT_EQ(c.keyDeletions, first.keyDeletions + second.keyDeletions);
        EXPECT_EQ(c.certDeletions, first.certDeletions);
    }
}

// In the legacy store a key beside others, or a whole container, goes only
// after the user's Yes; without a toolkit (this binary) the question answers
// No and nothing is deleted. A lone key needs no question; keeping the keys
// deletes only the certificate and counts nothing.
TEST_F(DeleteOldObjectsTest, LegacyStoreAsksBeforeDeleting) {
    ctx.SetUserProfile(2);
    const std::wstring dated = L"k " + std::wstring(Wide(DateText("8 days ago")).c_str());
    DeletionKey beside(dated, TolvaneLib::Sign);
    // Built directly, not through the factory, to set the two flags: the first says whether the
    // key is alone in its container, the second that the store is the legacy one.
    KeyBrixImpl asked(&beside, false, true, &ctx);
    EXPECT_EQ(0, asked.Delete(false));
    EXPECT_FALSE(asked.IsDeleted());
    DeletionKey lone(dated, TolvaneLib::Sign);
    KeyBrixImpl alone(&lone, true, true, &ctx);
    EXPECT_EQ(1, alone.Delete(false));
    EXPECT_EQ(0, beside.keyDeletions);
    EXPECT_EQ(1, lone.keyDeletions);

    DeletionKey withCert(dated, TolvaneLib::Sign, certs->at("expired plain"));
    Container refused(&withCert, nullptr, true, &ctx);
    EXPECT_EQ(0, refused.Delete(false));
    EXPECT_FALSE(refused.IsDeleted());
    EXPECT_EQ(0, withCert.keyDeletions + withCert.certDeletions);
    // The same container is used again, which shows that the refusal changed nothing in it. The
    // signature key stays here, unlike in the ordinary store, where it is deleted even when keys
    // are to be kept.
    EXPECT_EQ(0, refused.Delete(true));
    EXPECT_EQ(0, withCert.keyDeletions);
    EXPECT_EQ(1, withCert.certDeletions);
}

TEST_F(DeleteOldObjectsTest, ControllerTextsAndLanguage) {
    ctx.SetOperationFlag(BeforeGeneration);
    EXPECT_EQ("to generate", std::string(ctx.GetOperation().c_str()));
    // A number cast to the enumeration is not rejected; it gets the import text.
    ctx.SetOperationFlag(static_cast<beforeDeleteOperations>(7));
    EXPECT_EQ("to import", std::string(ctx.GetOperation().c_str()));
    const TolvaneLib::TolvaneException wrong = Caught([&] { ctx.SetLang(3); });
    EXPECT_EQ(102, wrong.GetErrorNumber());
    EXPECT_EQ(L"Wrong language!", std::wstring(wrong.GetErrorMessage().c_str()));
    EXPECT_FALSE(ctx.LoadCSP());  // no provider named
}

TEST_F(DeleteOldObjectsTest, LoadingAnUnknownProviderFailsWithEmptyLists) {
    const provider_tests::DiscoveryFolders folders;  // the manager loads no module
    ctx.SetUserProfile(3);
    ctx.SetProvider(L"No such provider");
    // A counter above zero makes the reset visible: LoadCSP must bring it back to 0 even though
    // the load fails.
    ctx.AddDeletedCounter(2);
    EXPECT_FALSE(ctx.LoadCSP());
    EXPECT_EQ(nullptr, ctx.m_provider);
    EXPECT_EQ(0, ctx.GetDeletedCounter());
    EXPECT_TRUE(ctx.m_certificates.empty());
    EXPECT_TRUE(ctx.m_containers.empty());
    EXPECT_EQ(228, Caught([&] { ctx.CheckProviderIsValid(); }).GetErrorNumber());
}

}  // namespace

namespace {

// The delivered deletion texts, read beside the library as a run reads
// them, answer every key the objects and the controller ask for in all
// three languages.
TEST(DeleteOldTexts, DeliveredFileHoldsEveryKeyInEveryLanguage) {
    // No test dictionary is loaded into this controller, so the answers have to come from the
    // delivered file.
    DeleteCert ctx;
    for (int language = 0; language <= 2; ++language) {
        ctx.SetLang(language);
        for (const char* key : {"ExpiredCert",
                                "Key",
                                "Container",
                                "Gen",
                                "Imp",
                                "DeleteContainerMsgBoxOldCL",
                                "Caption",
                                "MainMsg",
                                "AutoDelMsgLoad",
                                "AutoDelMsgRem",
                                "NotRemoved",
                                "AutoDelResultSuc",
                                "AutoDelResultFail",
                                "ContainerName",
                                "Cert",
                                "SerialNum",
                                "CertValidation",
                                "BtnCancel",
                                "KeepKeys",
                                "NothingDelete",
                                "SuccessDelete",
                                "SomeDelete"}) {
            SCOPED_TRACE(std::string(key) + " language " + std::to_string(language));
            // The inner check is wrapped so that a key whose lookup throws is reported under its
            // own trace and the loop goes on to the next.
            EXPECT_NO_THROW(EXPECT_FALSE(ctx.TranslateW(key).empty()));
        }
        // The windows fill one name into these texts.
        for (const char* key : {"MainMsg", "DeleteContainerMsgBoxOldCL"}) {
            SCOPED_TRACE(std::string(key) + " language " + std::to_string(language));
            const std::string text = ctx.Translate(key).c_str();
            EXPECT_NE(std::string::npos, text.find("%s"));
            // The first and last percent signs are at the same place, so the "%s" found above is
            // the only one and a single name fills the text.
            EXPECT_EQ(text.find('%'), text.rfind('%'));
        }
    }
}

}  // namespace
