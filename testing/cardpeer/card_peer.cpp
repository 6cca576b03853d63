// card-peer: a second process on the card of a test. It runs on libTolvane.so
// as a host does: the extension library's start-up (which starts the card
// core), then the access layer's module over the stand-in module, whose
// settings it takes from TOLVANE_TEST_CARD_MODULE_CONFIG like any process
// that loads the stand-in. Then it runs the operations named on its command
// line, in order, on the card of one slot:
//
//   card-peer MODULE SLOT OPERATION...
//     info    "tries N": the user PIN's remaining tries (card information)
//     login   "login ok", or "login failed KIND RV": a login through the
//             extension's authenticator
//     files   "file NAME" for every plain file of the card's file list
//             (cached, reload false), then "files N"
//
// A login takes its PIN from the first line of standard input, answered by
// a PIN dialog of this program; the PIN is wiped after the operation and is
// never written anywhere. An operation that fails prints "OPERATION failed
// KIND RV" and the next one runs. Exit code 0 when every operation
// succeeded, 1 when one failed, 2 for a bad command line, 3 when the module
// cannot be started.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "QELCardloftCore/ReaderCardPair.h"
#include "QELCardloftCore/Startup.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/Dialogs.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/PKCS11Module.h"
#include "QELCertMgrc/Reader.h"
#include "QELCertMgrc/Utils.h"
#include "QELCertMgrcExtensions/CardInfo.h"
#include "QELCertMgrcExtensions/CardloftAuthenticator.h"
#include "QELCertMgrcExtensions/CardloftBase.h"
#include "QELCertMgrcExtensions/FileStorage.h"
#include "QELCertMgrcExtensions/InitLibrary.h"
#include "QELCertMgrcExtensions/ReaderCardPairHolders.h"
#include "qelstd/QELException.h"

namespace {

using namespace QELCertMgrc;
namespace Starcos = QELCertMgrc::Extensions::Starcos;
using WString = qelstd::QELBasicString<wchar_t>;

void Wipe(WString& text) {
    if (!text.empty())
        OPENSSL_cleanse(&text[0], text.size() * sizeof(wchar_t));
    text.clear();
}

// Answers every login with the PIN read from standard input (once, at the
// first dialog); forgets it when the operation ends.
class StdinPinDialog : public PINDialog {
public:
    ~StdinPinDialog() override { Wipe(m_pin); }
    bool Show(DialogType::Type, PinType::Type) override {
        if (!m_read) {
            std::string line;
            m_read = true;
            if (!std::getline(std::cin, line))
                return false;
            m_pin.assign(line.begin(), line.end());
            OPENSSL_cleanse(&line[0], line.size());
        }
        return !m_pin.empty();
    }
    const WString& GetPIN() const override { return m_pin; }
    const WString& GetPIN2() const override { return m_none; }
    void Forget() noexcept override { Wipe(m_pin); }

private:
    bool m_read = false;
    WString m_pin;
    WString m_none;
};

std::string Narrow(const WString& text) {
    return QELCertMgrc::Utils::WideChar2MultiByte(text, "UTF-8");
}

// What an operation raised: "KIND RV".
std::string Failure(const std::exception_ptr& raised) {
    namespace E = QELCertMgrc::Exceptions;
    try {
        std::rethrow_exception(raised);
    } catch (const E::NotAuthorized& e) {
        return "NotAuthorized " + std::to_string(e.GetReturnValue());
    } catch (const E::InvalidCardOperation& e) {
        return "InvalidCardOperation " + std::to_string(e.GetReturnValue());
    } catch (const qelstd::QELException&) {
        return "QELException 0";
    } catch (const std::exception&) {
        return "other 0";
    }
    return "other 0";
}

std::shared_ptr<Reader> SlotReader(PKCS11Module& module, unsigned long slot) {
    for (const std::shared_ptr<Reader>& reader : module.GetReaders(true, false))
        if (reader->GetSlotID() == slot)
            return reader;
    return nullptr;
}

// Runs one operation on the slot's card; false when it failed or is unknown.
bool RunOperation(PKCS11Module& module, unsigned long slot, const std::string& operation, StdinPinDialog& dialog) {
    if (operation != "info" && operation != "login" && operation != "files") {
        std::printf("%s unknown\n", operation.c_str());
        return false;
    }
    try {
        const std::shared_ptr<Reader> reader = SlotReader(module, slot);
        if (!reader) {
            std::printf("%s failed NoSlot 0\n", operation.c_str());
            return false;
        }
        Card card(reader.get(), false, &dialog, nullptr);
        if (operation == "info") {
            auto* info = card.ConstructExtension<Starcos::CardInfo>();
            if (!info)
                throw std::runtime_error("no card information");
            std::printf("tries %d\n", info->m_pins[0].m_remainingTries);
        } else if (operation == "login") {
            auto* authenticator = card.ConstructExtension<Starcos::CardloftAuthenticator>();
            auto* base = reader->ConstructExtension<Starcos::CardloftBase>();
            if (!authenticator || !base)
                throw std::runtime_error("no authenticator");
            Starcos::LoggedInReaderCardPair in = authenticator->Login(
                base->GetReaderCardPair(), Cardloft::Core::CardAuthPin, DialogType::Login, PinType::UserPIN);
            std::printf("login ok\n");
        } else {
            Starcos::FileStorage storage(&card);
            const qelstd::QELVector<Extensions::FileStorage::FileHandle> files = storage.GetFileList(false);
            for (size_t i = 0; i < files.GetSize(); ++i)
                std::printf("file %s\n", Narrow(storage.GetFileName(files[i])).c_str());
            std::printf("files %zu\n", static_cast<size_t>(files.GetSize()));
        }
        dialog.Forget();
        return true;
    } catch (...) {
        dialog.Forget();
        std::printf("%s failed %s\n", operation.c_str(), Failure(std::current_exception()).c_str());
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return 2;
    char* end = nullptr;
    const unsigned long slot = std::strtoul(argv[2], &end, 10);
    if (!end || *end != '\0')
        return 2;
    QELCertMgrcExt_InitLibrary();
    int status = 0;
    {
        std::unique_ptr<PKCS11Module> module;
        try {
            const std::string path(argv[1]);
            module = std::make_unique<PKCS11Module>(WString(path.begin(), path.end()));
            module->Initialize();
        } catch (...) {
            std::printf("module failed %s\n", Failure(std::current_exception()).c_str());
            CardloftCore_Uninitialize(false);
            return 3;
        }
        StdinPinDialog dialog;
        for (int i = 3; i < argc; ++i)
            if (!RunOperation(*module, slot, argv[i], dialog))
                status = 1;
        std::fflush(stdout);
        try {
            module->Finalize();
        } catch (...) {
            status = 1;
        }
    }
    CardloftCore_Uninitialize(false);
    return status;
}
