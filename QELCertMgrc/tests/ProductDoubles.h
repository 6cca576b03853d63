#pragma once
// Test doubles of the card-product extensions that the card uses: reader
// information (the operator reader), PIN utilities (PIN operations outside
// PKCS#11, on the keypad or with the dialog's PINs) and container utilities.
// The registries are process-wide and never emptied, so the doubles are
// registered once per test program and answer only while a test switches
// them on (Product().readerInfo ...); every test starts from
// ResetProduct().
#include <string>
#include <vector>

#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/ExtensionInterfaces.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Utils.h"

namespace p11test {

struct ProductState {
    bool readerInfo = false;  // readers get the reader information
    bool operatorReader = false;
    bool pinUtils = false;  // readers get the PIN utilities
    bool onKeypad = false;  // what IsOperationUsingPINPad answers
    bool unblockSetsNewPin = true;
    bool containerUtils = false;  // cards get the container utilities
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

class TestContainerUtils : public QELCertMgrc::Extensions::ContainerUtils {
public:
    explicit TestContainerUtils(QELCertMgrc::Card* card) : ContainerUtils(card) {}
    ~TestContainerUtils() override { ++Product().destroyed; }
    qelstd::QELBasicString<wchar_t> GetContainerLabel(const ContainerRecord&) override { return {}; }
    time_t GetContainerCreationTime(const ContainerRecord&) override { return 0; }
    unsigned int GetContainerID(const ContainerRecord&) override { return 0; }
    void DeleteContainer(const ContainerRecord&) override {}
    ContainerRecord GetContainerForObject(const QELCertMgrc::Object*) override {
        return ContainerRecord(this, nullptr);
    }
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
        return true;
    }();
    (void)registered;
    Product() = ProductState();
}

}  // namespace p11test
