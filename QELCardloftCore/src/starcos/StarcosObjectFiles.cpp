/*
 * Does the card and file work that the Starcos templates share and that does not depend on the
 * card class. One part builds FCPs, selects the data directory, and creates, writes and deletes
 * files through the command layer; the functions that create or delete expect the caller to have
 * selected the parent DF. Another part works out key-file paths and turns the bytes of a
 * public-key file into a key object, checking each length against the metadata record first. The
 * rest supplies label texts, a time stamp and a cut for UTF-8 text. Command-layer results are
 * translated into the core's codes, except in SelectDataDf, which hands them on.
 */
#include "starcos/StarcosObjectFiles.h"

#include <algorithm>
#include <ctime>
#include <exception>

namespace Cardloft::Core::starcos {

// The Slovak word is split into two literals because a hex escape takes every hex digit that
// follows: a 'b' right after \xBA would become part of the escape.
const char* const FileStorageLabel[3] = {"File", "Soubor",
                                         "S\xC3\xBA"
                                         "bor"};
// For the same reason the letter 'd' is written as \x64 after \xA1; the 'o' that follows is no hex
// digit and ends the escape.
const char* const CertificateRequestLabel[3] = {"Certificate request", "\xC5\xBD\xC3\xA1\x64ost o certifik\xC3\xA1t",
                                                "\xC5\xBDiados\xC5\xA5 o certifik\xC3\xA1t"};

// Without a configuration, or with an index outside the table, the first entry (English) is used.
const char* LanguageText(const char* const (&table)[3]) {
    const ConfigGlobal* config = GetConfigGlobal();
    const uint32_t index = config ? config->GetLangIndex() : 0;
    return table[index < 3 ? index : 0];
}

// The second byte, 13, counts the 19 bytes after it. Size and file id go in high byte first, so a
// size of 300 becomes 01 2C. Higher bits are dropped without an error, so callers must keep the
// size within FFFF.
void FileFcp(unsigned int fileId, unsigned int size, bool isPrivate, unsigned char (&fcp)[kFileFcpLength]) {
    const unsigned char bytes[kFileFcpLength] = {0x62,
                                                 0x13,
                                                 0x80,
                                                 0x02,
                                                 static_cast<unsigned char>(size >> 8),
                                                 static_cast<unsigned char>(size),
                                                 0x82,
                                                 0x01,
                                                 0x01,
                                                 0x83,
                                                 0x02,
                                                 static_cast<unsigned char>(fileId >> 8),
                                                 static_cast<unsigned char>(fileId),
                                                 0x8A,
                                                 0x01,
                                                 0x05,
                                                 0xA1,
                                                 0x03,
                                                 0x8B,
                                                 0x01,
                                                 isPrivate ? kRulePrivate : kRulePublic};
    std::copy(std::begin(bytes), std::end(bytes), std::begin(fcp));
}

int SelectDataDf(Wsc& wsc) {
    unsigned char none[4];
    unsigned int length = sizeof none;
    int result = wsc.SelectFile(kMf, Wsc::SelMasterFile, Wsc::SelNoResponse, none, length);
    LogWscError(result, "Wsc::SelectFile(MF)");
    if (result != 0)
        return result;
    // Restores the buffer's capacity in case the first selection changed the variable.
    length = sizeof none;
    result = wsc.SelectFile(kDataDf, Wsc::SelChildDf, Wsc::SelNoResponse, none, length);
    LogWscError(result, "Wsc::SelectFile(FsData)");
    return result;
}

// The file is made in the current DF, so the caller must have selected the right one.
int CreateAndWrite(Wsc& wsc, ReaderCardPair* pair, unsigned int fileId, const unsigned char* data, unsigned int size,
                   bool isPrivate, unsigned int pieces) {
    unsigned char fcp[kFileFcpLength];
    FileFcp(fileId, size, isPrivate, fcp);
    int result = wsc.CreateFile(Wsc::ElementaryFile, fcp, sizeof fcp);
    LogWscError(result, "Wsc::CreateFile()");
    if (result != 0) {
        StoreLastError(pair, result);
        // Result 8 is the one reported as a lack of room on the card; all others become the
        // general error.
        return result == 8 ? ERR_CARD_NO_MEMORY : ERR_SCARD_FCE_FAILED;
    }
    if (pieces == 0) {
        // An empty file is created without any write command.
        if (size != 0)
            result = wsc.UpdateBinary(0, data, size);
    } else {
        // With pieces of 224, 500 bytes go out as 224, 224 and 52 at offsets 0, 224 and 448. The
        // loop stops at the first failure.
        for (unsigned int offset = 0; offset < size && result == 0; offset += pieces)
            result = wsc.UpdateBinary(offset, data + offset, std::min(pieces, size - offset));
    }
    if (result != 0) {
        GetCoreLog()->Error("Chyba pri zapisu na kartu, obsah souboru je nekonzistentni!");
        LogWscError(result, "Wsc::UpdateBinary()");
        // The new EF is current and its DF is the current DF.
        (void)DeleteChild(wsc, nullptr, Wsc::ElementaryFile, fileId, "Wsc::DeleteFile(EF incomplete)");
        // The pair keeps the result of the failed write: the deletion above was given no pair, so
        // its own result cannot replace it.
        StoreLastError(pair, result);
        return ERR_SCARD_FCE_FAILED;
    }
    StoreLastError(pair, 0);
    return OK;
}

int DeleteChild(Wsc& wsc, ReaderCardPair* pair, Wsc::FileType type, unsigned int fileId, const char* what) {
    const int result = wsc.DeleteFile(type, fileId);
    LogWscError(result, what);
    StoreLastError(pair, result);
    if (result == 0)
        return OK;
    return result == 5 ? ERR_CARD_ACCESS_DENIED : ERR_SCARD_FCE_FAILED;
}

// `count` is the capacity on entry and the needed length on return, also when the buffer is too
// small: a capacity of 4 for a key that is not eSign gives 5 and the error, and `path` stays
// untouched.
int EsignKindKeyPath(const unsigned char* recordPath, uint32_t flags, unsigned int* path, unsigned int* count) {
    if (!recordPath || !path || !count)
        return ERR_INVALID_PARAMETER;
    const bool esign = (flags & kKeyFlagEsign) != 0;
    const unsigned int needed = esign ? 3 : 5;
    const unsigned int capacity = *count;
    *count = needed;
    if (capacity < needed)
        return ERR_BUFFER_TOO_SMALL;
    // Bytes 2 and 3 of the record's path mean different things: the slot's file itself for an
    // eSign key, the key's DF for any other.
    if (esign) {
        const unsigned int slot[] = {kMf, kEsignDf, FileIdAt(recordPath, 2)};
        std::copy(std::begin(slot), std::end(slot), path);
    } else {
        const unsigned int key[] = {kMf, kApplicationDf, kDataDf, FileIdAt(recordPath, 2),
                                    (flags & kKeyFlagPrivate) ? kPrivateKeyEf : kPublicKeyEf};
        std::copy(std::begin(key), std::end(key), path);
    }
    return OK;
}

int DecodePlainRsa(const unsigned char* file, unsigned int length, const CardPublicKeyRecord& record,
                   std::unique_ptr<CardPublicKey>& key) {
    // 81 82 m(2) modulus 82 82 e(2) exponent: the 8 header bytes and both
    // numbers must lie within what was read.
    if (length < 4 || file[0] != 0x81 || file[1] != 0x82)
        return ERR_CARD_DATA_INVALID;
    // For a 128-byte modulus the second header starts at 4 + 128 = 132 and the exponent at 136;
    // with a 3-byte exponent the file needs 139 bytes. Bytes beyond that are ignored.
    const unsigned int modulus = FileIdAt(file, 2);
    // The 8 covers both headers, so the exponent's header can be read before its own length is
    // known.
    if (modulus != record.m_keyLength || length < modulus + 8u)
        return ERR_CARD_DATA_INVALID;
    const unsigned char* exponentHeader = file + 4 + modulus;
    if (exponentHeader[0] != 0x82 || exponentHeader[1] != 0x82)
        return ERR_CARD_DATA_INVALID;
    const unsigned int exponent = FileIdAt(exponentHeader, 2);
    if (exponent != record.m_keyParam || length < modulus + exponent + 8u)
        return ERR_CARD_DATA_INVALID;
    key = std::make_unique<CardPublicKeyRSA>(file + 4, modulus, exponentHeader + 4, exponent);
    return OK;
}

int DecodeEcPoint(const unsigned char* file, unsigned int length, const CardPublicKeyRecord& record,
                  std::unique_ptr<CardPublicKey>& key) {
    if (length < 2 || file[0] != 0x86)
        return ERR_CARD_DATA_INVALID;
    // A single length byte: a point of two 48-byte coordinates has 96, so the file needs at least
    // 98 bytes. What follows the point is not looked at; the curve comes from the record.
    const unsigned int point = file[1];
    if (point != record.m_keyLength || length < point + 2)
        return ERR_CARD_DATA_INVALID;
    key = std::make_unique<CardPublicKeyECC>(static_cast<unsigned char>(record.m_keyParam), file + 2, point);
    return OK;
}

int DecodeExportDataObject(const char* cls, const unsigned char* file, unsigned int length,
                           const CardPublicKeyRecord& record, std::unique_ptr<CardPublicKey>& key) {
    try {
        unsigned long consumed = 0;
        PublicKeyExportDataObject object(file, length, &consumed);
        // The cast gives null when the object holds no key or one that is not RSA, and either is
        // treated as invalid card data.
        const auto* rsa = dynamic_cast<const RSAPublicKeyDataObject*>(object.m_publicKey.get());
        if (!rsa || rsa->m_modulus.size() != record.m_keyLength || rsa->m_exponent.size() != record.m_keyParam)
            return ERR_CARD_DATA_INVALID;
        key = std::make_unique<CardPublicKeyRSA>(
            rsa->m_modulus.data(), static_cast<unsigned int>(rsa->m_modulus.size()), rsa->m_exponent.data(),
            static_cast<unsigned int>(rsa->m_exponent.size()));
        return OK;
    } catch (const CardloftCoreException& e) {
        GetCoreLog()->Error(
            "%s::ExportCardPublicKey() : CardloftCoreException caught (Error number: %d, Error description: %ls, "
            "Error message: %ls)",
            cls, e.GetErrorNumber(), e.GetErrorDescription().c_str(), e.GetErrorMessage().c_str());
        return ERR_CARD_DATA_INVALID;
    } catch (const std::bad_alloc&) {
        // bad_alloc is a std::exception as well, so it must be caught ahead of the general
        // handler; passed on, it lets ExportPublicKeySteps report a lack of memory instead of bad
        // card data.
        throw;
    } catch (const std::exception& e) {
        // The TLV parser's own failures.
        GetCoreLog()->Error("%s::ExportCardPublicKey() : %s", cls, e.what());
        return ERR_CARD_DATA_INVALID;
    }
}

void CurrentTimeText(char (&text)[15]) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // strftime gives 0 when the text does not fit, for example with a five-digit year, and leaves
    // the buffer undefined; 14 zeros then take its place.
    if (std::strftime(text, sizeof text, "%d%m%Y%H%M%S", &local) != 14)
        std::memset(text, '0', 14);
    text[14] = '\0';
}

unsigned int Utf8Cut(const char* text, unsigned int max) {
    unsigned int length = static_cast<unsigned int>(std::strlen(text));
    if (length <= max)
        return length;
    // Looks at the first byte that would be dropped, not the last one kept. For 61 C5 BD and a
    // maximum of 2, byte 2 is a continuation, so the cut moves back to 1 and the half character
    // goes.
    length = max;
    // Back over continuation bytes (10xxxxxx) to the start of the
    // character that would be cut.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    return length;
}

}  // namespace Cardloft::Core::starcos
