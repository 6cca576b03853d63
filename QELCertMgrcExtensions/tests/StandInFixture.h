#pragma once
// The fixture of the extensions' tests against the stand-in for the
// card-management product's module: the stand-in loaded and configured, the
// access layer's module over it, cards on its slots, and the library's own
// card-change communicator. Runs in a private /dev/shm: the stand-in's card
// core and the library's share the card-change segment there.
#include <gtest/gtest.h>

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "P11TestSupport.h"
#include "QELCardloftCore/CardChangeCommunicator.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrcExtensions/CardloftBase.h"
#include "QELCertMgrcExtensions/ContainerUtils.h"
#include "QELCertMgrcExtensions/FileStorage.h"
#include "QELCertMgrcExtensions/Substitution.h"
#include "tolvane_testing/common/PrivateDevShm.h"
#include "tolvane_testing/cards/TestCardModule.h"

namespace standin {

inline bool InPrivateShm() {
    static const bool entered = tolvane_testing::EnterPrivateDevShm();
    return entered;
}

inline std::shared_ptr<QELCertMgrc::Reader> BySlot(QELCertMgrc::PKCS11Module& module, unsigned long slot) {
    for (const std::shared_ptr<QELCertMgrc::Reader>& reader : module.GetReaders(true, false))
        if (reader->GetSlotID() == slot)
            return reader;
    return nullptr;
}

// The registrations of the extension library's start-up that concern cards:
// the access layer's card then finds the container utilities and the
// request storage through its extension interfaces (GetVirtualContainers).
inline void RegisterCardExtensions() {
    namespace Ext = QELCertMgrc::Extensions;
    static const bool registered = [] {
        Ext::ContainerUtils::RegisterSubtypeSubstitutionFunc([](QELCertMgrc::Card* card) -> Ext::ContainerUtils* {
            return Ext::Starcos::CachedOrConstructed<Ext::Starcos::ContainerUtils>(card);
        });
        Ext::CertReqStorage::RegisterSubtypeSubstitutionFunc([](QELCertMgrc::Card* card) -> Ext::CertReqStorage* {
            return Ext::Starcos::CachedOrConstructed<Ext::Starcos::CertReqStorageAdapter>(card);
        });
        return true;
    }();
    (void)registered;
}

// The library's own card-change communicator, which the pair code of this
// process reaches through the pairs' detectors.
struct ChangeDetection {
    ChangeDetection() { Cardloft::Core::InitChangeCommunicator(); }
    ~ChangeDetection() {
        namespace bip = boost::interprocess;
        Cardloft::Core::UninitChangeCommunicator();
        bip::shared_memory_object::remove(Cardloft::Core::CardChangeCommunicatorImpl::SegmentName().c_str());
        bip::named_mutex::remove(Cardloft::Core::CardChangeCommunicatorImpl::MutexName().c_str());
    }
};

// What the call raised, in short: "" for nothing, "NotAuthorized KIND RV",
// "InvalidCardOperation RV", "InvalidArgument PARAMETER", "InternalError",
// "LibraryError", "other".
inline std::string Outcome(const std::function<void()>& call) {
    namespace E = QELCertMgrc::Exceptions;
    try {
        call();
    } catch (const E::NotAuthorized& e) {
        return "NotAuthorized " + std::to_string(e.GetPinType()) + " " + std::to_string(e.GetReturnValue());
    } catch (const E::InvalidCardOperation& e) {
        return "InvalidCardOperation " + std::to_string(e.GetReturnValue());
    } catch (const E::InvalidArgument& e) {
        const auto& name = e.GetParameterName();
        return "InvalidArgument " + std::string(name.begin(), name.end());
    } catch (const E::InternalError&) {
        return "InternalError";
    } catch (const E::LibraryError&) {
        return "LibraryError";
    } catch (...) {
        return "other";
    }
    return "";
}

class StandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!InPrivateShm())
            GTEST_SKIP() << tolvane_testing::PrivateDevShmProblem();
        changes = std::make_unique<ChangeDetection>();
        stand = std::make_unique<tolvane_testing::TestCardModule>();
    }
    void TearDown() override {
        cards.clear();
        if (layer)
            layer->Finalize();
        layer.reset();
        stand.reset();
        changes.reset();
    }
    void Start(const std::string& settings) {
        stand->Configure(settings);
        layer = std::make_unique<QELCertMgrc::PKCS11Module>(p11test::Wide(stand->GetPath()));
        layer->Initialize();
    }
    // Finalizes the access layer's module and resets the stand-in, for the
    // next Start.
    void Stop() {
        cards.clear();
        if (layer)
            layer->Finalize();
        layer.reset();
        stand->Reset();
    }
    QELCertMgrc::Reader& SlotReader(unsigned long slot) {
        std::shared_ptr<QELCertMgrc::Reader> reader = BySlot(*layer, slot);
        if (!reader)
            throw std::runtime_error("no reader for slot " + std::to_string(slot));
        return *reader;
    }
    QELCertMgrc::Extensions::Starcos::CardloftBase& Base(unsigned long slot) {
        auto* base = SlotReader(slot).ConstructExtension<QELCertMgrc::Extensions::Starcos::CardloftBase>();
        if (!base)
            throw std::runtime_error("no CardloftBase for slot " + std::to_string(slot));
        return *base;
    }
    QELCertMgrc::Card& MakeCard(unsigned long slot, QELCertMgrc::PINDialog* dialog = nullptr,
                                QELCertMgrc::PINPadDialog* notice = nullptr, bool readWrite = false) {
        cards.push_back(std::make_unique<QELCertMgrc::Card>(&SlotReader(slot), readWrite, dialog, notice));
        return *cards.back();
    }
    // The pair is back to nothing held.
    void ExpectReleased(unsigned long slot) {
        EXPECT_EQ(0, stand->LockLevel(slot)) << slot;
        EXPECT_EQ(0, stand->OpenCount(slot)) << slot;
    }

    std::unique_ptr<ChangeDetection> changes;
    std::unique_ptr<tolvane_testing::TestCardModule> stand;
    std::unique_ptr<QELCertMgrc::PKCS11Module> layer;
    std::vector<std::unique_ptr<QELCertMgrc::Card>> cards;
};

}  // namespace standin
