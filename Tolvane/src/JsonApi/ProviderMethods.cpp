// The provider and card discovery methods: "GetProviders",
// "GetProviderVersion", "GetPresentCardProviders" and "GetPresentCard", and
// the provider filter that two of them share.
#include <memory>
#include <string>
#include <vector>

#include "JsonApi/MethodTable.h"
#include "QELLogging/Log.h"
#include "Tolvane/CardIdentifier.h"
#include "Tolvane/IProvider.h"
#include "Tolvane/JsonApi.h"
#include "Tolvane/ProviderManager.h"
#include "Tolvane/Utils.h"
#include "framework/Trace.h"
#include "qelstd/QELException.h"

namespace TolvaneLib {

using TolvanePrivat::CheckJsonInput;
using TolvanePrivat::JsonMethodNamed;
using TolvanePrivat::Log;

namespace {

// The part of an entry that both listing methods write.
Json::Value ProviderEntry(IProvider& provider) {
    Json::Value entry(Json::objectValue);
    entry["ProviderName"] = Utils::EncodeToCodePage(provider.m_name);
    // The type goes out as the enum's number, the same number the "ProviderType" filter compares
    // with, so a caller can send it back as a filter.
    entry["ProviderType"] = static_cast<int>(provider.m_providerType);
    return entry;
}

// A PKCS#11 provider answers the algorithm questions for its current card:
// bind one (the card choice when there are several) and leave it bound.
void BindCardForAlgorithms(IProvider& provider) {
    if (provider.m_providerType != IProvider::Pkcs11)
        return;
    try {
        std::unique_ptr<CardIdentifier> card = provider.GetCard(qelstd::QELBasicString<wchar_t>());
        // Without a card the provider keeps whatever binding it had before.
        if (card)
            provider.SetCard(card);
    } catch (const qelstd::QELException& e) {
        // A failure here is only a warning: the provider still goes on to the filter and can be
        // listed.
        Log::Warning() << L"Can not use card for provider " << provider.m_name
                       << L" finding supported algorithms may not be supported!" << e.ToString();
    }
}

// Unbinds a provider from a card of the caller's list before the list goes,
// whatever happened while it was bound.
class CardRelease {
public:
    CardRelease() = default;
    ~CardRelease() {
        // Null means that Watch was never reached or that no provider was found for the card;
        // there is nothing to unbind then.
        if (!m_provider)
            return;
        // A destructor is noexcept by default, so an exception leaving it would end the process.
        // The release failure is therefore caught and logged.
        try {
            m_provider->RemoveCard();
        } catch (const qelstd::QELException& e) {
            Log::Debug() << L"Releasing the card failed: " << e.ToString();
        }
    }
    // A copy would call RemoveCard a second time for the same binding.
    CardRelease(const CardRelease&) = delete;
    CardRelease& operator=(const CardRelease&) = delete;
    // The pointer is only borrowed; this class never deletes the provider.
    void Watch(IProvider* provider) { m_provider = provider; }

private:
    IProvider* m_provider = nullptr;
};

}  // namespace

// Appends to both lists in input order and stops at the first element of the wrong type, keeping
// what was read so far. With types [1, "x", 2], where "x" fails the check, typeList holds just 1
// and the OIDs are not read at all. Absent members are null and loop zero times, which leaves
// their list empty.
bool JsonApi::PrepareProviderTypesAndAlgOIDs(const Json::Value& types, const Json::Value& oids,
                                             std::vector<int>& typeList, std::vector<std::string>& oidList) {
    for (const Json::Value& type : types) {
        if (!CheckMemberType(type, std::string(), Json::intValue, "ProviderType"))
            return false;
        typeList.push_back(type.asInt());
    }
    for (const Json::Value& oid : oids) {
        if (!CheckMemberType(oid, std::string(), Json::stringValue, "SignatureAlgorithmOID"))
            return false;
        oidList.push_back(oid.asString());
    }
    return true;
}

// The two lists combine differently: one matching type is enough, but every OID must be supported.
// With types 1 and 2 and OIDs A and B, a provider of type 2 that supports only A is refused. An
// empty list sets no condition.
bool JsonApi::IsProviderTypeAndAlgorithmSupported(const std::vector<int>& typeList,
                                                  const std::vector<std::string>& oidList, IProvider* provider) {
    if (typeList.empty() && oidList.empty())
        return true;
    if (!typeList.empty()) {
        bool listed = false;
        for (int type : typeList)
            listed = listed || type == static_cast<int>(provider->m_providerType);
        // Leaving here means a provider of an unwanted type is never asked about algorithms.
        if (!listed)
            return false;
    }
    for (const std::string& oid : oidList)
        if (!provider->IsAlgorithmSupported(qelstd::QELBasicString<char>(oid)))
            return false;
    return true;
}

bool JsonApi::GetProviders(const Json::Value& in, Json::Value& out) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "GetProviders");
    if (!CheckJsonInput(JsonMethodNamed("GetProviders"), in))
        return false;
    const std::vector<IProvider*> providers = ProviderManager::GetInstance()->EnumerateProviders();
    if (providers.empty()) {
        // Having no provider at all is a failure, unlike a filter that matches none, which still
        // returns true.
        m_LastError = "ProcessJSON::GetProviders: Failed to get providers";
        return false;
    }
    // A wrong element leaves its message as last error; the filter holds
    // what came before it and the method goes on.
    std::vector<int> types;
    std::vector<std::string> oids;
    PrepareProviderTypesAndAlgOIDs(in["ProviderType"], in["SignatureAlgorithmOID"], types, oids);
    for (IProvider* provider : providers) {
        // Binding has to come before the filter, because the algorithm answers depend on the bound
        // card.
        BindCardForAlgorithms(*provider);
        // The "Provider" array comes into being with the first append. When nothing matches, the
        // output has no such member rather than an empty array.
        if (IsProviderTypeAndAlgorithmSupported(types, oids, provider))
            out["Provider"].append(ProviderEntry(*provider));
    }
    return true;
}

bool JsonApi::GetProviderVersion(const Json::Value& in, Json::Value& out) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "GetProviderVersion");
    if (!CheckJsonInput(JsonMethodNamed("GetProviderVersion"), in))
        return false;
    const std::string name = in["Provider"].asString();
    IProvider* provider = ProviderManager::GetInstance()->GetProvider(String2QELStringW(name));
    if (!provider) {
        // The name is repeated as the caller sent it, before its conversion to a wide string.
        m_LastError = "ProcessJSON::GetProviderVersion: Failed to get provider [" + name + "] => Unknown provider!";
        return false;
    }
    out["Version"] = Utils::EncodeToCodePage(provider->GetVersion());
    return true;
}

bool JsonApi::GetPresentCardProviders(const Json::Value& in, Json::Value& out) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "GetPresentCardProviders");
    if (!CheckJsonInput(JsonMethodNamed("GetPresentCardProviders"), in))
        return false;
    ProviderManager* manager = ProviderManager::GetInstance();
    CardList cards = manager->GetCards(qelstd::QELBasicString<wchar_t>());
    // No card is a normal answer: the method succeeds and leaves the output untouched.
    if (cards.empty()) {
        Log::Debug() << L"No cards found!";
        return true;
    }
    std::vector<int> types;
    std::vector<std::string> oids;
    PrepareProviderTypesAndAlgOIDs(in["ProviderType"], in["SignatureAlgorithmOID"], types, oids);
    for (auto& card : cards) {
        // The identifiers belong to this list: a provider bound to one is
        // released before the next card, also when it failed, so that no
        // provider keeps a card that is gone after the request.
        CardRelease release;
        // The try block sits inside the loop, so a card that throws costs only its own entry and
        // the next cards are still listed.
        try {
            IProvider* provider = manager->GetProvider(card.get());
            // Watching starts before the null test and before the calls that may throw, so that
            // every later way out of this pass, continue included, releases the provider.
            release.Watch(provider);
            if (!provider)
                continue;
            if (!IsProviderTypeAndAlgorithmSupported(types, oids, provider))
                continue;
            // The entry is built aside and appended last. If reading the card or counting the
            // containers throws, no half-filled entry reaches the output.
            Json::Value entry = ProviderEntry(*provider);
            entry["ReaderName"] = Utils::EncodeToCodePage(card->GetReaderName());
            entry["CardName"] = Utils::EncodeToCodePage(card->GetCardName());
            entry["CardNumber"] = Utils::EncodeToCodePage(card->GetCardNumber());
            // The count is sent as text, so three containers give "3" and not the number 3.
            entry["ContainerCount"] = std::to_string(provider->EnumerateContainers().size());
            out["Provider"].append(entry);
        } catch (const qelstd::QELException& e) {
            Log::Debug() << L"Exception occuret while trying find provider to card: " << card->GetCardName() << L" -- "
                         << Utils::EncodeToCodePage(e.ToString());
        }
    }
    return true;
}

bool JsonApi::GetPresentCard(const Json::Value& in, Json::Value& out) {
    const auto scope = TolvanePrivat::TraceScope(__FILE__, __LINE__, "GetPresentCard");
    if (!CheckJsonInput(JsonMethodNamed("GetPresentCard"), in))
        return false;
    const std::string name = in["ProviderName"].asString();
    IProvider* provider = ProviderManager::GetInstance()->GetProvider(String2QELStringW(name));
    if (!provider) {
        m_LastError = "ProcessJSON::GetPresentCards: Failed to get provider: " + name;
        return false;
    }
    // A missing reader name becomes an empty one, which leaves the choice of card to the provider.
    const Json::Value& reader = in["ReaderName"];
    const std::unique_ptr<CardIdentifier> card =
        provider->GetCard(reader.empty() ? qelstd::QELBasicString<wchar_t>() : String2QELStringW(reader.asString()));
    // Callers can tell the cases apart: an unknown provider returns false, while a known provider
    // without a card returns true with no output members. The card is owned here and goes at
    // return; it is not bound to the provider.
    if (!card) {
        Log::Debug() << L"No card was found for provider: " << String2QELStringW(name);
        return true;
    }
    out["ProviderName"] = Utils::EncodeToCodePage(provider->m_name);
    out["ReaderName"] = Utils::EncodeToCodePage(card->GetReaderName());
    out["CardName"] = Utils::EncodeToCodePage(card->GetCardName());
    out["CardNumber"] = Utils::EncodeToCodePage(card->GetCardNumber());
    return true;
}

}  // namespace TolvaneLib
