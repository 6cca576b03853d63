// The file storage, the certificate-request storage and the container
// utilities against the stand-in for the card-management product's module.
// Keys, certificates and requests are made by openssl; pkcs11-tool, a
// program of its own, lists the identifiers of the stand-in's token objects;
// `date` converts the creation dates independently.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "QELCardloftCore/CardRecords.h"
#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/VirtualContainer.h"
#include "QELCertMgrcExtensions/ContainerUtils.h"
#include "QELCertMgrcExtensions/FileStorage.h"
#include "QELCertMgrcExtensions/Substitution.h"
#include "StandInFixture.h"
#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/Requirements.h"
#include "tolvane_testing/common/TempDir.h"
#include "tolvane_testing/cards/TestCard.h"

using namespace QELCertMgrc;
namespace Ext = QELCertMgrc::Extensions;
namespace Starcos = QELCertMgrc::Extensions::Starcos;
namespace E = QELCertMgrc::Exceptions;
using tolvane_testing::TestCard;
using FileHandle = Ext::FileStorage::FileHandle;

namespace {

// The initializer runs during static initialisation, so the needs are stated before main starts a
// test. The zone file matters because the C library falls back to UTC for a zone it cannot find:
// the creation-time test and `date` would then agree without any zone or summer-time conversion
// being exercised.
const bool kNeeds = tolvane_testing::RequireBeforeTests({
    {tolvane_testing::Needed::Program, "openssl", "openssl"},
    {tolvane_testing::Needed::Program, "pkcs11-tool", "opensc"},
    {tolvane_testing::Needed::Program, "date", "coreutils"},
    {tolvane_testing::Needed::File, "/usr/share/zoneinfo/Europe/Prague", "tzdata"},
});

// Keys, a certificate and requests made once by openssl.
struct Material {
    // Holds each generated file under its stem: .pem for what the module settings refer to, .der
    // for the intermediate file that Id() writes.
    tolvane_testing::TempDir dir;

    // Order matters: the certificate and the requests are made from key files, so the keys come
    // first. cert1 is made from rsa1, which lets a test put a certificate and its own key into one
    // container.
    Material() {
        for (const char* stem : {"rsa1", "rsa2", "rsa3"})
            Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", File(stem)});
        Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", File("ec")});
        Openssl({"req", "-new", "-x509", "-key", File("rsa1"), "-subj", "/CN=Road certificate", "-days", "30", "-out",
                 File("cert1")});
        // The output stems carry the prefix "req-", so the request for rsa2 is named by the stem
        // "req-rsa2" and cannot overwrite the key's own file.
        for (const char* stem : {"rsa2", "rsa3", "ec"})
            Openssl(
                {"req", "-new", "-key", File(stem), "-subj", "/CN=Request", "-out", File(std::string("req-") + stem)});
        // File() gives this text a .pem name too, but it has no PEM armour. A call that succeeds
        // with it therefore cannot have depended on parsing the request.
        Write("garbage", "this is no certificate request");
        Write("plain", "plain file content");
    }
    std::string File(const std::string& stem) const { return dir.File(stem + ".pem"); }
    // The RSA modulus as openssl prints it (upper-case hex).
    std::string Modulus(const std::string& stem) const {
        // The output has the form "Modulus=C3A1..." followed by a line end. The text up to '=' is
        // dropped and the rest cut at the first CR or LF, leaving bare digits in the same case as
        // Hex() produces.
        std::string out = tolvane_testing::OpensslOutput({"rsa", "-in", File(stem), "-noout", "-modulus"});
        out = out.substr(out.find('=') + 1);
        return out.substr(0, out.find_first_of("\r\n"));
    }

    // The CryptokiID of the key: SHA-1 of its RSAPublicKey DER (lower-case
    // hex), by openssl.
    std::string Id(const std::string& stem) const {
        // Works for the RSA stems only, since `openssl rsa` does not accept an EC key.
        // -RSAPublicKey_out writes the bare PKCS#1 structure; the usual public-key output wraps it
        // in an algorithm header and would give a different digest.
        const std::string der = dir.File(stem + ".der");
        Openssl({"rsa", "-in", File(stem), "-RSAPublicKey_out", "-outform", "DER", "-out", der});
        // With -r the digest comes first on the line, followed by a space and the file name, so
        // cutting at the first space leaves the 40 hex digits.
        const std::string out = tolvane_testing::OpensslOutput({"dgst", "-sha1", "-r", der});
        return out.substr(0, out.find(' '));
    }

private:
    static void Openssl(const std::vector<std::string>& args) { tolvane_testing::OpensslOutput(args); }
    // ASSERT_ macros return from the enclosing function and so need one that returns void; a
    // constructor cannot use them. A failure here ends only this helper, and the constructor goes
    // on. The text is written without terminator or newline, so "plain file content" is exactly 18
    // bytes, which the length test relies on.
    void Write(const std::string& stem, const std::string& text) const {
        FILE* file = std::fopen(File(stem).c_str(), "wb");
        ASSERT_NE(nullptr, file);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
};

// Upper case, to compare with Modulus(). Identifiers are compared in lower case instead, through
// IdOf(), because Id() and ToolIds() deliver them that way.
std::string Hex(const qelstd::QELArray<unsigned char>& bytes) {
    return tolvane_testing::HexUpper(bytes.GetData(), bytes.GetSize());
}

// Converts each wide character to one char, so it suits ASCII text such as the labels, parameter
// names and messages compared here.
std::string Narrow(const qelstd::QELBasicString<wchar_t>& text) {
    return std::string(text.begin(), text.end());
}

// Compares just the first number of each pair with a TestCard constant. Callers take the count
// before and after an action and check the difference, which leaves calls made during setup out of
// the result.
size_t CountOf(const std::vector<std::pair<int, int>>& calls, int slot) {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                             [slot](const std::pair<int, int>& call) { return call.first == slot; }));
}

// What the call raised: the exception's class and, where it has them, its
// parameter or function; "" for nothing.
std::string Raised(const std::function<void()>& call) {
    // Handlers are tried from top to bottom, so the general QELException stays last; placed
    // earlier it would catch classes derived from it before their own handlers. Exceptions outside
    // these types pass through, among them the std::runtime_error of Plain(), Requests() and
    // Containers(), and fail the test instead of becoming a comparable string.
    try {
        call();
    } catch (const E::InvalidArgument& e) {
        return "InvalidArgument " + Narrow(e.GetParameterName()) + " " + Narrow(e.GetErrorMessage());
    } catch (const E::LibraryError& e) {
        return "LibraryError " + Narrow(e.GetLibrary()) + " " + Narrow(e.GetFunction());
    } catch (const E::InternalError& e) {
        return "InternalError " + Narrow(e.GetErrorMessage());
    } catch (const E::NotImplemented&) {
        return "NotImplemented";
    } catch (const E::InvalidOperation&) {
        return "InvalidOperation";
    } catch (const E::ContainerNotFound&) {
        return "ContainerNotFound";
    } catch (const E::CardOutOfMemory&) {
        return "CardOutOfMemory";
    } catch (const E::InvalidCardOperation& e) {
        // The return value is part of the text, so a test can tell which error code the card's
        // result was turned into.
        return "InvalidCardOperation " + std::to_string(e.GetReturnValue());
    } catch (const E::UserCancelled&) {
        return "UserCancelled";
    } catch (const qelstd::QELException& e) {
        // An exception that no test expects still appears by its class name in the failed
        // comparison.
        return "other " + std::string(e.GetClassName());
    }
    return "";
}

class StorageTest : public standin::StandInTest {
protected:
    // Runs before the suite's first test, so the openssl calls happen once and not per test. Key()
    // and Request() dereference this pointer and are valid only until TearDownTestSuite.
    static void SetUpTestSuite() { material = std::make_unique<Material>(); }
    static void TearDownTestSuite() { material.reset(); }

    // Overrides the base's SetUp, which therefore has to be called explicitly. The extensions are
    // registered here so that this is done before a test body makes its first card.
    void SetUp() override {
        StandInTest::SetUp();
        standin::RegisterCardExtensions();
    }
    // Prepends the PIN that the scripted dialogs enter, so the tests need not repeat it. The full
    // text is kept because ToolIds() must hand the very same settings to another process.
    void Start(const std::string& settings) {
        m_settings = "slot 1 pin 1 123456;" + settings;
        StandInTest::Start(m_settings);
    }

    // Returns a complete statement with its closing ';'. Key("A", "rsa1") + Key("A", "rsa2") thus
    // gives container A two key pairs, in that order.
    static std::string Key(const std::string& container, const std::string& stem) {
        return "slot 1 key-pair " + container + " " + material->File(stem) + ";";
    }
    static std::string Request(const std::string& container, const std::string& stem) {
        return "slot 1 request " + container + " " + material->File(stem) + ";";
    }

    // Turns a null result into an exception, so tests can chain calls on the reference. A gtest
    // ASSERT_ is not possible in a function that returns a value. The caller does not own the
    // storage.
    Starcos::FileStorage& Plain(Card& card) {
        auto* storage = Starcos::CachedOrConstructed<Starcos::FileStorage>(&card);
        if (!storage)
            throw std::runtime_error("no file storage");
        return *storage;
    }
    Starcos::CertReqStorage& Requests(Card& card) {
        auto* storage = Starcos::CachedOrConstructed<Starcos::CertReqStorage>(&card);
        if (!storage)
            throw std::runtime_error("no request storage");
        return *storage;
    }
    Starcos::ContainerUtils& Containers(Card& card) {
        auto* utils = Starcos::CachedOrConstructed<Starcos::ContainerUtils>(&card);
        if (!utils)
            throw std::runtime_error("no container utilities");
        return *utils;
    }

    // The identifiers pkcs11-tool lists for the slot's objects, as lower-
    // case hex.
    std::multiset<std::string> ToolIds(unsigned long slot) {
        // The tool loads the module in a process of its own and inherits the settings through the
        // environment. The variable is removed right after the run so that later child processes
        // do not inherit it.
        setenv("TOLVANE_TEST_CARD_MODULE_CONFIG", m_settings.c_str(), 1);
        const tolvane_testing::ProcessResult listed =
            tolvane_testing::Run({"pkcs11-tool", "--module", stand->GetPath(), "--slot", std::to_string(slot), "-O"});
        unsetenv("TOLVANE_TEST_CARD_MODULE_CONFIG");
        EXPECT_EQ(0, listed.exitCode) << listed.err;
        // A multiset keeps repeated identifiers, so an identifier carried by two objects has to
        // occur twice on both sides of the comparison.
        std::multiset<std::string> ids;
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);) {
            const size_t at = line.find("ID:");
            if (at == std::string::npos)
                continue;
            // Skips the three characters of "ID:" and lets stream extraction drop the padding: "
            // ID:         3fa2" yields "3fa2". Lines without the mark, such as labels and usages,
            // add nothing.
            std::istringstream value(line.substr(at + 3));
            std::string hex;
            value >> hex;
            ids.insert(hex);
        }
        return ids;
    }

    static std::unique_ptr<Material> material;
    std::string m_settings;
};

std::unique_ptr<Material> StorageTest::material;

std::string IdOf(const Object& object) {
    // Certificates and keys each carry their own m_id, so the type decides where to read it. The
    // reference cast below throws std::bad_cast for anything else, a data object for example.
    if (const auto* certificate = dynamic_cast<const X509Certificate*>(&object))
        return tolvane_testing::HexLower(certificate->m_id.GetValue().GetData(),
                                         certificate->m_id.GetValue().GetSize());
    const auto& key = dynamic_cast<const KeyObject&>(object);
    return tolvane_testing::HexLower(key.m_id.GetValue().GetData(), key.m_id.GetValue().GetSize());
}

TEST_F(StorageTest, VirtualContainersGroupByTheCardsContainersAndAttachTheRequestToItsKey) {
    // Three shapes of container: A holds a key and its certificate, B an EC key alone, C a key
    // with a request made from that key.
    const std::string settings = "slot 1 container A;" + Key("A", "rsa1") + "slot 1 certificate A " +
                                 material->File("cert1") + ";slot 1 container B;" + Key("B", "ec") +
                                 "slot 1 container C;" + Key("C", "rsa2") + Request("C", "req-rsa2");
    Start(settings);
    Card& card = MakeCard(1);
    qelstd::QELVector<std::unique_ptr<VirtualContainer>> containers = card.GetVirtualContainers();
    ASSERT_EQ(3u, containers.GetSize());

    // In order of first appearance: the certificate's container, then the
    // keys' in the card's order.
    const VirtualContainer& a = *containers[0];
    const VirtualContainer& b = *containers[1];
    const VirtualContainer& c = *containers[2];
    // Sizes are asserted before indexing. Within A the certificate comes first and the key second,
    // as the index checks below require.
    ASSERT_EQ(2u, a.objects.GetSize());
    EXPECT_NE(nullptr, dynamic_cast<const X509Certificate*>(a.objects[0].get()));
    const auto* aKey = dynamic_cast<const RSAPublicKey*>(a.objects[1].get());
    ASSERT_NE(nullptr, aKey);
    EXPECT_EQ(material->Modulus("rsa1"), Hex(aKey->m_modulus.GetValue()));
    EXPECT_EQ(0u, a.requests.GetSize());
    ASSERT_EQ(1u, b.objects.GetSize());
    EXPECT_NE(nullptr, dynamic_cast<const ECPublicKey*>(b.objects[0].get()));
    EXPECT_EQ(0u, b.requests.GetSize());
    ASSERT_EQ(1u, c.objects.GetSize());
    const auto* cKey = dynamic_cast<const RSAPublicKey*>(c.objects[0].get());
    ASSERT_NE(nullptr, cKey);
    EXPECT_EQ(material->Modulus("rsa2"), Hex(cKey->m_modulus.GetValue()));
    ASSERT_EQ(1u, c.requests.GetSize());
    // The handle carries its storage, so the content is read without knowing which storage
    // produced it. The lambda turns the byte array into a string, making this a byte-for-byte
    // comparison with the PEM file.
    EXPECT_EQ(tolvane_testing::ReadFile(material->File("req-rsa2")), [&] {
        const qelstd::QELArray<unsigned char> content = c.requests[0].GetStorage()->GetFileContent(c.requests[0]);
        return std::string(content.GetData(), content.GetData() + content.GetSize());
    }());
    // The caller owns the returned key. It is a separate object from the one in c.objects, so the
    // two are compared by identifier and not by address.
    std::unique_ptr<PublicKey> requestKey(Requests(card).GetCorrespondingKey(c.requests[0]));
    ASSERT_NE(nullptr, requestKey);
    EXPECT_EQ(IdOf(*cKey), IdOf(*requestKey));
    ExpectReleased(1);

    // The identifiers are the ones another program sees on the same token.
    std::multiset<std::string> ours;
    for (const auto& container : containers)
        for (const auto& object : container->objects)
            ours.insert(IdOf(*object));
    // Four identifiers are expected on each side: two from A and one each from B and C. The tool
    // runs without a PIN, so private keys, which a PKCS#11 token shows only after login, do not
    // add theirs.
    EXPECT_EQ(ToolIds(1), ours);
}

// A module that is not the product's (here: another manufacturer) gets none
// of the three extensions.
TEST_F(StorageTest, CardsOfAnotherModuleGetNoStoragesAndNoContainerUtilities) {
    // The card itself is usable; only the manufacturer differs.
    Start("manufacturer Q. EL.;slot 1;");
    Card& card = MakeCard(1);
    EXPECT_EQ(nullptr, card.GetExtension<Ext::ContainerUtils>());
    EXPECT_EQ(nullptr, card.GetExtension<Ext::CertReqStorage>());
    // GetExtension reports missing support as null, whereas constructing the classes directly
    // throws. The objects in the lambdas exist only to run their constructors, and each class has
    // its own message.
    EXPECT_EQ("InvalidArgument card Card does not support Cardloft extensions",
              Raised([&] { Starcos::FileStorage storage(&card); }));
    EXPECT_EQ("InvalidArgument card Reader Is not managed using CardloftCore",
              Raised([&] { Starcos::ContainerUtils utils(&card); }));
    EXPECT_EQ("InvalidArgument card Card does not support CertReqStorage extension",
              Raised([&] { Starcos::CertReqStorageAdapter adapter(&card); }));
}

TEST_F(StorageTest, FileListsSeparatePlainFilesFromRequestsAndSkipUnnumberedRecords) {
    // Container A gets three file records: a request, a numbered plain file and one without a
    // number. One must appear in each list and the third in neither.
    Start("slot 1 container A;" + Key("A", "rsa2") + Request("A", "req-rsa2") + "slot 1 file A plain " +
          material->File("plain") + ";slot 1 unnumbered-file A hidden " + material->File("plain") + ";");
    Card& card = MakeCard(1);
    const qelstd::QELVector<FileHandle> plain = Plain(card).GetFileList(false);
    const qelstd::QELVector<FileHandle> requests = Requests(card).GetFileList(false);
    ASSERT_EQ(1u, plain.GetSize());
    ASSERT_EQ(1u, requests.GetSize());
    EXPECT_NE(plain[0].GetRecord(), requests[0].GetRecord());
    EXPECT_EQ(0u, plain[0].GetRecord()->m_attr.m_flags);
    EXPECT_EQ(4u, requests[0].GetRecord()->m_attr.m_flags);
    ExpectReleased(1);

    // Name, date, length and container come from the record alone: no call
    // reaches the module or the card.
    const size_t moduleCalls = stand->Calls().size();
    // Both counts are taken after the lists were read, since listing does go to the card. Fetching
    // the storages again through Plain() and Requests() lies inside the measured span as well, so
    // it must not cause a call either.
    const size_t cardCalls = stand->CardCalls(1).size();
    EXPECT_EQ("plain", Narrow(Plain(card).GetFileName(plain[0])));
    EXPECT_EQ(std::string("plain file content").size(), Plain(card).GetFileLength(plain[0]));
    EXPECT_EQ(Plain(card).GetContainerID(plain[0]), Requests(card).GetContainerID(requests[0]));
    EXPECT_EQ(moduleCalls, stand->Calls().size());
    EXPECT_EQ(cardCalls, stand->CardCalls(1).size());

    // The content: one open, one close.
    const auto before = stand->CardCallsWithLockLevel(1);
    const qelstd::QELArray<unsigned char> content = Plain(card).GetFileContent(plain[0]);
    EXPECT_EQ("plain file content", std::string(content.GetData(), content.GetData() + content.GetSize()));
    const auto after = stand->CardCallsWithLockLevel(1);
    // Comparing differences keeps the opens and closes of the earlier listing out of the result.
    // An equal rise of one on both sides shows that the read closes what it opened.
    EXPECT_EQ(CountOf(before, TestCard::kOpen) + 1, CountOf(after, TestCard::kOpen));
    EXPECT_EQ(CountOf(before, TestCard::kClose) + 1, CountOf(after, TestCard::kClose));

    // The container of a file, through its handle.
    const auto record = Containers(card).GetContainerForFileStorage(requests[0]);
    EXPECT_EQ("A", Narrow(Containers(card).GetContainerLabel(record)));
    // The record in this handle is valid, yet the handle is refused: a file's container is looked
    // up only when the handle also names its storage.
    EXPECT_EQ("InvalidArgument fileHandle fileHandle.GetStorage() == nullptr",
              Raised([&] { Containers(card).GetContainerForFileStorage(FileHandle(nullptr, plain[0].GetRecord())); }));
    ExpectReleased(1);
}

TEST_F(StorageTest, ContentTheCardCannotReadIsAnErrorNotAnEmptyFile) {
    // The settings force a result of 0 for the one card function that reads the content. Listing
    // still works, so the test gets a handle and the failure arises in GetFileContent alone.
    Start("slot 1 file - plain " + material->File("plain") + ";slot 1 result " +
          std::to_string(TestCard::kGetCardFileStorage) + " 0;");
    Card& card = MakeCard(1);
    const qelstd::QELVector<FileHandle> plain = Plain(card).GetFileList(false);
    ASSERT_EQ(1u, plain.GetSize());
    EXPECT_EQ("LibraryError CardloftCore ReaderCardPair::GetCardFileStorage",
              Raised([&] { Plain(card).GetFileContent(plain[0]); }));
    ExpectReleased(1);
}

TEST_F(StorageTest, ImportWritesUpToSixteenKibibytesIntoTheDataContainer) {
    Start("slot 1;");
    Card& card = MakeCard(1);
    qelstd::QELArray<unsigned char> data;
    // The values wrap at 256: index 0 gives 3, index 36 gives 255 and index 37 gives 262 - 256 =
    // 6. As 7 is odd, any 256 neighbouring bytes all differ, so a shift of fewer than 256 bytes
    // shows in the comparison.
    for (size_t i = 0; i < 16384; ++i)
        data.Add(static_cast<unsigned char>(i * 7 + 3));
    const FileHandle imported = Plain(card).ImportFile(L"big", data);
    ASSERT_NE(nullptr, imported.GetRecord());
    // ImportFile takes no container argument and the settings declare none; the file still has to
    // end up in the container with this identifier.
    EXPECT_EQ(0x100u, Plain(card).GetContainerID(imported));
    ExpectReleased(1);

    // The session's next search finds it as a data object, byte for byte.
    EnumAttribute<ObjectClass::Class> dataClass(CKA_CLASS, ObjectClass::Data);
    // The template holds pointers to attributes, so dataClass has to outlive the search. It is
    // used again after the refused import.
    qelstd::QELVector<std::unique_ptr<Object>> found =
        card.m_session.FindObjects(qelstd::QELVector<const AttributeBase*>{&dataClass});
    ASSERT_EQ(1u, found.GetSize());
    const auto* object = dynamic_cast<const DataObject*>(found[0].get());
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(Hex(data), Hex(object->m_value.GetValue()));

    // One byte more is refused, and nothing is written.
    data.Add(0);
    // This import has 16385 bytes. The absence of a second file is then checked both in the card's
    // file list and through a PKCS#11 search, since either view alone could miss a partial write.
    EXPECT_EQ("CardOutOfMemory", Raised([&] { Plain(card).ImportFile(L"too big", data); }));
    EXPECT_EQ(1u, Plain(card).GetFileList(true).GetSize());
    EXPECT_EQ(1u, card.m_session.FindObjects(qelstd::QELVector<const AttributeBase*>{&dataClass}).GetSize());
    ExpectReleased(1);
}

TEST_F(StorageTest, DeleteLogsInFirstAndStopsAtTheFirstFailure) {
    Start("slot 1 file - one " + material->File("plain") + ";slot 1 file - two " + material->File("plain") + ";");
    p11test::ScriptedPinDialog dialog(L"123456");
    Card& card = MakeCard(1, &dialog);
    Starcos::FileStorage& storage = Plain(card);

    // An empty list asks for the PIN and deletes nothing.
    storage.DeleteFiles({});
    // Exactly one dialog was shown although there was nothing to delete, so the login does not
    // depend on the list's content.
    EXPECT_EQ((std::vector<std::string>{"show 0 1"}), dialog.events);
    EXPECT_EQ(2u, storage.GetFileList(false).GetSize());

    // A cancelled dialog deletes nothing.
    dialog.cancel = true;
    // Cancelling has an effect only if the dialog appears again. This also shows that the login of
    // the previous DeleteFiles call is not carried over to the next one.
    EXPECT_EQ("UserCancelled", Raised([&] { storage.DeleteFiles(storage.GetFileList(false)); }));
    EXPECT_EQ(2u, storage.GetFileList(false).GetSize());
    dialog.cancel = false;
    ExpectReleased(1);

    // The second handle names a record the card does not have: the first
    // file stays deleted.
    const qelstd::QELVector<FileHandle> files = storage.GetFileList(false);
    // The handle only points to this local record, which therefore has to live until DeleteFiles
    // returns. It goes second in the list, so the valid file is handled before the failure; a
    // stranger in first place would not show that earlier deletions are kept.
    Cardloft::Core::CardFileStorageRecord stranger(Cardloft::Core::CardTypeStarcos37);
    stranger.m_recordNumber = 200;
    stranger.m_attr.SetObjectId(0x7777);
    EXPECT_EQ("LibraryError CardloftCore ReaderCardPair::DeleteFileStorage", Raised([&] {
                  storage.DeleteFiles({files[0], FileHandle(&storage, &stranger)});
              }));
    const qelstd::QELVector<FileHandle> left = storage.GetFileList(false);
    ASSERT_EQ(1u, left.GetSize());
    EXPECT_EQ("two", Narrow(storage.GetFileName(left[0])));
    ExpectReleased(1);
}

// GetCorrespondingKey over one container, row by row.
TEST_F(StorageTest, ARequestFindsTheKeyItWasMadeFor) {
    struct Row {
        const char* name;
        std::string content;   // the container's keys and request
        std::string expected;  // the modulus's key stem, "" for null, else "!" + what was raised
    };
    // With the unparsable request a row shows whether the request is read at all: one key in the
    // container gives that key, no key gives null, and only the row with two keys reports the
    // parse error.
    const std::string garbage = Request("A", "garbage");
    // The number of keys in the container picks the path. One key is returned without a look at
    // the request; two are told apart by the request's modulus, in either position; three give
    // null even though rsa3 is among them and the request was made from it. The last row has one
    // key in A, but B holds the same key again, so the search for the token object by its modulus
    // is not unique and raises an error.
    const Row rows[] = {
        {"one key, whatever the request", Key("A", "rsa1") + garbage, "rsa1"},
        {"two keys, the request's modulus", Key("A", "rsa1") + Key("A", "rsa2") + Request("A", "req-rsa2"), "rsa2"},
        {"two keys, first of them", Key("A", "rsa3") + Key("A", "rsa2") + Request("A", "req-rsa3"), "rsa3"},
        {"two keys, neither matches", Key("A", "rsa1") + Key("A", "rsa2") + Request("A", "req-rsa3"), ""},
        {"three keys are not told apart",
         Key("A", "rsa1") + Key("A", "rsa2") + Key("A", "rsa3") + Request("A", "req-rsa3"), ""},
        {"two keys, no PEM", Key("A", "rsa1") + Key("A", "rsa2") + garbage,
         "!InvalidArgument reqPem Passed data cannot be parsed as X509_REQ PEM"},
        {"two keys, an EC request", Key("A", "rsa1") + Key("A", "rsa2") + Request("A", "req-ec"),
         "!LibraryError openssl EVP_PKEY_get1_RSA"},
        {"no key", garbage, ""},
        {"keys cannot be listed",
         Key("A", "rsa1") + garbage + "slot 1 result " + std::to_string(TestCard::kFindPublicKeyByIndex) + " -1;",
         "!LibraryError CardloftCore ReaderCardPair::FindCardPublicKeyRecord"},
        {"two token objects share the modulus", Key("A", "rsa1") + garbage + "slot 1 container B;" + Key("B", "rsa1"),
         "!InternalError GetPublicKey: Couldn't find given public key in PKCS11"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start("slot 1 container A;" + row.content);
        Card& card = MakeCard(1);
        // The adapter pointer is not owned by the test, in contrast to the key from
        // GetCorrespondingKey, which a unique_ptr takes over.
        Ext::CertReqStorage* adapter = card.GetExtension<Ext::CertReqStorage>();
        ASSERT_NE(nullptr, adapter);
        const qelstd::QELVector<FileHandle> requests = adapter->GetFileList(false);
        ASSERT_EQ(1u, requests.GetSize());
        std::unique_ptr<PublicKey> key;
        // If the call throws, reset() is never reached and key stays null. The text and the
        // pointer together therefore tell apart the three outcomes a row can expect.
        const std::string raised = Raised([&] { key.reset(adapter->GetCorrespondingKey(requests[0])); });
        if (!row.expected.empty() && row.expected[0] == '!') {
            // The leading '!' only marks an expected exception and is cut off before comparing,
            // because Raised() does not produce it.
            EXPECT_EQ(row.expected.substr(1), raised);
        } else if (row.expected.empty()) {
            EXPECT_EQ("", raised);
            EXPECT_EQ(nullptr, key);
        } else {
            ASSERT_EQ("", raised);
            const auto* rsa = dynamic_cast<const RSAPublicKey*>(key.get());
            ASSERT_NE(nullptr, rsa);
            // The modulus shows that the right key was chosen; the identifier is checked
            // separately against the digest that openssl computes from the key file.
            EXPECT_EQ(material->Modulus(row.expected), Hex(rsa->m_modulus.GetValue()));
            EXPECT_EQ(material->Id(row.expected), IdOf(*rsa));
        }
        ExpectReleased(1);
        Stop();
    }
}

TEST_F(StorageTest, RequestsAreNotImportedThroughTheAdapter) {
    Start("slot 1;");
    Card& card = MakeCard(1);
    Ext::CertReqStorage* adapter = card.GetExtension<Ext::CertReqStorage>();
    ASSERT_NE(nullptr, adapter);
    qelstd::QELArray<unsigned char> data(qelstd::QELVector<unsigned char>(4, 'x'));
    EXPECT_EQ("NotImplemented", Raised([&] { adapter->ImportFile(L"request", data); }));
    // Both lists stay empty, so the refused import has not left a file behind under either kind.
    EXPECT_EQ(0u, adapter->GetFileList(true).GetSize());
    EXPECT_EQ(0u, Plain(card).GetFileList(false).GetSize());
    ExpectReleased(1);
}

TEST_F(StorageTest, ObjectsFindTheirContainerByIdAmongRecordsOfTheirKind) {
    Start("slot 1 container A;" + Key("A", "rsa1") + "slot 1 certificate A " + material->File("cert1") +
          ";slot 1 container B;" + Key("B", "ec"));
    Card& card = MakeCard(1);
    Starcos::ContainerUtils& utils = Containers(card);
    // Goes through the container record, as any caller must: first the object's container, then
    // the label of that record.
    auto label = [&](const Object& object) {
        return Narrow(utils.GetContainerLabel(utils.GetContainerForObject(&object)));
    };
    qelstd::QELVector<std::unique_ptr<Object>> keys = card.m_session.FindObjects(Session::PublicKeys);
    const RSAPublicKey* rsa = nullptr;
    const ECPublicKey* ec = nullptr;
    // Keeps the first key of each type and so does not depend on the order of the search. The raw
    // pointers refer into keys, which has to stay alive for the rest of the test.
    for (const auto& key : keys) {
        rsa = rsa ? rsa : dynamic_cast<const RSAPublicKey*>(key.get());
        ec = ec ? ec : dynamic_cast<const ECPublicKey*>(key.get());
    }
    ASSERT_NE(nullptr, rsa);
    ASSERT_NE(nullptr, ec);
    EXPECT_EQ("A", label(*rsa));
    EXPECT_EQ("B", label(*ec));
    // The stand-in's card dated its containers when it was made, in this
    // process's zone.
    const auto recordA = utils.GetContainerForObject(rsa);
    // One second below zero allows for rounding to whole seconds, and the upper bound for a slow
    // start. A time read in the wrong zone would be off by far more, 3600 seconds for a single
    // hour, and fall outside the range.
    const long long age = static_cast<long long>(std::time(nullptr) - utils.GetContainerCreationTime(recordA));
    EXPECT_TRUE(age >= -1 && age <= 120) << age;
    EXPECT_NE(utils.GetContainerID(recordA), utils.GetContainerID(utils.GetContainerForObject(ec)));

    EnumAttribute<ObjectClass::Class> certificateClass(CKA_CLASS, ObjectClass::Certificate);
    qelstd::QELVector<std::unique_ptr<Object>> certificates =
        card.m_session.FindObjects(qelstd::QELVector<const AttributeBase*>{&certificateClass});
    ASSERT_EQ(1u, certificates.GetSize());
    EXPECT_EQ("A", label(*certificates[0]));

    // Template objects: each key kind only against its own kind of record.
    struct Row {
        const char* name;
        std::function<std::unique_ptr<Object>()> make;
        std::string expected;
    };
    // The C++ type is RSAPublicKey for every kind of key and only the key-type attribute changes,
    // so the rows test that the lookup goes by the attribute and not by the class. A null id
    // leaves CKA_ID unset.
    auto key = [&](KeyType::Type type, const qelstd::QELArray<unsigned char>* id) {
        auto object = std::make_unique<RSAPublicKey>();
        object->m_class.SetValue(ObjectClass::PublicKey);
        object->m_keyType.SetValue(type);
        if (id)
            object->m_id.SetValue(*id);
        return object;
    };
    const qelstd::QELArray<unsigned char> rsaId = rsa->m_id.GetValue();
    const qelstd::QELArray<unsigned char> ecId = ec->m_id.GetValue();
    // Both identifiers exist on the card, so "not found" in the first two rows can only come from
    // searching the records of the other key kind. A missing attribute is reported as
    // InvalidOperation, separately from an identifier without a match.
    const Row rows[] = {
        {"RSA id as EC key", [&] { return std::unique_ptr<Object>(key(KeyType::EC, &rsaId)); },
         "InvalidArgument obj Object not found on card"},
        {"EC id as RSA key", [&] { return std::unique_ptr<Object>(key(KeyType::RSA, &ecId)); },
         "InvalidArgument obj Object not found on card"},
        {"DSA key", [&] { return std::unique_ptr<Object>(key(KeyType::DSA, &rsaId)); },
         "InvalidArgument obj Object not found on card"},
        {"unset CKA_ID", [&] { return std::unique_ptr<Object>(key(KeyType::RSA, nullptr)); }, "InvalidOperation"},
        {"unset CKA_CLASS", [&] { return std::unique_ptr<Object>(std::make_unique<RSAPublicKey>()); },
         "InvalidOperation"},
        {"data object",
         [&] {
             auto object = std::make_unique<DataObject>();
             object->m_class.SetValue(ObjectClass::Data);
             return std::unique_ptr<Object>(std::move(object));
         },
         "NotImplemented"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Object> object = row.make();
        if (std::string(row.name) == "unset CKA_CLASS" && object->m_class.IsSet())
            continue;  // the class sets its own
        EXPECT_EQ(row.expected, Raised([&] { utils.GetContainerForObject(object.get()); }));
    }
    ExpectReleased(1);
}

TEST_F(StorageTest, ACertificateWhoseRecordLiesInNoContainerHasNone) {
    Start("slot 1 certificate - " + material->File("cert1") + ";");
    Card& card = MakeCard(1);
    EnumAttribute<ObjectClass::Class> certificateClass(CKA_CLASS, ObjectClass::Certificate);
    qelstd::QELVector<std::unique_ptr<Object>> certificates =
        card.m_session.FindObjects(qelstd::QELVector<const AttributeBase*>{&certificateClass});
    ASSERT_EQ(1u, certificates.GetSize());
    // The certificate's record is found but belongs to no container. That is a different error
    // from the InvalidArgument raised for an object that has no record on the card.
    EXPECT_EQ("ContainerNotFound", Raised([&] { Containers(card).GetContainerForObject(certificates[0].get()); }));
    ExpectReleased(1);
}

TEST_F(StorageTest, CreationTimesAreLocalTimesOfTheProcessZone) {
    const char* old = std::getenv("TZ");
    // The value is copied because setenv may invalidate the string getenv returned. Afterwards old
    // serves only to tell whether the variable was set.
    const std::string saved = old ? old : "";
    setenv("TZ", "Europe/Prague", 1);
    tzset();
    struct Row {
        const char* stored;
        const char* forDate;  // what `date -d` reads, "" when the text is refused
    };
    // The stored form is day, month, year, hour, minute and second in 14 digits: 31 12 2023 23 59
    // 59. The July row falls into summer time, two hours ahead of UTC, so 12:00:00 there is
    // 10:00:00 UTC, while the winter rows are one hour ahead. The refused rows have a letter among
    // the digits or the wrong length.
    const Row rows[] = {
        {"31122023235959", "2023-12-31 23:59:59"},
        {"15072023120000", "2023-07-15 12:00:00"},
        {"01012000000000", "2000-01-01 00:00:00"},
        {"3112202323595x", ""},
        {"31A22023235959", ""},
        {"3112202323595", ""},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stored);
        const std::string text = row.stored;
        if (*row.forDate == '\0') {
            EXPECT_EQ("InternalError Failed to convert time from string",
                      Raised([&] { Starcos::ContainerUtils::CreationTimeFromString(text.data(), text.size()); }));
            continue;
        }
        // `date` gets the zone explicitly and prints seconds since the epoch; std::stoll stops at
        // the line end that follows the number.
        const tolvane_testing::ProcessResult date =
            tolvane_testing::Run({"env", "TZ=Europe/Prague", "date", "-d", row.forDate, "+%s"});
        ASSERT_EQ(0, date.exitCode) << date.err;
        EXPECT_EQ(std::stoll(date.out),
                  static_cast<long long>(Starcos::ContainerUtils::CreationTimeFromString(text.data(), text.size())));
    }
    // A variable that was unset has to be removed again and not set to an empty text, which the C
    // library does not treat the same as unset. The following tzset() makes the library take up
    // the restored zone.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(StorageTest, DeletingAContainerRecordNeedsTheUsersPin) {
    Start("slot 1 container A;" + Key("A", "rsa1") + "slot 1 container B;" + Key("B", "ec"));
    p11test::ScriptedPinDialog dialog(L"123456");
    Card& card = MakeCard(1, &dialog);
    Starcos::ContainerUtils& utils = Containers(card);
    // Searches the token anew on each call, so the result reflects the state at that moment; null
    // means that the EC key is gone. The return type is spelled out because the two return
    // statements have different types.
    auto ecKey = [&]() -> std::unique_ptr<Object> {
        for (auto& key : card.m_session.FindObjects(Session::PublicKeys))
            if (dynamic_cast<const ECPublicKey*>(key.get()))
                return std::move(key);
        return nullptr;
    };
    std::unique_ptr<Object> key = ecKey();
    ASSERT_NE(nullptr, key);
    const auto record = utils.GetContainerForObject(key.get());

    dialog.cancel = true;
    EXPECT_EQ("UserCancelled", Raised([&] { utils.DeleteContainer(record); }));
    EXPECT_NE(nullptr, ecKey());
    dialog.cancel = false;
    utils.DeleteContainer(record);
    // One dialog belongs to the cancelled attempt and one to the successful one. The searches and
    // the container lookup before them asked for no PIN.
    EXPECT_EQ((std::vector<std::string>{"show 0 1", "show 0 1"}), dialog.events);
    EXPECT_EQ(nullptr, ecKey());
    // Only B's key is gone; the key in A remains.
    EXPECT_EQ(1u, card.m_session.FindObjects(Session::PublicKeys).GetSize());
    ExpectReleased(1);
}

TEST_F(StorageTest, DeletingThroughTheModuleTakesTheObjectsContainer) {
    Start("slot 1 container A;" + Key("A", "rsa1") + "slot 1 container B;" + Key("B", "ec"));
    p11test::ScriptedPinDialog dialog(L"123456");
    Card& card = MakeCard(1, &dialog);
    Starcos::ContainerUtils& utils = Containers(card);

    const size_t calls = stand->Calls().size();
    // Raised() leaves the return value out of its text for this exception, so the test catches it
    // by hand. The cast selects the overload that takes an object, as DeleteContainer also accepts
    // a container record. The unchanged call count afterwards shows that null is refused before
    // the module is reached.
    try {
        utils.DeleteContainer(static_cast<const Object*>(nullptr));
        ADD_FAILURE() << "no exception";
    } catch (const E::InvalidArgument& e) {
        EXPECT_EQ(0x82u, e.GetReturnValue());
    }
    EXPECT_EQ(calls, stand->Calls().size());

    // Here the test opens the login itself and ends it with Logout() below, while deleting by
    // record showed the dialog from within the call.
    card.Login(UserType::User);
    qelstd::QELVector<std::unique_ptr<Object>> keys = card.m_session.FindObjects(Session::PublicKeys);
    ASSERT_EQ(2u, keys.GetSize());
    // Either of the two keys will do, because the checks only count what is left. The one recorded
    // C_DeleteContainer call shows that the deletion goes through the module's own function.
    utils.DeleteContainer(keys[0].get());
    EXPECT_EQ(1u, stand->Calls("C_DeleteContainer").size());
    EXPECT_EQ(1u, card.m_session.FindObjects(Session::PublicKeys).GetSize());
    card.Logout();
    ExpectReleased(1);
}

TEST_F(StorageTest, EmptyUserContainersAreDeletedAndTheFixedOnesStay) {
    Start("slot 1 fixed-containers;");
    {
        Card& card = MakeCard(1);
        // The result counts deleted containers. With only the fixed ones present nothing
        // qualifies, even though no keys were put into them.
        EXPECT_EQ(0u, Containers(card).DeleteEmptyContainers());
        ExpectReleased(1);
    }
    Stop();
    Start("slot 1 fixed-containers;slot 1 container Empty;slot 1 container Full;" + Key("Full", "rsa1"));
    {
        Card& card = MakeCard(1);
        // Empty is removed and Full is kept for its key, which makes one. The second call finds
        // nothing further and returns 0. No PIN dialog is supplied here.
        EXPECT_EQ(1u, Containers(card).DeleteEmptyContainers());
        EXPECT_EQ(0u, Containers(card).DeleteEmptyContainers());
        ExpectReleased(1);
    }
    Stop();
    // The forced result makes the card refuse the deletion of a container that does qualify. The
    // failure must reach the caller as an exception carrying the matching PKCS#11 code, and not as
    // a count of 0.
    Start("slot 1 container Empty;slot 1 result " + std::to_string(TestCard::kDeleteContainer) + " 115;");
    {
        Card& card = MakeCard(1);
        EXPECT_EQ("InvalidCardOperation " + std::to_string(CKR_TOKEN_NOT_PRESENT),
                  Raised([&] { Containers(card).DeleteEmptyContainers(); }));
        ExpectReleased(1);
    }
}

}  // namespace
