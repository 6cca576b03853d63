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
//     import=NAME:PATH
//             "imported NAME": the bytes of the file PATH imported as the
//             card's plain file NAME through the file storage extension
//             (NAME ends at the first ':'; PATH is read as it is)
//     delete-container=LABEL
//             "deleted LABEL": the key container of that label deleted,
//             with its content, through the container utilities (which
//             log in)
//
// An operation whose login asks for a PIN takes it from the next line of
// standard input, answered by a PIN dialog of this program; the PIN is
// wiped when the operation ends and is never written anywhere. An operation
// that fails prints "OPERATION failed KIND RV" (OPERATION as given on the
// command line) and the next one runs; an unknown or malformed one prints
// "OPERATION unknown". Exit code 0 when every operation succeeded, 1 when
// one failed, 2 for a bad command line, 3 when the module cannot be
// started.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/List.h"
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
#include "QELCertMgrcExtensions/ContainerUtils.h"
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

// Answers the logins of one operation with the PIN read from the next line
// of standard input (at the operation's first dialog); forgets it when the
// operation ends.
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
    // The next operation's login reads a line of its own.
    void EndOperation() noexcept {
        Wipe(m_pin);
        m_read = false;
    }

private:
    bool m_read = false;
    WString m_pin;
    WString m_none;
};

std::string Narrow(const WString& text) {
    return QELCertMgrc::Utils::WideChar2MultiByte(text, "UTF-8");
}

WString Widen(const std::string& text) {
    const std::wstring wide = QELCertMgrc::Utils::MultiByte2WideChar(text, "UTF-8");
    return WString(wide.begin(), wide.end());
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
    } catch (const E::CardError& e) {
        return "CardError " + std::to_string(e.GetReturnValue());
    } catch (const E::UserCancelled&) {
        return "UserCancelled 0";
    } catch (const E::ContainerNotFound&) {
        return "ContainerNotFound 0";
    } catch (const qelstd::QELException&) {
        return "QELException 0";
    } catch (const std::exception&) {
        return "other 0";
    }
    return "other 0";
}

// One operation of the command line.
struct Operation {
    enum Kind { Info, Login, Files, Import, DeleteContainer } kind;
    std::string name;  // the file's name, the container's label
    std::string path;  // the file whose bytes are imported
};

// The operation an argument names; none for an unknown or malformed one.
std::optional<Operation> Parse(const std::string& argument) {
    if (argument == "info")
        return Operation{Operation::Info, {}, {}};
    if (argument == "login")
        return Operation{Operation::Login, {}, {}};
    if (argument == "files")
        return Operation{Operation::Files, {}, {}};
    const std::string import = "import=";
    if (argument.compare(0, import.size(), import) == 0) {
        const size_t colon = argument.find(':', import.size());
        if (colon == std::string::npos || colon == import.size() || colon + 1 == argument.size())
            return std::nullopt;
        return Operation{Operation::Import, argument.substr(import.size(), colon - import.size()),
                         argument.substr(colon + 1)};
    }
    const std::string deletion = "delete-container=";
    if (argument.compare(0, deletion.size(), deletion) == 0 && argument.size() > deletion.size())
        return Operation{Operation::DeleteContainer, argument.substr(deletion.size()), {}};
    return std::nullopt;
}

// The file's bytes; the card holds files of 16 KiB at most, so a file far
// larger is refused here instead of being read whole.
qelstd::QELArray<unsigned char> ReadContent(const std::string& path) {
    constexpr std::streamsize kLimit = 1 << 20;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read the file");
    std::vector<char> bytes(static_cast<size_t>(kLimit) + 1);
    in.read(bytes.data(), kLimit + 1);
    if (in.bad())
        throw std::runtime_error("cannot read the file");
    if (in.gcount() > kLimit)
        throw std::runtime_error("the file is too large");
    return qelstd::QELArray<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                           static_cast<size_t>(in.gcount()));
}

std::shared_ptr<Reader> SlotReader(PKCS11Module& module, unsigned long slot) {
    for (const std::shared_ptr<Reader>& reader : module.GetReaders(true, false))
        if (reader->GetSlotID() == slot)
            return reader;
    return nullptr;
}

// Deletes the container labelled `label` through the card's container
// utilities. The pair stays locked from the list walk to the deletion, so
// that the record found is the one deleted.
void DeleteContainerByLabel(Reader& reader, Card& card, const std::string& label) {
    auto* utils = card.ConstructExtension<Starcos::ContainerUtils>();
    auto* base = reader.ConstructExtension<Starcos::CardloftBase>();
    if (!utils || !base)
        throw std::runtime_error("no container utilities");
    const WString wanted = Widen(label);
    Starcos::LockedReaderCardPair pair = base->GetReaderCardPair();
    Cardloft::Core::List<Cardloft::Core::CardContainerRecord>* list = pair->GetCardContainerList(false);
    unsigned int handle = 0;
    for (Cardloft::Core::CardContainerRecord* record = list ? list->GetFirst(handle) : nullptr; record;
         record = list->GetNext(handle)) {
        const Extensions::ContainerUtils::ContainerRecord container(utils, record);
        if (record->m_recordNumber != 0 && utils->GetContainerLabel(container) == wanted) {
            utils->DeleteContainer(container);
            return;
        }
    }
    throw Exceptions::ContainerNotFound(L"No container of that label");
}

// Runs the operation on the slot's card and prints its result line.
void Run(Reader& reader, const Operation& operation, StdinPinDialog& dialog) {
    Card card(&reader, false, &dialog, nullptr);
    switch (operation.kind) {
    case Operation::Info: {
        auto* info = card.ConstructExtension<Starcos::CardInfo>();
        if (!info)
            throw std::runtime_error("no card information");
        std::printf("tries %d\n", info->m_pins[0].m_remainingTries);
        break;
    }
    case Operation::Login: {
        auto* authenticator = card.ConstructExtension<Starcos::CardloftAuthenticator>();
        auto* base = reader.ConstructExtension<Starcos::CardloftBase>();
        if (!authenticator || !base)
            throw std::runtime_error("no authenticator");
        Starcos::LoggedInReaderCardPair in = authenticator->Login(
            base->GetReaderCardPair(), Cardloft::Core::CardAuthPin, DialogType::Login, PinType::UserPIN);
        std::printf("login ok\n");
        break;
    }
    case Operation::Files: {
        Starcos::FileStorage storage(&card);
        const qelstd::QELVector<Extensions::FileStorage::FileHandle> files = storage.GetFileList(false);
        for (size_t i = 0; i < files.GetSize(); ++i)
            std::printf("file %s\n", Narrow(storage.GetFileName(files[i])).c_str());
        std::printf("files %zu\n", static_cast<size_t>(files.GetSize()));
        break;
    }
    case Operation::Import: {
        const qelstd::QELArray<unsigned char> content = ReadContent(operation.path);
        Starcos::FileStorage storage(&card);
        (void)storage.ImportFile(Widen(operation.name), content);
        std::printf("imported %s\n", operation.name.c_str());
        break;
    }
    case Operation::DeleteContainer:
        DeleteContainerByLabel(reader, card, operation.name);
        std::printf("deleted %s\n", operation.name.c_str());
        break;
    }
}

// Runs one argument's operation on the slot's card; false when it failed or
// is unknown.
bool RunOperation(PKCS11Module& module, unsigned long slot, const std::string& argument, StdinPinDialog& dialog) {
    const std::optional<Operation> operation = Parse(argument);
    if (!operation) {
        std::printf("%s unknown\n", argument.c_str());
        return false;
    }
    try {
        const std::shared_ptr<Reader> reader = SlotReader(module, slot);
        if (!reader) {
            std::printf("%s failed NoSlot 0\n", argument.c_str());
            return false;
        }
        Run(*reader, *operation, dialog);
        dialog.EndOperation();
        return true;
    } catch (...) {
        dialog.EndOperation();
        std::printf("%s failed %s\n", argument.c_str(), Failure(std::current_exception()).c_str());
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
