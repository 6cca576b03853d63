// Virtual containers: the token user's certificates, the public keys and
// the stored certificate requests of a card, grouped into key containers.
// A keeper, alive for one call, groups them by the card's own container
// number where the card product supplies container utilities, else by
// CKA_ID; certificates that carry the same interconnection or Tandor id
// (the authority's link between certificates issued together) join one
// group whatever their key.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QELCertMgrc/Attributes.h"
#include "QELCertMgrc/Card.h"
#include "QELCertMgrc/ExtensionInterfaces.h"
#include "QELCertMgrc/Exceptions.h"
#include "QELCertMgrc/Objects.h"
#include "QELCertMgrc/VirtualContainer.h"
#include "QELPKIParser/Certificate.h"

namespace QELCertMgrc {

bool operator<(const qelstd::QELArray<unsigned char>& a, const qelstd::QELArray<unsigned char>& b) {
    if (a.GetSize() != b.GetSize())
        return a.GetSize() < b.GetSize();
    return std::lexicographical_compare(a.GetData(), a.GetData() + a.GetSize(), b.GetData(), b.GetData() + b.GetSize());
}

namespace {

using FileHandle = Extensions::FileStorage::FileHandle;
using Containers = qelstd::QELVector<std::unique_ptr<VirtualContainer>>;
// The certificates' summaries, by the certificate object.
using Summaries = std::unordered_map<const Object*, QELPKIParser::Certificate>;

struct ByteOrder {
    bool operator()(const qelstd::QELArray<unsigned char>& a, const qelstd::QELArray<unsigned char>& b) const {
        return a < b;
    }
};

// The grouping of one call. Groups are only ever appended; a group's index
// is its place in the result.
class DataKeeper {
public:
    DataKeeper(const Summaries& certificates, Extensions::CertReqStorage* certReqStorage,
               Extensions::ContainerUtils* containerUtils)
        : m_certificates(certificates), m_certReqStorage(certReqStorage), m_containerUtils(containerUtils) {}
    virtual ~DataKeeper() = default;

    virtual void AddCert(std::unique_ptr<Object> certificate) = 0;
    virtual void AddKey(std::unique_ptr<Object> key) = 0;
    virtual void AddRequest(FileHandle request) = 0;

    Containers TakeContainers() { return std::move(m_groups); }

protected:
    size_t NewGroup() {
        m_groups.Add(std::make_unique<VirtualContainer>());
        return m_groups.GetSize() - 1;
    }
    VirtualContainer& Group(size_t index) { return *m_groups[index]; }

    // The certificate's interconnection id, else its Tandor id, else empty.
    std::string LinkKey(const Object& certificate) const {
        const QELPKIParser::Certificate& summary = m_certificates.at(&certificate);
        const std::string& interconnection = summary.GetCertInfo().m_interconnectionId;
        return interconnection.empty() ? summary.GetTandorID() : interconnection;
    }

    const Summaries& m_certificates;
    Extensions::CertReqStorage* m_certReqStorage;
    Extensions::ContainerUtils* m_containerUtils;
    std::unordered_map<std::string, size_t> m_linkIndex;

private:
    Containers m_groups;
};

// Groups by Key: the card's container number (unsigned int) or the CKA_ID
// bytes.
template <class Key, class Order = std::less<Key>>
class DataKeeperImpl : public DataKeeper {
public:
    using DataKeeper::DataKeeper;

    void AddCert(std::unique_ptr<Object> certificate) override {
        const std::string link = LinkKey(*certificate);
        const std::optional<Key> key = KeyOf(*certificate);
        if (!key)
            return;  // in no container: left out
        size_t group;
        auto linked = link.empty() ? m_linkIndex.end() : m_linkIndex.find(link);
        if (linked != m_linkIndex.end()) {
            group = linked->second;
        } else if (auto known = m_keyIndex.find(*key); known != m_keyIndex.end()) {
            group = known->second;
        } else {
            group = NewGroup();
        }
        // Entries already present keep their group.
        if (!link.empty())
            m_linkIndex.emplace(link, group);
        m_keyIndex.emplace(*key, group);
        Group(group).objects.Add(std::move(certificate));
    }

    void AddKey(std::unique_ptr<Object> key) override {
        if (const std::optional<Key> grouping = KeyOf(*key))
            Group(GroupOf(*grouping)).objects.Add(std::move(key));
    }

    void AddRequest(FileHandle request) override;

private:
    // The object's grouping key; none for an object in no container.
    std::optional<Key> KeyOf(const Object& object);

    size_t GroupOf(const Key& key) {
        auto known = m_keyIndex.find(key);
        if (known != m_keyIndex.end())
            return known->second;
        const size_t group = NewGroup();
        m_keyIndex.emplace(key, group);
        return group;
    }

    std::map<Key, size_t, Order> m_keyIndex;
};

using ByContainerNumber = DataKeeperImpl<unsigned int>;
using ById = DataKeeperImpl<qelstd::QELArray<unsigned char>, ByteOrder>;

template <>
std::optional<unsigned int> ByContainerNumber::KeyOf(const Object& object) {
    try {
        Extensions::ContainerUtils::ContainerRecord record = m_containerUtils->GetContainerForObject(&object);
        // The record's own utilities answer for it.
        return record.GetUtils()->GetContainerID(record);
    } catch (const Exceptions::ContainerNotFound&) {
        return std::nullopt;
    }
}

template <>
void ByContainerNumber::AddRequest(FileHandle request) {
    Group(GroupOf(m_certReqStorage->GetContainerID(request))).requests.Add(request);
}

// The CKA_ID of an X.509 certificate or a key; reading an unset one throws
// InvalidOperation.
const qelstd::QELArray<unsigned char>& IdOf(const Object& object) {
    if (const auto* certificate = dynamic_cast<const X509Certificate*>(&object))
        return certificate->m_id.GetValue();
    return static_cast<const KeyObject&>(object).m_id.GetValue();
}

template <>
std::optional<qelstd::QELArray<unsigned char>> ById::KeyOf(const Object& object) {
    return IdOf(object);
}

template <>
void ById::AddRequest(FileHandle request) {
    std::unique_ptr<PublicKey> key(m_certReqStorage->GetCorrespondingKey(request));
    // A request without a key on the card is a container of its own.
    const size_t group = key ? GroupOf(key->m_id.GetValue()) : NewGroup();
    Group(group).requests.Add(request);
}

// The token user's X.509 certificates. The search does not restrict the
// certificate type; a certificate of another type has no DER value and no
// CKA_ID to group by and is left out.
qelstd::QELVector<std::unique_ptr<Object>> TokenUserCertificates(Session& session) {
    EnumAttribute<ObjectClass::Class> certificateClass(CKA_CLASS, ObjectClass::Certificate);
    EnumAttribute<CertificateCategory::Category> tokenUser(CKA_CERTIFICATE_CATEGORY, CertificateCategory::TokenUser);
    qelstd::QELVector<std::unique_ptr<Object>> found =
        session.FindObjects(qelstd::QELVector<const AttributeBase*>{&certificateClass, &tokenUser});
    qelstd::QELVector<std::unique_ptr<Object>> certificates;
    for (auto& object : found)
        if (dynamic_cast<const X509Certificate*>(object.get()))
            certificates.Add(std::move(object));
    return certificates;
}

// The token's public keys. A module that answers the search with objects of
// another class gives nothing to group by: they are left out, as the
// certificates of other types are.
qelstd::QELVector<std::unique_ptr<Object>> PublicKeys(Session& session) {
    qelstd::QELVector<std::unique_ptr<Object>> found = session.FindObjects(Session::PublicKeys);
    qelstd::QELVector<std::unique_ptr<Object>> keys;
    for (auto& object : found)
        if (dynamic_cast<const PublicKey*>(object.get()))
            keys.Add(std::move(object));
    return keys;
}

// Each certificate's summary; a certificate without a loaded value fails
// with InvalidOperation, one that does not decode with the summary's
// exception.
Summaries Summarise(const qelstd::QELVector<std::unique_ptr<Object>>& certificates) {
    Summaries summaries;
    for (const auto& object : certificates) {
        const qelstd::QELArray<unsigned char>& der = static_cast<const X509Certificate&>(*object).m_value.GetValue();
        summaries.emplace(object.get(), QELPKIParser::Certificate(
                                            std::vector<unsigned char>(der.GetData(), der.GetData() + der.GetSize())));
    }
    return summaries;
}

}  // namespace

qelstd::QELVector<std::unique_ptr<VirtualContainer>> Card::GetVirtualContainers() {
    qelstd::QELVector<std::unique_ptr<Object>> certificates = TokenUserCertificates(m_session);
    qelstd::QELVector<std::unique_ptr<Object>> keys = PublicKeys(m_session);
    auto* certReqStorage = GetExtension<Extensions::CertReqStorage>();
    qelstd::QELVector<FileHandle> requests;
    if (certReqStorage)
        requests = certReqStorage->GetFileList(false);
    const Summaries summaries = Summarise(certificates);

    std::unique_ptr<DataKeeper> keeper;
    if (auto* containerUtils = GetExtension<Extensions::ContainerUtils>())
        keeper = std::make_unique<ByContainerNumber>(summaries, certReqStorage, containerUtils);
    else
        keeper = std::make_unique<ById>(summaries, certReqStorage, nullptr);
    for (auto& certificate : certificates)
        keeper->AddCert(std::move(certificate));
    for (auto& key : keys)
        keeper->AddKey(std::move(key));
    for (const FileHandle& request : requests)
        keeper->AddRequest(request);
    return keeper->TakeContainers();
}

}  // namespace QELCertMgrc
