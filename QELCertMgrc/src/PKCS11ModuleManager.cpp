#include "QELCertMgrc/PKCS11ModuleManager.h"

#include <map>
#include <string>
#include <utility>

#include "QELCertMgrc/Exceptions.h"

namespace QELCertMgrc {

namespace {

// One entry of the merge: the reader that stands for a slot description.
struct ProcessedReader {
    bool withoutCard;
    std::shared_ptr<Reader> reader;
};

}  // namespace

PKCS11ModuleManager::PKCS11ModuleManager() = default;

PKCS11ModuleManager::~PKCS11ModuleManager() {
    m_readers.RemoveAll();
    m_listed.clear();
    // Each module is tried once: its destructor finalises it when owed and
    // drops a failure, so a module that keeps failing is not retried.
    while (!m_modules.IsEmpty())
        m_modules.RemoveAt(m_modules.GetSize() - 1);
}

void PKCS11ModuleManager::LoadModule(const qelstd::QELBasicString<wchar_t>& path) {
    auto module = std::make_unique<PKCS11Module>(path);
    module->Initialize();
    m_modules.Add(std::move(module));
}

void PKCS11ModuleManager::UnloadModule(unsigned long index) {
    PKCS11Module* module = m_modules[index].get();
    module->Finalize();
    // The module's readers must not stay listed: they refer to the module.
    qelstd::QELVector<Reader*> readers;
    std::vector<std::shared_ptr<Reader>> listed;
    for (const auto& reader : m_listed)
        if (&reader->GetModule() != module) {
            readers.Add(reader.get());
            listed.push_back(reader);
        }
    m_readers = std::move(readers);
    m_listed = std::move(listed);
    m_modules.RemoveAt(index);
}

unsigned long PKCS11ModuleManager::FindModuleIndex(const qelstd::QELBasicString<wchar_t>& path) const {
    for (size_t i = 0; i < m_modules.GetSize(); ++i)
        if (m_modules[i]->GetPath() == path)
            return static_cast<unsigned long>(i);
    throw Exceptions::InvalidArgument(0, L"filename", nullptr);
}

const qelstd::QELVector<Reader*>& PKCS11ModuleManager::GetReaders(bool refresh, bool flag) {
    if (!refresh)
        return m_readers;
    m_readers.RemoveAll();
    m_listed.clear();

    std::vector<std::shared_ptr<Reader>> listed;
    // Slot description -> the reader that stands for it, ordered by
    // character code.
    std::map<std::wstring, ProcessedReader> byDescription;
    for (const auto& module : m_modules) {
        for (const auto& reader : module->GetReaders(true, flag)) {
            std::wstring description = reader->GetInfo().GetSlotDescription();
            if (reader->IsSupportedCardPresent()) {
                // A reader with a card is always listed, even under a
                // repeated description.
                listed.push_back(reader);
                auto found = byDescription.find(description);
                if (found == byDescription.end() || found->second.withoutCard)
                    byDescription[description] = ProcessedReader{false, reader};
            } else {
                // The first reader without a card keeps the description.
                byDescription.emplace(description, ProcessedReader{true, reader});
            }
        }
    }
    for (const auto& [description, entry] : byDescription)
        if (entry.withoutCard)
            listed.push_back(entry.reader);

    qelstd::QELVector<Reader*> readers;
    for (const auto& reader : listed)
        readers.Add(reader.get());
    m_readers = std::move(readers);
    m_listed = std::move(listed);
    return m_readers;
}

}  // namespace QELCertMgrc
