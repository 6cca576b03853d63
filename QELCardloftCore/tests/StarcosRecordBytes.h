#pragma once
// The metadata record files of the Starcos card classes as the software card
// stores them, built here from the stored record layout (tag, length, value
// objects), never by the record classes under test: for tests that fill the
// record files of a software card.
#include <cstdint>
#include <string>

#include "QELCardloftCore/Card.h"
#include "tolvane_testing/IsoCard.h"

namespace starcos_records {

using Cardloft::Core::CardType;
using Cardloft::Core::CardTypeStarcos30;
using Cardloft::Core::CardTypeStarcos37;
using tolvane_testing::Bytes;

// The record files (elementary file ids) of every kind.
constexpr uint16_t kCertificates = 0x5630;
constexpr uint16_t kCounters = 0x5640;
constexpr uint16_t kContainers = 0x5650;
constexpr uint16_t kFileStorages = 0x5670;
constexpr uint16_t kPublicKeys = 0x5680;
constexpr uint16_t kPrivateKeys = 0x5690;

// ---- The stored layout: every object a one-byte tag, a one-byte length
// and the value; a record is 01, the length of the rest and the header and
// own objects.

inline void Put(Bytes& out, unsigned char tag, const Bytes& value) {
    out.push_back(tag);
    out.push_back(static_cast<unsigned char>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

inline Bytes Be(unsigned int value, int width) {
    Bytes out;
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return out;
}

inline Bytes Padded(const std::string& text, size_t width) {
    Bytes out(text.begin(), text.end());
    out.resize(width, ' ');
    return out;
}

struct Header {
    std::string label;
    unsigned int objectId = 0;
    unsigned int flags = 0;
    unsigned int containerId = 0;
    std::string date = "01022024101112";
    unsigned char authId = 1;
};

// Type 1 (3.0): 40-byte label, no ID object; type 4 (3.7) 16-bit flags.
inline Bytes HeaderBytes(CardType type, const Header& header) {
    Bytes out;
    Put(out, 0x01, Padded(header.label, type == CardTypeStarcos30 ? 40 : 80));
    Put(out, 0x02, Be(header.objectId, 4));
    Put(out, 0x03, type == CardTypeStarcos37 ? Be(header.flags, 2) : Be(header.flags, 1));
    Put(out, 0x04, Bytes(header.date.begin(), header.date.end()));
    Put(out, 0x05, {header.authId});
    Put(out, 0x06, Be(header.containerId, 4));
    if (type != CardTypeStarcos30) {
        Bytes id(33, 0);
        Put(out, 0x07, id);
    }
    return out;
}

inline Bytes Enveloped(const Bytes& content) {
    Bytes out{0x01, static_cast<unsigned char>(content.size())};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes ContainerRecord(CardType type, const Header& header, unsigned char objectType = 1) {
    Bytes content = HeaderBytes(type, header);
    Put(content, 0x10, {objectType});
    return Enveloped(content);
}

inline Bytes CertificateRecord(CardType type, const Header& header, unsigned int setId) {
    Bytes content = HeaderBytes(type, header);
    Put(content, 0x10,
        {0x3F, 0x20, static_cast<unsigned char>(header.objectId >> 8), static_cast<unsigned char>(header.objectId)});
    Put(content, 0x11, {0x00});
    Put(content, 0x12, Be(1200, 4));
    Put(content, 0x13, Be(setId, 4));
    return Enveloped(content);
}

inline Bytes PublicKeyRecord(CardType type, const Header& header, unsigned int setId) {
    Bytes content = HeaderBytes(type, header);
    Put(content, 0x10, {0x3F, 0x30, 0x00, 0x01, 0x00, 0x02});
    Put(content, 0x11, Be(setId, 4));
    Put(content, 0x13, Be(256, 2));
    Put(content, 0x14, {0x03});
    return Enveloped(content);
}

inline Bytes PrivateKeyRecord(CardType type, const Header& header, unsigned int setId) {
    Bytes content = HeaderBytes(type, header);
    Put(content, 0x10, {0x3F, 0x30, 0x00, 0x01});
    Put(content, 0x11, Be(setId, 4));
    Put(content, 0x12, Be(256, 2));
    return Enveloped(content);
}

inline Bytes FileStorageRecord(CardType type, const Header& header, const std::string& name) {
    Bytes content = HeaderBytes(type, header);
    Put(content, 0x10, {0x3F, 0x40, 0x00, 0x01});
    Put(content, 0x11, Be(300, 4));
    if (type != CardTypeStarcos30)
        Put(content, 0x15, Padded(name, 40));
    return Enveloped(content);
}

inline const Bytes kEmpty{0x00};

}  // namespace starcos_records
