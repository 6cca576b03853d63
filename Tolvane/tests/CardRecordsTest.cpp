// What a card tells about its keys and itself, on a SoftHSM2 token behind
// the test module: the card-information record of the card-management
// product's module and the eOP key-origin data (answered by the module as
// vendor attributes), with the logins their reading costs; the attribute
// inside a request signed on the card, read by openssl and
// python3-asn1crypto; the card number; the eSign questions.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Caught.h"
#include "KeySupport.h"
#include "ProviderSupport.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Objects.h"
#include "Tolvane/Pkcs11Pin.h"
#include "Tolvane/PrivateKeyPkcs11.h"
#include "Tolvane/ProviderPkcs11.h"
#include "Tolvane/RequestPkcs10.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/cards/StarcosInProcess.h"
#include "tolvane_testing/cards/StarcosKeys.h"
#include "tolvane_testing/common/TempDir.h"

using provider_tests::Wide;
using tolvane_tests::Caught;
using TolvaneLib::KeyPtr;
using TolvaneLib::ProviderPkcs11;
using namespace key_tests;

namespace {

const bool kNeeds = [] {
    std::vector<tolvane_testing::Needed> needs = KeyTestNeeds();
    needs.push_back({tolvane_testing::Needed::File, "/usr/bin/python3", "python3"});
    needs.push_back({tolvane_testing::Needed::PythonModule, "asn1crypto", "python3-asn1crypto"});
    return tolvane_testing::RequireBeforeTests(needs);
}();

constexpr const char* kEopDescription = "Czech eID v2.1 PKCS#11 library";
constexpr const char* kEopCard = "eOP2v1 CZE card";
constexpr const char* kEopOid = "1.2.203.7064.1.1.12.20180406";
constexpr const wchar_t* kNoProof = L"The key origin proof is not available for this key";

// The module answers the record as the vendor attribute of every object
// ("-": of none).
std::string Answer(unsigned long type, const std::string& bytes) {
    char name[24];
    std::snprintf(name, sizeof name, "0x%lx", type);
    return std::string("attribute * ") + name + " value " + (bytes.empty() ? "-" : tolvane_testing::HexUpper(bytes));
}

// Every request attribute of the DER request as python3-asn1crypto decodes
// it: "OID field=value ..." with the card-information types of the
// authority (integers in decimal, byte strings in upper-case hex).
std::vector<std::string> RequestAttributes(const Bytes& der) {
    static const char* const kScript = R"(
import sys
from asn1crypto import core, csr
class Info(core.Sequence):
    _fields = [('version', core.Integer), ('formatVersion', core.Integer),
               ('cardNumber', core.OctetString), ('encryptedData', core.OctetString)]
class Qscd(core.Sequence):
    _fields = [('version', core.Integer), ('formatVersion', core.Integer), ('cardName', core.UTF8String),
               ('cardApplication', core.Integer), ('cardNumber', core.OctetString),
               ('cryptogram', core.OctetString)]
request = csr.CertificationRequest.load(open(sys.argv[1], 'rb').read())
for attribute in request['certification_request_info']['attributes']:
    oid = attribute['type'].dotted
    values = core.SetOf.load(attribute['values'].dump(), spec=core.Any)
    for value in values:
        raw = value.dump()
        if oid == '1.3.6.1.4.1.97531.4.1':
            parsed = Info.load(raw)
        elif oid in ('1.3.6.1.4.1.97531.4.8', '1.3.6.1.4.1.97531.4.10'):
            parsed = Qscd.load(raw)
        else:
            print(oid, 'raw=' + raw.hex().upper())
            continue
        fields = []
        for field in parsed._fields:
            name = field[0]
            native = parsed[name].native
            fields.append(name + '=' + (native.hex().upper() if isinstance(native, bytes) else str(native)))
        assert parsed.dump(force=True) == raw, 'not DER'
        print(oid, ' '.join(fields))
)";
    tolvane_testing::TempDir dir;
    tolvane_testing::WriteFile(dir.File("req.der"), Bin(der));
    Openssl({"req", "-verify", "-noout", "-inform", "DER", "-in", dir.File("req.der")});
    const tolvane_testing::ProcessResult r =
        tolvane_testing::Run({"/usr/bin/python3", "-c", kScript, dir.File("req.der")});
    EXPECT_EQ(0, r.exitCode) << r.err;
    std::vector<std::string> lines;
    std::stringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A request for the key with one subject name and the attribute, signed on
// the card.
Bytes RequestWith(const KeyPtr& key, const qelstd::QELBasicString<char>& oid, const Bytes& value) {
    TolvaneLib::RequestPkcs10 request;
    request.AddSubjectAttribute("2.5.4.3", "Card holder", 12);
    request.AddAttribute(oid.c_str(), value);
    qelstd::QELBasicString<char> skid;
    return request.Create(
        key, key->GetAlg() == TolvaneLib::IPrivateKey::RSA ? "1.2.840.113549.1.1.11" : "1.2.840.10045.4.3.2", skid, -1);
}

// The provider with its eSign slot count in reach.
class CountingProvider : public ProviderPkcs11 {
public:
    using ProviderPkcs11::GetFreeESignSlotsImpl;
    using ProviderPkcs11::ProviderPkcs11;
};

class CardRecordsTest : public KeysTest {
protected:
    size_t Logins() { return control->Calls("C_Login").size(); }
    size_t Logouts() { return control->Calls("C_Logout").size(); }

    // The provider bound to the token shown as an eOP card in the eOP
    // module (its module description and the card's label).
    ProviderPkcs11& LoadEop() {
        control->Configure("description " + std::string(kEopDescription));
        manager = std::make_unique<QELCertMgrc::PKCS11ModuleManager>();
        provider = std::make_unique<ProviderPkcs11>(*manager, Wide(control->GetPath()));
        // The token's slot: every slot shows the eOP label from now on.
        const std::unique_ptr<TolvaneLib::CardIdentifier> ours = provider_tests::CardWithLabel(*provider, kLabel);
        if (!ours)
            return *provider;
        const unsigned long slot = static_cast<TolvaneLib::Pkcs11CardIdentifier&>(*ours).GetSlotId();
        control->Configure("token-info label " + tolvane_testing::HexUpper(kEopCard));
        for (auto& listed : provider->GetCards(L""))
            if (static_cast<TolvaneLib::Pkcs11CardIdentifier&>(*listed).GetSlotId() == slot)
                card = std::move(listed);
        EXPECT_TRUE(card);
        if (card)
            provider->UseCard(card.get());
        return *provider;
    }
};

}  // namespace

// The card-management product's module: each record format reaches the
// request as its attribute, field by field as python3-asn1crypto reads it
// from a request that openssl verifies. The record given at generation
// costs no login; a key found later logs in once (without the PIN-pad
// notice, armed again afterwards) and keeps the record for the next call.
TEST_F(CardRecordsTest, CardInformationOfTheCardManagementModule) {
    const std::string number = Pattern(16, 0x10);
    const std::string name = std::string("eSign") + std::string(19, '\0');
    const struct {
        std::string record;
        bool rsa;
        const char* oid;
        std::string fields;
    } rows[] = {
        {"\x2A\x01" + number + Pattern(40, 0x80), true, "1.3.6.1.4.1.97531.4.1",
         "version=1 formatVersion=10753 cardNumber=" + tolvane_testing::HexUpper(number) +
             " encryptedData=" + tolvane_testing::HexUpper(Pattern(40, 0x80))},
        {"\x2A\x02" + name + "\xFF" + number + Pattern(17, 0x70), false, "1.3.6.1.4.1.97531.4.8",
         "version=1 formatVersion=10754 cardName=eSign cardApplication=255 cardNumber=" +
             tolvane_testing::HexUpper(number) + " cryptogram=" + tolvane_testing::HexUpper(Pattern(17, 0x70))},
        {"\x2A\x03" + std::string("QSCD card name 24 bytes!") + "\x02" + number + "\x99", false,
         "1.3.6.1.4.1.97531.4.10",
         "version=1 formatVersion=10755 cardName=QSCD card name 24 bytes! cardApplication=2 cardNumber=" +
             tolvane_testing::HexUpper(number) + " cryptogram=99"},
    };
    control->Configure("identity cardloft\nbind-ids");
    ProviderPkcs11& p = Load();
    TolvaneLib::Pkcs11PinPad* pinPad = p.GetPinPadDlg();
    ASSERT_TRUE(pinPad);
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.oid);
        control->Configure(Answer(TolvaneLib::CKA_CARD_INFO, row.record));
        const KeyPtr generated = Generate(row.rsa, 2048, kP256, "info" + std::to_string(++n), 0x1);
        EXPECT_EQ(row.record, Bin(Pkcs11(generated).GetCardRecord()));

        // Given at generation: no login.
        size_t logins = Logins();
        qelstd::QELBasicString<char> oid;
        Bytes value;
        generated->GetAttributeSmartCardInfo(oid, value);
        EXPECT_EQ(logins, Logins());
        EXPECT_STREQ(row.oid, oid.c_str());
        EXPECT_EQ((std::vector<std::string>{std::string(row.oid) + " " + row.fields}),
                  RequestAttributes(RequestWith(generated, oid, value)));

        // Found later: one login and logout, notice off during it; then kept.
        const std::unique_ptr<TolvaneLib::IPrivateKey> found = generated->Clone();
        bool armedAtLogin = true;
        onPin = [&] { armedAtLogin = pinPad->IsArmed(); };
        logins = Logins();
        const size_t logouts = Logouts();
        qelstd::QELBasicString<char> foundOid;
        Bytes foundValue;
        found->GetAttributeSmartCardInfo(foundOid, foundValue);
        onPin = nullptr;
        EXPECT_EQ(logins + 1, Logins());
        EXPECT_EQ(logouts + 1, Logouts());
        EXPECT_FALSE(armedAtLogin);
        EXPECT_TRUE(pinPad->IsArmed());
        EXPECT_STREQ(row.oid, foundOid.c_str());
        EXPECT_EQ(Bin(value), Bin(foundValue));
        found->GetAttributeSmartCardInfo(foundOid, foundValue);
        EXPECT_EQ(logins + 1, Logins());
    }

    // A key without record: the conversion's 212 after the login and
    // logout; nothing is kept, so the next call reads again.
    control->Configure(Answer(TolvaneLib::CKA_CARD_INFO, ""));
    const KeyPtr bare = Generate(false, 0, kP256, "bare", 0x1);
    EXPECT_EQ(0u, Pkcs11(bare).GetCardRecord().GetSize());
    for (int call = 0; call < 2; ++call) {
        const size_t logins = Logins(), logouts = Logouts();
        qelstd::QELBasicString<char> oid;
        Bytes value;
        const TolvaneLib::TolvaneException e = Caught([&] { bare->GetAttributeSmartCardInfo(oid, value); });
        EXPECT_EQ(212, e.GetErrorNumber());
        EXPECT_EQ(std::wstring(L"GetAttributeSmartCardInfo::Wrong card version!"), e.GetErrorMessage().c_str());
        EXPECT_EQ(logins + 1, Logins());
        EXPECT_EQ(logouts + 1, Logouts());
        EXPECT_TRUE(pinPad->IsArmed());
    }

    // A cancelled PIN entry passes as the access layer's cancel; the PIN-pad
    // notice is on again.
    cancelPin = true;
    const std::unique_ptr<TolvaneLib::IPrivateKey> cancelled = bare->Clone();
    qelstd::QELBasicString<char> oid;
    Bytes value;
    EXPECT_THROW(cancelled->GetAttributeSmartCardInfo(oid, value), QELCertMgrc::Exceptions::UserCancelled);
    cancelPin = false;
    EXPECT_TRUE(pinPad->IsArmed());
}

// Other modules: the card-information attribute is refused before any card
// access (also for a Gemalto module), and generation keeps no record even
// where the module would answer one; the eOP attribute is refused likewise.
TEST_F(CardRecordsTest, OtherModulesRefuseTheProof) {
    for (const char* identity : {"gemalto", "other"}) {
        SCOPED_TRACE(identity);
        control->Configure(std::string("reset\nrecord-templates\nidentity ") + identity + "\n" +
                           Answer(TolvaneLib::CKA_CARD_INFO, "\x2A\x01" + Pattern(56, 1)) + "\n" +
                           Answer(TolvaneLib::CKA_EOP_KOV, "kov"));
        ProviderPkcs11& p = Load();
        const KeyPtr key = Generate(true, 2048, nullptr, "other", 0x1);
        EXPECT_EQ(0u, Pkcs11(key).GetCardRecord().GetSize());
        const size_t calls = control->Calls().size();
        qelstd::QELBasicString<char> oid = "before";
        Bytes value;
        TolvaneLib::TolvaneException e = Caught([&] { key->GetAttributeSmartCardInfo(oid, value); });
        EXPECT_EQ(212, e.GetErrorNumber());
        EXPECT_EQ(std::wstring(kNoProof), e.GetErrorMessage().c_str());
        e = Caught([&] { key->GetAttribute_eOPCardKOVData(oid, value); });
        EXPECT_EQ(212, e.GetErrorNumber());
        EXPECT_EQ(std::wstring(kNoProof), e.GetErrorMessage().c_str());
        EXPECT_STREQ("before", oid.c_str());
        EXPECT_EQ(calls, control->Calls().size());

        // The provider's own reading: CKA_CARD_INFO is read all the same,
        // the eOP data is not asked for.
        const std::unique_ptr<QELCertMgrc::PrivateKey> part = p.GetPrivateKeyHandle(&Pkcs11(key), true);
        ASSERT_TRUE(part);
        EXPECT_EQ("\x2A\x01" + Pattern(56, 1), Bin(p.GetAttributeSmartCardInfo(part.get())));
        EXPECT_EQ(0u, p.GetAttribute_eOPCardKOVData(part.get()).GetSize());
        EXPECT_EQ(0u, p.GetAttributeSmartCardInfo(nullptr).GetSize());
        p.RemoveCard();
        card.reset();
        provider.reset();
        manager.reset();
    }
}

// The eOP module: the key-origin data passes unchanged under its OID, from
// generation without a login, or read once from a key found later; a key
// without it fails with the long 212 text after the OID is set. A module
// that cannot read the attribute gives an empty record, never an exception
// of its own.
TEST_F(CardRecordsTest, EopKeyOriginData) {
    // The module's data is DER (here an OCTET STRING of 300 bytes).
    const std::string kov = std::string("\x04\x82\x01\x2C", 4) + Pattern(300, 7);
    control->Configure(Answer(TolvaneLib::CKA_EOP_KOV, kov));
    ProviderPkcs11& p = LoadEop();
    ASSERT_TRUE(p.IsEOPCardAndProvider());
    const KeyPtr generated = Generate(true, 2048, nullptr, "eop", 0x1);
    EXPECT_EQ(kov, Bin(Pkcs11(generated).GetCardRecord()));
    size_t logins = Logins();
    qelstd::QELBasicString<char> oid;
    Bytes value;
    generated->GetAttribute_eOPCardKOVData(oid, value);
    EXPECT_EQ(logins, Logins());
    EXPECT_STREQ(kEopOid, oid.c_str());
    EXPECT_EQ(kov, Bin(value));
    EXPECT_EQ((std::vector<std::string>{std::string(kEopOid) + " raw=" + tolvane_testing::HexUpper(kov)}),
              RequestAttributes(RequestWith(generated, oid, value)));

    // Not the card-management product's module: no card-information proof.
    const TolvaneLib::TolvaneException refused = Caught([&] { generated->GetAttributeSmartCardInfo(oid, value); });
    EXPECT_EQ(212, refused.GetErrorNumber());
    EXPECT_EQ(std::wstring(kNoProof), refused.GetErrorMessage().c_str());

    const std::unique_ptr<TolvaneLib::IPrivateKey> found = generated->Clone();
    logins = Logins();
    size_t logouts = Logouts();
    found->GetAttribute_eOPCardKOVData(oid, value);
    found->GetAttribute_eOPCardKOVData(oid, value);
    EXPECT_EQ(logins + 1, Logins());
    EXPECT_EQ(logouts + 1, Logouts());
    EXPECT_EQ(kov, Bin(value));

    for (const std::string& missing :
         {std::string("attribute * 0x80000007 value -"), std::string("attribute * 0x80000007 rv 0x5")}) {
        SCOPED_TRACE(missing);
        control->Configure(missing);
        const std::unique_ptr<TolvaneLib::IPrivateKey> without = generated->Clone();
        logins = Logins();
        logouts = Logouts();
        qelstd::QELBasicString<char> unsetOid = "before";
        const TolvaneLib::TolvaneException e = Caught([&] { without->GetAttribute_eOPCardKOVData(unsetOid, value); });
        EXPECT_EQ(212, e.GetErrorNumber());
        EXPECT_EQ(std::wstring(kNoProof) + L". The proof is probably available only right after key generation!",
                  e.GetErrorMessage().c_str());
        EXPECT_STREQ(kEopOid, unsetOid.c_str());
        EXPECT_EQ(logins + 1, Logins());
        EXPECT_EQ(logouts + 1, Logouts());
    }
}

// The card number is the token's serial number without its blanks, for the
// current card; without an open session it is empty. The eSign questions:
// a key counts as an eSign key by its flags on an eSign card only, and
// where the module hands out no reader/card pair the free eSign slots
// cannot be counted (210, which the provider base answers from the card's
// capacities).
TEST_F(CardRecordsTest, CardNumberAndESign) {
    for (const bool esignCard : {true, false}) {
        SCOPED_TRACE(esignCard ? "eSign card" : "plain card");
        const std::string model = esignCard ? "QEL Starcos 3.7" : "Plain token";
        control->Configure("reset\nidentity cardloft\nbind-ids\ntoken-info serial " +
                           tolvane_testing::HexUpper(" 1234 ") + "\ntoken-info model " +
                           tolvane_testing::HexUpper(model));
        ProviderPkcs11& p = Load();
        EXPECT_EQ(std::wstring(L"1234"), p.GetCardNumber(L"").c_str());

        const std::string suffix = esignCard ? "1" : "2";
        const KeyPtr esign = Generate(false, 0, kP256, "esign" + suffix, 0x8);
        const KeyPtr plain = Generate(false, 0, kP256, "plain" + suffix, 0x1);
        EXPECT_EQ(esignCard, esign->IsEsignKey());
        EXPECT_FALSE(plain->IsEsignKey());

        int freeSlots = -1, slotCount = -1;
        p.GetFreeESignSlots(TolvaneLib::IPrivateKey::ECC_Any, 256, &freeSlots, &slotCount);
        EXPECT_EQ(-1, freeSlots);
        EXPECT_EQ(esignCard ? 4 : -1, slotCount);

        p.RemoveCard();
        EXPECT_EQ(std::wstring(L""), p.GetCardNumber(L"reader").c_str());
        card.reset();
        provider.reset();
        manager.reset();
    }

    // The count itself without a card to count on: not supported, with the
    // provider's name.
    manager = std::make_unique<QELCertMgrc::PKCS11ModuleManager>();
    CountingProvider counting(*manager, Wide(control->GetPath()));
    int freeSlots = -1, slotCount = -1;
    const TolvaneLib::TolvaneException e =
        Caught([&] { counting.GetFreeESignSlotsImpl(TolvaneLib::IPrivateKey::RSA_Any, &freeSlots, &slotCount); });
    EXPECT_EQ(210, e.GetErrorNumber());
    EXPECT_EQ(
        std::wstring(L"Get count of free ESign slots is not supported for provider 'QEL Cardloft PKCS#11 Library'!"),
        e.GetErrorMessage().c_str());
    EXPECT_EQ(-1, freeSlots);
    EXPECT_EQ(-1, slotCount);
}

// The free eSign slots counted by the card itself: the card-management
// product's module hands out a reader/card pair of the Starcos card classes
// over a software card in-process, one of whose RSA 2048 slots is taken.
// Each key family gives the card's free and total slots, a family the card
// does not know none; a module of another maker has no card extension to
// count with (210).
TEST_F(CardRecordsTest, TheCardCountsItsFreeEsignSlots) {
    using tolvane_testing::StarcosKind;
    using Type = TolvaneLib::IPrivateKey::KeyType;
    struct Count {
        int freeSlots = -1;
        int slotCount = -1;
        int error = 0;  // the TolvaneException's number, 0 for none
    };
    // The provider of the module under `identity`, bound to the token whose
    // slot hands out the pair of `starcos`.
    const auto countOf = [&](tolvane_testing::StarcosInProcess& starcos, const std::string& identity, Type type) {
        control->Configure("identity " + identity);
        manager = std::make_unique<QELCertMgrc::PKCS11ModuleManager>();
        CountingProvider counting(*manager, Wide(control->GetPath()));
        std::unique_ptr<TolvaneLib::CardIdentifier> bound = provider_tests::CardWithLabel(counting, kLabel);
        Count count;
        if (!bound)
            return count;
        const unsigned long slot = static_cast<TolvaneLib::Pkcs11CardIdentifier&>(*bound).GetSlotId();
        control->SetReaderCardPair(slot, &starcos.Pair());
        counting.UseCard(bound.get());
        try {
            counting.GetFreeESignSlotsImpl(type, &count.freeSlots, &count.slotCount);
        } catch (const TolvaneLib::TolvaneException& e) {
            count.error = e.GetErrorNumber();
        }
        counting.RemoveCard();
        control->SetReaderCardPair(slot, nullptr);
        return count;
    };
    const struct {
        StarcosKind kind;
        const char* identity;
        Type type;
        int freeSlots, slotCount, error;
    } cases[] = {
        {StarcosKind::Starcos37, "cardloft", TolvaneLib::IPrivateKey::RSA_Any, 3, 4, 0},
        {StarcosKind::Starcos37, "cardloft", TolvaneLib::IPrivateKey::RSA_4096, 2, 2, 0},
        {StarcosKind::Starcos37, "cardloft", TolvaneLib::IPrivateKey::ECC_Any, 4, 4, 0},
        {StarcosKind::Starcos37, "cardloft", static_cast<Type>(3), 0, 0, 0},
        {StarcosKind::Starcos35eSign, "cardloft", TolvaneLib::IPrivateKey::RSA_Any, 1, 2, 0},
        {StarcosKind::Starcos35eSign, "cardloft", TolvaneLib::IPrivateKey::ECC_Any, 0, 0, 0},
        {StarcosKind::Starcos37, "gemalto", TolvaneLib::IPrivateKey::RSA_Any, -1, -1, 210},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.identity) + " " + std::to_string(static_cast<int>(c.kind)) + " " +
                     std::to_string(static_cast<int>(c.type)));
        tolvane_testing::StarcosInProcess starcos(c.kind);
        std::vector<tolvane_testing::IsoCard::KeySlot> taken;
        for (const tolvane_testing::IsoCard::KeySlot& slot : tolvane_testing::StarcosKeySlots(c.kind))
            if (slot.bits == 2048 && taken.empty())
                taken.push_back(slot);
        tolvane_testing::TakeStarcosEsignSlots(starcos.card, c.kind, taken, 0x30);
        const Count count = countOf(starcos, c.identity, c.type);
        EXPECT_EQ(c.freeSlots, count.freeSlots);
        EXPECT_EQ(c.slotCount, count.slotCount);
        EXPECT_EQ(c.error, count.error);
        EXPECT_EQ(0, starcos.Pair().GetLockCount());
    }
    manager.reset();
}
