#pragma once
// Test doubles of the card-product extensions that the card uses: reader
// information (the operator reader), PIN utilities (PIN operations outside
// PKCS#11, on the keypad or with the dialog's PINs), container utilities
// (the card's container number of an object, from a table by CKA_ID) and
// the certificate-request storage (request files kept as data objects on
// the token, whose key is the token's public key with the request's
// modulus). The registries are process-wide and never emptied, so the
// doubles are registered once per test program and answer only while a
// test switches them on (Product().readerInfo ...); every test starts from
// ResetProduct().
#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "P11TestSupport.h"
#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/ExtensionInterfaces.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Utils.h"
#include "qel_openssl/qel_owners.hpp"
#include "tolvane_testing/common/Hex.h"

namespace p11test {

struct ProductState {
    bool readerInfo = false;  // readers get the reader information
    bool operatorReader = false;
    bool pinUtils = false;  // readers get the PIN utilities
    bool onKeypad = false;  // what IsOperationUsingPINPad answers
    bool unblockSetsNewPin = true;
    bool containerUtils = false;  // cards get the container utilities
    bool certReqStorage = false;  // cards get the request storage
    // The card's container number of an object, by its CKA_ID in lower-case
    // hex; an object whose id is not listed is in no container.
    std::map<std::string, unsigned int> containerOfId;
    // The container number of a request file, by its name.
    std::map<std::string, unsigned int> containerOfRequest;
    // What the PIN utilities were asked, in order: "keypad? <operation>
    // <PIN type> <protected path>", "supports new PIN?", "InitPIN <PIN type>
    // [<PIN>]", "ChangePIN <PIN type> [<old>] [<new>]", "UnblockPIN <PIN
    // type> [<PUK>] [<new>]".
    std::vector<std::string> calls;
    int destroyed = 0;  // extension objects deleted
};

inline ProductState& Product() {
    static ProductState state;
    return state;
}

inline std::string Narrow(const qelstd::QELBasicString<wchar_t>& text) {
    return QELCertMgrc::Utils::WideChar2MultiByte(text, "UTF-8");
}

class TestReaderInfo : public QELCertMgrc::Extensions::ReaderInfo {
public:
    explicit TestReaderInfo(QELCertMgrc::Reader* reader) : ReaderInfo(reader) {}
    ~TestReaderInfo() override { ++Product().destroyed; }
    bool IsOperatorReader() override { return Product().operatorReader; }
};

class TestPinUtils : public QELCertMgrc::Extensions::PINUtils {
public:
    using WString = qelstd::QELBasicString<wchar_t>;
    explicit TestPinUtils(QELCertMgrc::Reader* reader) : PINUtils(reader) {}
    ~TestPinUtils() override { ++Product().destroyed; }

    void InitPIN(PinType pinType, const WString& pin) override {
        Record("InitPIN " + std::to_string(pinType) + " [" + Narrow(pin) + "]");
    }
    void ChangePIN(PinType pinType, const WString& oldPin, const WString& newPin) override {
        Record("ChangePIN " + std::to_string(pinType) + " [" + Narrow(oldPin) + "] [" + Narrow(newPin) + "]");
    }
    void UnblockPIN(PinType pinType, const WString& puk, const WString& newPin) override {
        Record("UnblockPIN " + std::to_string(pinType) + " [" + Narrow(puk) + "] [" + Narrow(newPin) + "]");
    }
    bool IsOperationUsingPINPad(OperationType operation, PinType pinType, bool protectedPath) override {
        Record("keypad? " + std::to_string(operation) + " " + std::to_string(pinType) + " " +
               std::to_string(protectedPath));
        return Product().onKeypad;
    }
    bool IsPINExpired(PinType) override { return false; }
    bool UnblockSupportsNewPin() override {
        Record("supports new PIN?");
        return Product().unblockSetsNewPin;
    }

private:
    static void Record(const std::string& call) { Product().calls.push_back(call); }
};

// The CKA_ID of an X.509 certificate or a key, in lower-case hex.
inline std::string IdHex(const QELCertMgrc::Object& object) {
    const qelstd::QELArray<unsigned char>* id = nullptr;
    if (const auto* certificate = dynamic_cast<const QELCertMgrc::X509Certificate*>(&object))
        id = &certificate->m_id.GetValue();
    else
        id = &dynamic_cast<const QELCertMgrc::KeyObject&>(object).m_id.GetValue();
    return tolvane_testing::HexLower(id->GetData(), id->GetSize());
}

class TestContainerUtils : public QELCertMgrc::Extensions::ContainerUtils {
public:
    explicit TestContainerUtils(QELCertMgrc::Card* card) : ContainerUtils(card) {}
    ~TestContainerUtils() override { ++Product().destroyed; }
    qelstd::QELBasicString<wchar_t> GetContainerLabel(const ContainerRecord&) override { return {}; }
    time_t GetContainerCreationTime(const ContainerRecord&) override { return 0; }
    // The record stands for the container number itself.
    unsigned int GetContainerID(const ContainerRecord& record) override {
        return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(record.GetRecord()) - 1);
    }
    void DeleteContainer(const ContainerRecord&) override {}
    ContainerRecord GetContainerForObject(const QELCertMgrc::Object* object) override {
        auto found = Product().containerOfId.find(IdHex(*object));
        if (found == Product().containerOfId.end())
            throw QELCertMgrc::Exceptions::ContainerNotFound(L"Couldn't find container record for certificate record");
        return ContainerRecord(this,
                               reinterpret_cast<Cardloft::Core::CardContainerRecord*>(uintptr_t(found->second) + 1));
    }
};

// Request files are the token's data objects with the application
// "certificate request": the label is the file name, the value the DER
// request. A handle's record stands for the data object's handle.
class TestCertReqStorage : public QELCertMgrc::Extensions::CertReqStorage {
public:
    using WString = qelstd::QELBasicString<wchar_t>;
    explicit TestCertReqStorage(QELCertMgrc::Card* card) : CertReqStorage(card) {}
    ~TestCertReqStorage() override { ++Product().destroyed; }

    qelstd::QELVector<FileHandle> GetFileList(bool) override {
        qelstd::QELVector<FileHandle> files;
        m_files.clear();
        for (auto& object : GetTarget()->m_session.FindObjects(QELCertMgrc::Session::DataObjects)) {
            auto* data = dynamic_cast<QELCertMgrc::DataObject*>(object.get());
            if (!data->m_application.IsSet() || data->m_application.GetValue() != L"certificate request")
                continue;
            files.Add(FileHandle(this, reinterpret_cast<Cardloft::Core::CardFileStorageRecord*>(data->GetHandle())));
            m_files[data->GetHandle()].reset(static_cast<QELCertMgrc::DataObject*>(object.release()));
        }
        return files;
    }
    WString GetFileName(const FileHandle& file) override { return File(file).m_label.GetValue(); }
    qelstd::QELArray<unsigned char> GetFileContent(const FileHandle& file) override {
        return File(file).m_value.GetValue();
    }
    FileHandle ImportFile(const WString&, const qelstd::QELArray<unsigned char>&) override {
        throw QELCertMgrc::Exceptions::NotImplemented(L"TestCertReqStorage::ImportFile", L"");
    }
    void DeleteFiles(const qelstd::QELVector<FileHandle>&) override {
        throw QELCertMgrc::Exceptions::NotImplemented(L"TestCertReqStorage::DeleteFiles", L"");
    }
    unsigned int GetContainerID(const FileHandle& file) override {
        return Product().containerOfRequest.at(Narrow(GetFileName(file)));
    }
    // The token's RSA public key whose modulus is the request's.
    QELCertMgrc::PublicKey* GetCorrespondingKey(const FileHandle& file) override {
        const qelstd::QELArray<unsigned char> der = GetFileContent(file);
        const unsigned char* p = der.GetData();
        qelssl::Owner<X509_REQ> request(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.GetSize())));
        const RSA* rsa = request ? EVP_PKEY_get0_RSA(X509_REQ_get0_pubkey(request.get())) : nullptr;
        if (!rsa)
            return nullptr;
        std::string modulus(BN_num_bytes(RSA_get0_n(rsa)), '\0');
        BN_bn2bin(RSA_get0_n(rsa), reinterpret_cast<unsigned char*>(modulus.data()));
        for (auto& object : GetTarget()->m_session.FindObjects(QELCertMgrc::Session::PublicKeys)) {
            auto* key = dynamic_cast<QELCertMgrc::RSAPublicKey*>(object.get());
            if (key && key->m_modulus.IsSet() &&
                std::string(reinterpret_cast<const char*>(key->m_modulus.GetValue().GetData()),
                            key->m_modulus.GetValue().GetSize()) == modulus) {
                object.release();
                return key;
            }
        }
        return nullptr;
    }

private:
    QELCertMgrc::DataObject& File(const FileHandle& file) {
        return *m_files.at(reinterpret_cast<uintptr_t>(file.GetRecord()));
    }
    std::map<uintptr_t, std::unique_ptr<QELCertMgrc::DataObject>> m_files;
};

// The constructor function of a double: the cached object of the target, or
// a new one, while the test has switched it on.
template <class Double, class Target>
auto Substitute(bool ProductState::*on) {
    return [on](Target* target) -> Double* {
        if (!(Product().*on))
            return nullptr;
        if (auto* cached = target->template GetCachedExtension<Double>())
            return cached;
        return target->template ConstructExtension<Double>();
    };
}

// Registers the doubles once and switches them all off.
inline void ResetProduct() {
    static const bool registered = [] {
        using namespace QELCertMgrc;
        Extensions::ReaderInfo::RegisterSubtypeSubstitutionFunc(
            Substitute<TestReaderInfo, Reader>(&ProductState::readerInfo));
        Extensions::PINUtils::RegisterSubtypeSubstitutionFunc(
            Substitute<TestPinUtils, Reader>(&ProductState::pinUtils));
        Extensions::ContainerUtils::RegisterSubtypeSubstitutionFunc(
            Substitute<TestContainerUtils, Card>(&ProductState::containerUtils));
        Extensions::CertReqStorage::RegisterSubtypeSubstitutionFunc(
            Substitute<TestCertReqStorage, Card>(&ProductState::certReqStorage));
        return true;
    }();
    (void)registered;
    Product() = ProductState();
}

// The test token under the test module, loaded, and the product's doubles
// switched off before and after each test.
class ProductTokenTest : public TokenTest {
protected:
    void SetUp() override {
        TokenTest::SetUp();
        if (IsSkipped())
            return;
        ResetProduct();
        module = LoadTestModule();
    }
    void TearDown() override {
        module.reset();
        ResetProduct();
        TokenTest::TearDown();
    }

    std::unique_ptr<QELCertMgrc::PKCS11Module> module;
};

}  // namespace p11test
