/*
 * Keeps the keys a provider has opened or listed, so that repeated requests can be answered
 * without asking it again. Keys enter one at a time through Add() or as a whole list by
 * assignment. Only a non-empty assignment sets m_loaded, which tells the provider that it can skip
 * loading; EraseCache() clears both the keys and that mark.
 */
#include <algorithm>

#include "QELLogging/Log.h"
#include "Tolvane/IProvider.h"
#include "framework/Trace.h"

namespace TolvaneLib {

using qelstd::QELBasicString;
using TolvanePrivat::Log;
using TolvanePrivat::TraceScope;

IProvider::KeyCache::KeyCache() : m_loaded(false) {}

IProvider::KeyCache::~KeyCache() = default;

KeyPtr IProvider::KeyCache::FindKey(const QELBasicString<wchar_t>& name, KeyFlags flags) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    KeyPtr found;
    for (const KeyPtr& key : m_keys) {
        // A key that throws a QELException while compared is logged and skipped, so one broken
        // entry does not end the search.
        try {
            if (key->Equals(name, flags)) {
                found = key;
                break;
            }
        } catch (const qelstd::QELException& e) {
            Log::Warning() << L"Some problem occured with one of the key in cache." << e.ToString();
        }
    }
    Log::Debug() << L"Key: '" << name << L"' with flags: " << static_cast<int>(flags)
                 << (found ? L" FOUND" : L" NOT FOUND") << L" in cache.";
    return found;
}

void IProvider::KeyCache::Add(const KeyPtr& key) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    if (!key)
        return;
    Log::Debug() << L"First look if key is already in cache.";
    if (FindKey(key->GetName(), key->GetKeySpec()))
        return;
    Log::Debug() << L"Adding key '" << key->GetName() << L"' with keyFlags: " << static_cast<int>(key->GetKeySpec())
                 << L" to key cache.";
    m_keys.Add(key);
}

void IProvider::KeyCache::EraseCache() {
    if (!m_keys.empty())
        Log::Debug() << L"Erasing key cache. Cache is considered NOT LOADED!";
    m_keys.RemoveAll();
    m_loaded = false;
}

// Matches by address, not by name and flags, and leaves m_loaded as it is.
void IProvider::KeyCache::RemoveKey(IPrivateKey* key) {
    auto scope = TraceScope(__FILE__, __LINE__, __func__);
    if (!key)
        return;
    auto& keys = m_keys.GetVector();
    const size_t before = keys.size();
    keys.erase(std::remove_if(keys.begin(), keys.end(), [key](const KeyPtr& held) { return held.get() == key; }),
               keys.end());
    Log::Debug() << L"Deleted " << before - keys.size() << L" keys from cache.";
}

IProvider::KeyCache& IProvider::KeyCache::operator=(KeyList& keys) {
    auto& incoming = keys.GetVector();
    // Nulls vanish from the caller's own list too. Three entries with one null leave two keys and
    // a loaded cache; an empty list leaves it not loaded.
    incoming.erase(std::remove(incoming.begin(), incoming.end(), nullptr), incoming.end());
    EraseCache();
    Log::Debug() << L"Assigning " << incoming.size() << L" keys to cache.";
    m_keys = keys;
    m_loaded = !m_keys.empty();
    Log::Debug() << L"After assign key cache has " << m_keys.size() << L" keys and is considered "
                 << (m_loaded ? L"LOADED!" : L"NOT LOADED!");
    return *this;
}

}  // namespace TolvaneLib
