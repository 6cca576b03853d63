// requires: QELCertMgrc
// The grouping of a card's objects into virtual containers on what a module
// answers: a module of its own (fuzz/p11/) answers the searches and the
// attribute values from the input, so certificates, keys and objects of any
// class, with or without CKA_ID and value, come back in any number. The
// first byte chooses the grouping - by CKA_ID, or by the container number
// of container utilities that place an object by the first byte of its
// CKA_ID (none for an even byte: ContainerNotFound) - and how many request
// files a request storage offers (their container number, and whether a key
// goes with them, from the byte too); the rest is the module's script.
// Checked on every input:
// - every failure is an exception of the layer or of the certificate
//   summary (or std::bad_alloc);
// - every container holds something; its objects are X.509 certificates
//   followed by public keys;
// - no object or request is grouped twice, and every request file is in
//   one container.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>

#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/ExtensionInterfaces.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Utils.h"
#include "QELCertMgrc/VirtualContainer.h"
#include "QELPKIParser/PKIParserException.h"
#include "fuzz_check.h"

extern "C" void FuzzP11_SetScript(const uint8_t* script, size_t size);

using namespace QELCertMgrc;

namespace {

using fuzz_check::Check;

// What the current input switched on.
struct Choice {
    bool containerUtils = false;
    unsigned requestFiles = 0;
    uint8_t byte = 0;
};
Choice g_choice;

const qelstd::QELArray<unsigned char>& IdOf(const Object& object) {
    if (const auto* certificate = dynamic_cast<const X509Certificate*>(&object))
        return certificate->m_id.GetValue();
    return dynamic_cast<const KeyObject&>(object).m_id.GetValue();
}

class FuzzContainerUtils : public Extensions::ContainerUtils {
public:
    explicit FuzzContainerUtils(Card* card) : ContainerUtils(card) {}
    qelstd::QELBasicString<wchar_t> GetContainerLabel(const ContainerRecord&) override { return {}; }
    time_t GetContainerCreationTime(const ContainerRecord&) override { return 0; }
    unsigned int GetContainerID(const ContainerRecord& record) override {
        return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(record.GetRecord()));
    }
    void DeleteContainer(const ContainerRecord&) override {}
    ContainerRecord GetContainerForObject(const Object* object) override {
        const qelstd::QELArray<unsigned char>& id = IdOf(*object);
        if (id.IsEmpty() || id[0] % 2 == 0)
            throw Exceptions::ContainerNotFound(L"no container");
        return ContainerRecord(this, reinterpret_cast<Cardloft::Core::CardContainerRecord*>(uintptr_t(id[0] % 8)));
    }
};

// Request files 1 ... n; file i is in container i % 8 and has a key with the
// CKA_ID {i} when bit i of the choice byte is set.
class FuzzCertReqStorage : public Extensions::CertReqStorage {
public:
    explicit FuzzCertReqStorage(Card* card) : CertReqStorage(card) {}
    qelstd::QELVector<FileHandle> GetFileList(bool) override {
        qelstd::QELVector<FileHandle> files;
        for (uintptr_t i = 1; i <= g_choice.requestFiles; ++i)
            files.Add(FileHandle(this, reinterpret_cast<Cardloft::Core::CardFileStorageRecord*>(i)));
        return files;
    }
    qelstd::QELBasicString<wchar_t> GetFileName(const FileHandle&) override { return {}; }
    qelstd::QELArray<unsigned char> GetFileContent(const FileHandle&) override { return {}; }
    FileHandle ImportFile(const qelstd::QELBasicString<wchar_t>&, const qelstd::QELArray<unsigned char>&) override {
        throw Exceptions::NotImplemented(L"ImportFile", L"");
    }
    void DeleteFiles(const qelstd::QELVector<FileHandle>&) override {}
    unsigned int GetContainerID(const FileHandle& file) override { return Number(file) % 8; }
    PublicKey* GetCorrespondingKey(const FileHandle& file) override {
        const unsigned char number = static_cast<unsigned char>(Number(file));
        if (!(g_choice.byte & (1u << number)))
            return nullptr;
        auto key = std::make_unique<RSAPublicKey>();
        key->m_id.SetValue(qelstd::QELArray<unsigned char>(&number, 1));
        return key.release();
    }

private:
    static unsigned Number(const FileHandle& file) {
        return static_cast<unsigned>(reinterpret_cast<uintptr_t>(file.GetRecord()));
    }
};

struct Fixture {
    Fixture() {
        Extensions::ContainerUtils::RegisterSubtypeSubstitutionFunc([](Card* card) -> Extensions::ContainerUtils* {
            if (!g_choice.containerUtils)
                return nullptr;
            if (auto* cached = card->GetCachedExtension<FuzzContainerUtils>())
                return cached;
            return card->ConstructExtension<FuzzContainerUtils>();
        });
        Extensions::CertReqStorage::RegisterSubtypeSubstitutionFunc([](Card* card) -> Extensions::CertReqStorage* {
            if (g_choice.requestFiles == 0)
                return nullptr;
            if (auto* cached = card->GetCachedExtension<FuzzCertReqStorage>())
                return cached;
            return card->ConstructExtension<FuzzCertReqStorage>();
        });
        module = std::make_unique<PKCS11Module>(Utils::MultiByte2WideChar(FUZZ_P11_MODULE_PATH, "UTF-8"));
        module->Initialize();
        reader = module->GetReaders(true, false)[0];
    }
    std::unique_ptr<PKCS11Module> module;
    std::shared_ptr<Reader> reader;
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

void CheckContainers(const qelstd::QELVector<std::unique_ptr<VirtualContainer>>& containers) {
    std::set<const Object*> objects;
    std::set<void*> requests;
    for (const auto& container : containers) {
        Check(!container->objects.IsEmpty() || !container->requests.IsEmpty());
        bool keySeen = false;
        for (const auto& object : container->objects) {
            Check(objects.insert(object.get()).second);
            if (dynamic_cast<const PublicKey*>(object.get())) {
                keySeen = true;
                continue;
            }
            Check(!keySeen && dynamic_cast<const X509Certificate*>(object.get()));
        }
        for (const auto& request : container->requests) {
            const auto number = reinterpret_cast<uintptr_t>(request.GetRecord());
            Check(number >= 1 && number <= g_choice.requestFiles);
            Check(requests.insert(request.GetRecord()).second);
        }
    }
    Check(requests.size() == g_choice.requestFiles);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    Fixture& fixture = TheFixture();
    g_choice.byte = data[0];
    g_choice.containerUtils = (data[0] & 0x80) != 0;
    g_choice.requestFiles = data[0] & 0x07;
    try {
        // The session opens on an empty script (the module says yes).
        FuzzP11_SetScript(nullptr, 0);
        Card card(fixture.reader.get(), false);
        FuzzP11_SetScript(data + 1, size - 1);
        try {
            CheckContainers(card.GetVirtualContainers());
        } catch (const qelstd::QELException&) {
        } catch (const QELPKIParser::PKIParserException&) {
        } catch (const std::bad_alloc&) {
        }
        FuzzP11_SetScript(nullptr, 0);
    } catch (const qelstd::QELException&) {
    }
    FuzzP11_SetScript(nullptr, 0);
    return 0;
}
