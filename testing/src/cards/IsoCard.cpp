/*
 * Simulates an ISO 7816 smart card in memory: a tree of DFs and EFs, PINs with retry counters, RSA
 * keys and a security environment. Respond handles a planned pull, rules and the minimum length;
 * RespondT0 or RespondT1 then decodes the bytes into an Apdu, and Dispatch picks the handler by
 * class and instruction. Handlers share the current DF and EF, the verified PINs and the key set
 * per template, so the order of commands matters. Set-up methods fill the tree directly, without
 * PIN checks or a charge to the free space. OnPower drops the volatile state; files, PIN counters
 * and keys stay.
 */
#include "tolvane_testing/cards/IsoCard.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "cards/IsoCardPrivate.h"
#include "qel_openssl/qel_owners.hpp"

namespace tolvane_testing {
namespace {

// Simple BER-TLV objects of one-byte tags and one- or two-byte lengths
// (ISO/IEC 7816-4 5.2); false when they do not fill `data` exactly.
bool ParseTlvs(const Bytes& data, std::map<unsigned char, Bytes>* objects) {
    // A repeated tag keeps its last value, and objects read before a failure remain in the map, so
    // callers must look at the result first. Nesting is not followed: callers parse a template's
    // value again.
    size_t at = 0;
    while (at < data.size()) {
        if (at + 2 > data.size())
            return false;
        const unsigned char tag = data[at++];
        size_t length = data[at++];
        // 81 announces one more length byte: 81 90 means 144 bytes. Longer forms such as 82 are
        // refused.
        if (length == 0x81 && at < data.size())
            length = data[at++];
        else if (length >= 0x80)
            return false;
        if (at + length > data.size())
            return false;
        (*objects)[tag] = Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length));
        at += length;
    }
    return true;
}

}  // namespace

const Bytes IsoCard::kT0Atr{0x3B, 0x02, 0x14, 0x50};
const Bytes IsoCard::kT1Atr{0x3B, 0x80, 0x81, 0x01, 0x00};

IsoCard::~IsoCard() {
    // Destroying a std::thread that is still joinable would end the program.
    if (m_puller.joinable())
        m_puller.join();
}

// The MF is the root of the tree and the one file without a parent; Select and RemoveFile rely on
// that.
IsoCard::IsoCard(Protocol protocol, bool extendedLengths)
    : SoftCard(protocol == T0 ? kT0Atr : kT1Atr), m_protocol(protocol), m_extended(extendedLengths) {
    m_mf = std::make_unique<File>();
    m_mf->id = kMasterFile;
    m_mf->df = true;
    m_currentDf = m_mf.get();
}

void IsoCard::Reset() {
    // The reader's thread may be powering the card off or answering it.
    std::lock_guard<std::mutex> hold(StateLock());
    m_mf = std::make_unique<File>();
    m_mf->id = kMasterFile;
    m_mf->df = true;
    // The old tree has just been destroyed, so both current-file pointers must be set anew before
    // a command uses them. Protocol, extended lengths and a pull planned with PullAfter survive a
    // Reset.
    m_currentDf = m_mf.get();
    m_currentEf = nullptr;
    m_freeSpace = 4096;
    m_reportFreeSpace = false;
    m_pins.clear();
    m_verified.clear();
    m_mirrors.clear();
    m_ruleReadPins.clear();
    m_keys.clear();
    m_environment.clear();
    m_hash.clear();
    m_chained.clear();
    m_pending.clear();
    m_terminal.clear();
    m_pinPad.reset();
    m_resetStyle = ResetStyle::Iso;
    m_transportPin.clear();
    m_auth.reset();
    m_plainCommands.clear();
    ClearKeyEnvironment();
    m_slots.clear();
    m_slotStates.clear();
    m_exportKeys.clear();
    m_lastGenerated.clear();
}

// Breadth first: where an identifier repeats (the files of key DFs and
// eSign slots) the file nearest to the MF is found.
IsoCard::File* IsoCard::Find(uint16_t id) const {
    std::deque<File*> queue{m_mf.get()};
    while (!queue.empty()) {
        File* file = queue.front();
        queue.pop_front();
        if (file->id == id)
            return file;
        for (const auto& child : file->children)
            queue.push_back(child.get());
    }
    return nullptr;
}

// 0 stands both for a missing file and for a file without a rule.
unsigned char IsoCard::AccessRule(const std::vector<uint16_t>& path) const {
    const File* file = FindAt(path);
    return file ? file->rule : 0;
}

bool IsoCard::ActiveAt(const std::vector<uint16_t>& path) const {
    const File* file = FindAt(path);
    return file && file->active;
}

void IsoCard::SetContentAt(const std::vector<uint16_t>& path, const Bytes& content) {
    File* file = FindAt(path);
    if (!file || file->df)
        throw std::logic_error("IsoCard: no EF to fill");
    file->content = content;
}

void IsoCard::ProtectAt(const std::vector<uint16_t>& path) {
    if (File* file = FindAt(path))
        file->protectedFile = true;
}

// One check covers a parent that Find did not find, a parent that is an EF and an identifier
// already taken. Identifiers are unique within a folder only. The returned reference points to the
// heap object, so it stays good when the folder's list of children grows.
IsoCard::File& IsoCard::NewFile(File* folder, uint16_t id, const char* refusal) {
    if (!folder || !folder->df || Child(folder, id))
        throw std::logic_error(refusal);
    auto file = std::make_unique<File>();
    file->id = id;
    file->parent = folder;
    folder->children.push_back(std::move(file));
    return *folder->children.back();
}

void IsoCard::AddDf(uint16_t parent, uint16_t id, const Bytes& name) {
    File& file = NewFile(Find(parent), id, "IsoCard: bad DF");
    file.df = true;
    file.name = name;
}

void IsoCard::AddTransparent(uint16_t parent, uint16_t id, const Bytes& content, int readPin, unsigned char sfi) {
    File& file = NewFile(Find(parent), id, "IsoCard: bad EF");
    file.content = content;
    file.readPin = readPin;
    file.sfi = sfi;
}

void IsoCard::AddRecordFileTo(File* folder, uint16_t id, const std::vector<Bytes>& records, size_t maxRecords,
                              unsigned char sfi) {
    File& file = NewFile(folder, id, "IsoCard: bad record file");
    // The given records are not measured against maxRecords, which AppendRecord checks when it
    // adds one.
    file.records = true;
    file.recordList = records;
    file.maxRecords = maxRecords;
    file.sfi = sfi;
}

void IsoCard::AddRecordFile(uint16_t parent, uint16_t id, const std::vector<Bytes>& records, size_t maxRecords,
                            unsigned char sfi) {
    AddRecordFileTo(Find(parent), id, records, maxRecords, sfi);
}

void IsoCard::AddRecordFileAt(const std::vector<uint16_t>& dfPath, uint16_t id, const std::vector<Bytes>& records,
                              size_t maxRecords) {
    AddRecordFileTo(FindAt(dfPath), id, records, maxRecords, 0);
}

void IsoCard::Protect(uint16_t id) {
    if (File* file = Find(id))
        file->protectedFile = true;
}

void IsoCard::SetAccessRule(uint16_t df, unsigned char rule, int readPin) {
    // CreateFile looks this up when it makes a file, so the entry must be there first and does not
    // affect existing files. The DF counts by identifier: DFs that share one also share the entry.
    m_ruleReadPins[{df, rule}] = readPin;
}

size_t IsoCard::FreeSpace() const {
    return m_freeSpace;
}

void IsoCard::SetFreeSpace(size_t bytes) {
    m_freeSpace = bytes;
}

void IsoCard::ReportFreeSpace(bool report) {
    m_reportFreeSpace = report;
}

// A missing file and an empty one both give empty bytes; Exists tells them apart.
Bytes IsoCard::Content(uint16_t id) const {
    const File* file = Find(id);
    return file ? file->content : Bytes();
}

std::vector<Bytes> IsoCard::Records(uint16_t id) const {
    const File* file = Find(id);
    return file ? file->recordList : std::vector<Bytes>();
}

// Replaces the whole list and leaves the limits and the free space as they are.
void IsoCard::SetRecords(uint16_t id, const std::vector<Bytes>& records) {
    File* file = Find(id);
    if (!file || !file->records)
        throw std::logic_error("IsoCard: no record file to fill");
    file->recordList = records;
}

void IsoCard::SetRecordFileLimits(uint16_t id, size_t maxRecords, size_t bytes) {
    File* file = Find(id);
    if (!file || !file->records)
        throw std::logic_error("IsoCard: no record file to limit");
    file->maxRecords = maxRecords;
    file->maxBytes = bytes;
}

bool IsoCard::Exists(uint16_t id) const {
    return Find(id) != nullptr;
}

bool IsoCard::Active(uint16_t id) const {
    const File* file = Find(id);
    return file && file->active;
}

// A reference already in use gets the new value and a full counter, while m_verified is left
// alone. resetBy names the PIN entry that serves as PUK in ResetRetryCounter.
void IsoCard::AddPin(int reference, const Bytes& value, int maxTries, int resetBy) {
    Pin pin;
    pin.value = value;
    pin.maxTries = pin.tries = maxTries;
    pin.resetBy = resetBy;
    m_pins[reference] = pin;
}

void IsoCard::Deactivate(int reference) {
    m_pins.at(reference).deactivated = true;
}

// 0 blocks the PIN. The value is capped at maxTries, so 5 on a PIN of 3 tries gives 3. An unknown
// reference throws std::out_of_range.
void IsoCard::SetTries(int reference, int tries) {
    Pin& pin = m_pins.at(reference);
    pin.tries = std::min(tries, pin.maxTries);
}

void IsoCard::RemoveFile(uint16_t id) {
    File* file = Find(id);
    if (!file || !file->parent)
        throw std::logic_error("IsoCard: no file to remove");
    // The current files could lie inside the part being removed, so both go back to the MF before
    // anything is destroyed. Unlike DeleteFile, this returns no room to the card.
    m_currentDf = m_mf.get();
    m_currentEf = nullptr;
    auto& siblings = file->parent->children;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [file](const std::unique_ptr<File>& child) { return child.get() == file; }),
                   siblings.end());
}

// From now on AppendRecord puts new records in front and drops the oldest one when the file is
// full.
void IsoCard::MakeCyclic(uint16_t id) {
    File* file = Find(id);
    if (!file || !file->records)
        throw std::logic_error("IsoCard: no record file to make cyclic");
    file->cyclic = true;
}

void IsoCard::RequireSecureWrites(uint16_t id) {
    File* file = Find(id);
    if (!file)
        throw std::logic_error("IsoCard: no file to protect");
    file->secureWrites = true;
}

// ReadRecord then answers this record number with the PIN's live state. A file has one mirror; a
// second call replaces the first.
void IsoCard::MirrorPin(uint16_t id, unsigned char record, int reference) {
    if (!Find(id) || !m_pins.count(reference))
        throw std::logic_error("IsoCard: no file or PIN to mirror");
    m_mirrors[id] = Mirror{record, reference};
}

int IsoCard::TriesLeft(int reference) const {
    return m_pins.at(reference).tries;
}

bool IsoCard::Verified(int reference) const {
    return m_verified.count(reference) > 0;
}

Bytes IsoCard::PinValue(int reference) const {
    return m_pins.at(reference).value;
}

// The size is kept because Generate reuses it for fresh keys. With kNoPin as `pin`, Sign and
// Decipher ask for no verification.
void IsoCard::AddRsaKey(int reference, int bits, int pin) {
    auto key = std::make_unique<Key>();
    key->pkey.reset(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    if (!key->pkey)
        throw std::runtime_error("IsoCard: RSA key generation failed");
    key->bits = bits;
    key->pin = pin;
    m_keys[reference] = std::move(key);
}

bool IsoCard::HasKey(int reference) const {
    return m_keys.count(reference) > 0;
}

std::string IsoCard::PublicKeyPem(int reference) const {
    qelssl::Owner<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_PUBKEY(bio.get(), m_keys.at(reference)->pkey.get()))
        throw std::runtime_error("IsoCard: cannot write the public key");
    char* data = nullptr;
    // The data still belong to the BIO, so they are copied into the string before its owner frees
    // it.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// Dispatch hands these out one by one to class 80 commands and then repeats the last one.
void IsoCard::ScriptTerminal(const std::vector<Bytes>& answers) {
    m_terminal.assign(answers.begin(), answers.end());
}

void IsoCard::OnPower(unsigned char control) {
    // Power off and reset end every verification and environment
    // (ISO/IEC 7816-4 5.4: the security status is volatile).
    if (control == 0 || control == 2) {
        m_verified.clear();
        m_environment.clear();
        ClearKeyEnvironment();
        m_hash.clear();
        m_chained.clear();
        m_pending.clear();
        m_currentDf = m_mf.get();
        m_currentEf = nullptr;
        EndSession();
    }
}

void IsoCard::OnProtocol(unsigned int protocol) {
    // PC/SC numbers the protocols as bits: 1 is T=0 and 2 is T=1, so the 1 here selects T0.
    m_protocol = protocol == 1 ? T0 : T1;
}

// The next `commands` commands are still answered and the one after them meets the pull: with 2,
// the third command gets no answer. SIZE_MAX switches the countdown off.
void IsoCard::PullAfter(size_t commands, std::function<void()> pull) {
    std::thread finished;
    {
        std::lock_guard<std::mutex> hold(m_pullLock);
        m_answersLeft = SIZE_MAX;
        finished = std::move(m_puller);
    }
    // The old puller is joined without holding the lock, so a command being answered meanwhile is
    // not blocked by it.
    if (finished.joinable())
        finished.join();
    std::lock_guard<std::mutex> hold(m_pullLock);
    m_pull = std::move(pull);
    m_answersLeft = commands;
}

Bytes IsoCard::Respond(const Bytes& command) {
    bool pulled = false;
    bool pulling = false;
    {
        // The countdown is read and counted down in one step, so a pull
        // switched off meanwhile cannot come back.
        std::lock_guard<std::mutex> hold(m_pullLock);
        if (m_answersLeft == 0) {
            m_answersLeft = SIZE_MAX;
            pulled = true;
            if (m_pull) {
                // Assigning over a thread that is still joinable would end the program, so the
                // earlier one is joined first.
                if (m_puller.joinable())
                    m_puller.join();
                m_puller = std::thread(m_pull);
                pulling = true;
            }
        } else if (m_answersLeft != SIZE_MAX) {
            --m_answersLeft;
        }
    }
    if (pulled) {
        // The puller shuts the connection at once; answering only after
        // that lets the host see a removed card, not an empty answer.
        if (pulling)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return Bytes();
    }
    Bytes ruled;
    // A rule sees the raw bytes before the length check, so it can answer malformed commands too.
    if (Rule(command, &ruled))
        return ruled;
    if (command.size() < 4)
        return Sw(0x6700);
    return m_protocol == T0 ? RespondT0(command) : RespondT1(command);
}

// ISO/IEC 7816-3 12.2: the card sees P3 only. Case 4 arrives as case 3 and
// is answered 61xx; a wrong Le of case 2 is answered 6Cxx.
Bytes IsoCard::RespondT0(const Bytes& command) {
    // Respond has made sure of at least four bytes. A command without P3 is treated as P3 = 0.
    const size_t p3 = command.size() > 4 ? command[4] : 0;
    // GET RESPONSE hands out what an earlier command left in m_pending. With 300 bytes waiting, P3
    // = 00 takes 256 and answers 612C; P3 = 2C then takes the last 44.
    if (command[1] == 0xC0) {
        if (m_pending.empty())
            return Sw(0x6985);
        const size_t le = p3 == 0 ? 256 : p3;
        // Asking for too much consumes nothing, so the host can repeat with the length given in
        // the status word.
        if (le > m_pending.size())
            return Sw(0x6C00 | static_cast<unsigned int>(m_pending.size() & 0xFF));
        Bytes out(m_pending.begin(), m_pending.begin() + static_cast<long>(le));
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(le));
        if (!m_pending.empty())
            return WithSw(out, 0x6100 | static_cast<unsigned int>(std::min<size_t>(m_pending.size(), 256) & 0xFF));
        // The last piece carries the command's own status word.
        return WithSw(out, m_pendingSw);
    }
    // A command other than GET RESPONSE gives up whatever was still waiting.
    m_pending.clear();
    Apdu apdu;
    apdu.cla = command[0];
    apdu.ins = command[1];
    apdu.p1 = command[2];
    apdu.p2 = command[3];
    bool case2 = false;
    // With five bytes P3 is Le, and 00 means 256.
    if (command.size() == 5) {
        case2 = true;
        apdu.hasLe = true;
        apdu.le = p3 == 0 ? 256 : p3;
    } else if (command.size() == 5 + p3 && p3 > 0) {
        apdu.data.assign(command.begin() + 5, command.end());
    } else if (command.size() != 4) {
        return Sw(0x6700);  // an Le byte after the data, or a wrong P3
    }
    Bytes answer = Process(apdu);
    // Relies on Process answering at least the two status bytes; anything shorter would wrap this
    // subtraction around.
    const size_t dataLength = answer.size() - 2;
    if (dataLength == 0)
        return answer;
    if (case2) {
        // Le = 256 for 20 bytes of data answers 6C14, and the host repeats with P3 = 14. The
        // command has run by then, so the repeat runs it again.
        if (dataLength != apdu.le)
            return Sw(0x6C00 | static_cast<unsigned int>(dataLength & 0xFF));
        return answer;
    }
    // The data wait for GET RESPONSE and the command's own status word is set aside for the last
    // piece. In 61xx, 00 stands for 256 or more bytes.
    m_pending.assign(answer.begin(), answer.end() - 2);
    m_pendingSw = static_cast<unsigned int>(answer[answer.size() - 2]) << 8 | answer.back();
    return Sw(0x6100 | static_cast<unsigned int>(std::min<size_t>(dataLength, 256) & 0xFF));
}

Bytes IsoCard::RespondT1(const Bytes& command) {
    Apdu apdu;
    apdu.cla = command[0];
    apdu.ins = command[1];
    apdu.p1 = command[2];
    apdu.p2 = command[3];
    const size_t n = command.size();
    // Four bytes alone carry neither data nor Le and fall through all branches.
    if (n == 5) {
        apdu.hasLe = true;
        apdu.le = command[4] == 0 ? 256 : command[4];
    } else if (n > 5 && command[4] != 0) {
        const size_t lc = command[4];
        // The total length tells whether an Le follows: with Lc = 2, 7 bytes have none and 8 bytes
        // have one.
        if (n != 5 + lc && n != 6 + lc)
            return Sw(0x6700);
        apdu.data.assign(command.begin() + 5, command.begin() + 5 + static_cast<long>(lc));
        if (n == 6 + lc) {
            apdu.hasLe = true;
            apdu.le = command.back() == 0 ? 256 : command.back();
        }
    } else if (n > 5) {
        // Extended lengths (ISO/IEC 7816-4 5.1): 00 then two bytes.
        if (!m_extended || n < 7)
            return Sw(0x6700);
        // These two bytes are Le when nothing follows them and Lc otherwise. A value of 0100 calls
        // for 263 bytes in all, or 265 with a two-byte Le.
        const size_t first = static_cast<size_t>(command[5]) << 8 | command[6];
        if (n == 7) {
            apdu.hasLe = true;
            apdu.le = first == 0 ? 65536 : first;
        } else {
            // An Lc of zero is refused, since a command without data has to use the seven-byte
            // form.
            if (first == 0 || (n != 7 + first && n != 9 + first))
                return Sw(0x6700);
            apdu.data.assign(command.begin() + 7, command.begin() + 7 + static_cast<long>(first));
            if (n == 9 + first) {
                const size_t le = static_cast<size_t>(command[n - 2]) << 8 | command[n - 1];
                apdu.hasLe = true;
                apdu.le = le == 0 ? 65536 : le;
            }
        }
    }
    Bytes answer = Process(apdu);
    // Without extended lengths no answer carries more than 256 bytes.
    if (!m_extended && answer.size() > 258)
        return Sw(0x6700);
    return answer;
}

Bytes IsoCard::Dispatch(const Apdu& apdu) {
    // Class 80 is meant for the terminal, not the card, so it is settled before the class checks.
    // A configured PIN pad goes before scripted answers.
    if (apdu.cla == 0x80 && m_pinPad)
        return PinTerminal(apdu);
    if (apdu.cla == 0x80) {
        if (m_terminal.empty())
            return Sw(0x6D00);
        Bytes answer = m_terminal.front();
        // The last answer stays in the queue, so a single scripted answer serves any number of
        // commands.
        if (m_terminal.size() > 1)
            m_terminal.pop_front();
        return answer;
    }
    if (apdu.cla == 0x10 && apdu.ins != 0x2A)
        return Sw(0x6884);  // chaining only for PSO
    if (apdu.cla != 0x00 && apdu.cla != 0x10)
        return Sw(0x6E00);
    Bytes keyAnswer;
    // The key model gets the first chance at each command that passed the class checks; the switch
    // below sees only what it leaves.
    if (KeyCommand(apdu, &keyAnswer))
        return keyAnswer;
    switch (apdu.ins) {
    case 0xA4:
        return Select(apdu);
    case 0xB0:
        return ReadBinary(apdu);
    case 0xD6:
        return UpdateBinary(apdu);
    case 0xB2:
        return ReadRecord(apdu);
    case 0xDC:
        return UpdateRecord(apdu);
    case 0xE2:
        return AppendRecord(apdu);
    case 0xA2:
        return SearchRecord(apdu);
    case 0xE0:
        return CreateFile(apdu);
    case 0xE4:
        return DeleteFile(apdu);
    case 0x44: {
        // Activates the current EF, or the current DF when no EF is selected.
        File* file = m_currentEf ? m_currentEf : m_currentDf;
        file->active = true;
        return Sw(0x9000);
    }
    case 0x20:
        return Verify(apdu);
    case 0x24:
        return Change(apdu);
    case 0x2C:
        return ResetRetryCounter(apdu);
    case 0x22:
        // The authentication key is chosen with the same instruction as other keys, so this case
        // must be singled out before ManageEnvironment takes it.
        if (m_auth && apdu.p1 == 0x81 && apdu.p2 == 0xA4)
            return AuthenticationEnvironment(apdu);
        return ManageEnvironment(apdu);
    case 0x84:
        return GetChallenge(apdu);
    case 0x82:
        return MutualAuthenticate(apdu);
    case 0x2A:
        return PerformOperation(apdu);
    case 0x88: {
        // Signs with the key of the authentication template A4, apart from the B6 key that PSO
        // signatures use.
        auto found = m_environment.find(0xA4);
        if (found == m_environment.end())
            return Sw(0x6A88);
        return Sign(found->second, apdu.data);
    }
    case 0x46:
        return Generate(apdu);
    case 0xE6:
        return Terminate(apdu);
    default:
        return Sw(0x6D00);
    }
}

Bytes IsoCard::Fcp(const File& file) const {
    Bytes body;
    // 38 marks a DF, 02 a record file and 01 a transparent one; CreateFile reads the same codes.
    const unsigned char descriptor = file.df ? 0x38 : file.records ? 0x02 : 0x01;
    PutTlv(body, 0x82, {descriptor});
    PutTlv(body, 0x83, {static_cast<unsigned char>(file.id >> 8), static_cast<unsigned char>(file.id)});
    if (file.df && !file.name.empty())
        PutTlv(body, 0x84, file.name);
    if (!file.df && !file.records)
        PutTlv(body, 0x80,
               {static_cast<unsigned char>(file.content.size() >> 8), static_cast<unsigned char>(file.content.size())});
    // The short identifier sits in the upper five bits: 5 is sent as 28.
    if (file.sfi)
        PutTlv(body, 0x88, {static_cast<unsigned char>(file.sfi << 3)});
    // Only the MF carries the free room, as four bytes with the highest first: 57789 is sent as 00
    // 00 E1 BD.
    if (m_reportFreeSpace && &file == m_mf.get()) {
        const auto free = static_cast<uint32_t>(m_freeSpace);
        PutTlv(body, 0x85,
               {static_cast<unsigned char>(free >> 24), static_cast<unsigned char>(free >> 16),
                static_cast<unsigned char>(free >> 8), static_cast<unsigned char>(free)});
    }
    PutTlv(body, 0x8A, {static_cast<unsigned char>(file.active ? 0x05 : 0x01)});
    return body;
}

// P1 chooses the way: 00 by identifier anywhere in the tree, 01 a child DF, 02 a child EF, 03 the
// parent, 04 by DF name. The current files change only once a target is found, so a failed SELECT
// leaves them as they were.
Bytes IsoCard::Select(const Apdu& apdu) {
    File* target = nullptr;
    const uint16_t id = apdu.data.size() == 2 ? static_cast<uint16_t>(apdu.data[0] << 8 | apdu.data[1]) : 0;
    switch (apdu.p1) {
    case 0x00:
        if (apdu.data.empty() || id == kMasterFile)
            target = m_mf.get();
        else if (File* file = Find(id))
            target = file;
        break;
    case 0x01:
    case 0x02:
        // Comparing the kind as well keeps P1 01 from picking an EF and P1 02 from picking a DF.
        for (const auto& child : m_currentDf->children) {
            if (child->id == id && child->df == (apdu.p1 == 0x01))
                target = child.get();
        }
        break;
    case 0x03:
        // The MF has no parent, so going up from it ends in 6A82.
        target = m_currentDf->parent ? m_currentDf->parent : nullptr;
        break;
    case 0x04: {
        std::vector<File*> queue{m_mf.get()};
        while (!queue.empty() && !target) {
            File* file = queue.back();
            queue.pop_back();
            // The name must match in full; a leading part is not enough.
            if (file->df && !file->name.empty() && file->name == apdu.data)
                target = file;
            for (const auto& child : file->children)
                queue.push_back(child.get());
        }
        break;
    }
    default:
        return Sw(0x6A86);
    }
    if (!target)
        return Sw(0x6A82);
    if (target->df) {
        m_currentDf = target;
        m_currentEf = nullptr;
    } else {
        // Selecting an EF also moves the current DF to its folder, even when P1 00 found it in
        // another branch. Short identifiers are looked up there afterwards.
        m_currentDf = target->parent;
        m_currentEf = target;
    }
    Bytes answer;
    // These two bits of P2 pick the template around the same FCP: 6F, 62, an empty 64, or no data
    // at all for 0C.
    switch (apdu.p2 & 0x0C) {
    case 0x00:
        PutTlv(answer, 0x6F, Fcp(*target));
        break;
    case 0x04:
        PutTlv(answer, 0x62, Fcp(*target));
        break;
    case 0x08:
        PutTlv(answer, 0x64, {});
        break;
    default:
        break;
    }
    return WithSw(answer, 0x9000);
}

// The EF that a command names by a short identifier (P1 bit 8 for the
// binary commands, P2 bits 8-4 for the record commands), else the current.
IsoCard::File* IsoCard::CurrentEf(const Apdu& apdu, bool records) {
    // P2 = 2C gives short identifier 5 and mode 4; P1 = 85 gives 5 for the binary commands. 0
    // means that the current EF is used.
    const unsigned char sfi =
        records ? static_cast<unsigned char>(apdu.p2 >> 3) : (apdu.p1 & 0x80 ? apdu.p1 & 0x1F : 0);
    if (sfi) {
        for (const auto& child : m_currentDf->children) {
            if (!child->df && child->sfi == sfi) {
                // Naming a file by short identifier also selects it, so later commands can leave
                // the identifier out.
                m_currentEf = child.get();
                break;
            }
        }
    }
    // A file of the wrong structure counts as no file, which the handlers answer with 6986.
    if (!m_currentEf || m_currentEf->records != records)
        return nullptr;
    return m_currentEf;
}

Bytes IsoCard::ReadBinary(const Apdu& apdu) {
    File* file = CurrentEf(apdu, false);
    // Tests m_currentEf because `file` is null when the structure does not fit; a private-key file
    // is thus refused with 6982 either way.
    if (m_currentEf && PrivateKeyFile(*m_currentEf))
        return Sw(0x6982);
    if (!file)
        return Sw(0x6986);
    if (file->readPin != kNoPin && !m_verified.count(file->readPin))
        return Sw(0x6982);
    // With a short identifier in P1, P2 alone is the offset. Otherwise both form it: 01 2C is 300.
    const size_t offset = apdu.p1 & 0x80 ? apdu.p2 : static_cast<size_t>(apdu.p1) << 8 | apdu.p2;
    // Reading exactly at the end fails too, so an empty file has no valid offset.
    if (offset >= file->content.size())
        return Sw(0x6B00);
    const size_t want = apdu.hasLe ? apdu.le : 256;
    // A read past the end is cut short without a warning: in a file of 300 bytes, offset 256 with
    // Le 256 yields 44 bytes and 9000.
    const size_t take = std::min(want, file->content.size() - offset);
    return WithSw(Bytes(file->content.begin() + static_cast<long>(offset),
                        file->content.begin() + static_cast<long>(offset + take)),
                  0x9000);
}

Bytes IsoCard::UpdateBinary(const Apdu& apdu) {
    File* file = CurrentEf(apdu, false);
    if (!file)
        return Sw(0x6986);
    const size_t offset = apdu.p1 & 0x80 ? apdu.p2 : static_cast<size_t>(apdu.p1) << 8 | apdu.p2;
    // An offset equal to the size is allowed and appends.
    if (offset > file->content.size())
        return Sw(0x6B00);
    // ISO/IEC 7816-4 11.2.4: a file of fixed size takes no bytes past its
    // end.
    if (file->fixedSize && offset + apdu.data.size() > file->content.size())
        return Sw(0x6B00);
    if (offset + apdu.data.size() > file->content.size()) {
        // Only the bytes past the old end are charged: 5 bytes at offset 8 of a 10-byte file cost
        // 3. The checks come before the resize, so a refused write changes nothing.
        const size_t grow = offset + apdu.data.size() - file->content.size();
        if (grow > m_freeSpace)
            return Sw(0x6A84);
        m_freeSpace -= grow;
        file->content.resize(offset + apdu.data.size());
    }
    std::copy(apdu.data.begin(), apdu.data.end(), file->content.begin() + static_cast<long>(offset));
    return Sw(0x9000);
}

Bytes IsoCard::ReadRecord(const Apdu& apdu) {
    File* file = CurrentEf(apdu, true);
    if (m_currentEf && PrivateKeyFile(*m_currentEf))
        return Sw(0x6982);
    if (!file)
        return Sw(0x6986);
    // The low three bits of P2 must say that P1 is a record number; reading relative to a current
    // record is not supported.
    if ((apdu.p2 & 0x07) != 0x04)
        return Sw(0x6A86);
    Bytes mirrored;
    auto mirror = m_mirrors.find(file->id);
    // The mirror fills in only for a number beyond the stored records, so a real record with that
    // number wins.
    if (mirror != m_mirrors.end() && mirror->second.record == apdu.p1 && apdu.p1 > file->recordList.size()) {
        const Pin& pin = m_pins.at(mirror->second.reference);
        const unsigned char usable = pin.deactivated ? 0x00 : 0xFF;
        // An active PIN 06 with 2 of 3 tries left reads 83 01 06 91 02 FF FF 96 02 02 03.
        mirrored = {0x83,
                    0x01,
                    static_cast<unsigned char>(mirror->second.reference),
                    0x91,
                    0x02,
                    usable,
                    usable,
                    0x96,
                    0x02,
                    static_cast<unsigned char>(pin.tries),
                    static_cast<unsigned char>(pin.maxTries)};
    } else if (apdu.p1 == 0 || apdu.p1 > file->recordList.size()) {
        return Sw(0x6A83);
    }
    const Bytes& record = mirrored.empty() ? file->recordList[apdu.p1 - 1] : mirrored;
    // Le = 256 asks for whatever there is. For a record of 10 bytes, Le 4 returns 4 bytes, Le 20
    // returns 10 with 6282, and Le 256 returns 10 with 9000.
    if (apdu.hasLe && apdu.le < 256 && apdu.le < record.size())
        return WithSw(Bytes(record.begin(), record.begin() + static_cast<long>(apdu.le)), 0x9000);
    // ISO/IEC 7816-4 table 5: 6282, end of record reached before Le bytes.
    if (apdu.hasLe && apdu.le < 256 && apdu.le > record.size())
        return WithSw(record, 0x6282);
    return WithSw(record, 0x9000);
}

Bytes IsoCard::UpdateRecord(const Apdu& apdu) {
    File* file = CurrentEf(apdu, true);
    if (!file)
        return Sw(0x6986);
    // Such a file accepts writes only from a command that arrived secured; reads are not affected
    // by this flag.
    if (file->secureWrites && !m_securedCommand)
        return Sw(0x6982);
    if (apdu.p1 == 0 || apdu.p1 > file->recordList.size())
        return Sw(0x6A83);
    Bytes& record = file->recordList[apdu.p1 - 1];
    // The sizes are compared before subtracting because the unsigned difference would wrap for a
    // shorter record.
    if (apdu.data.size() > record.size() && apdu.data.size() - record.size() > m_freeSpace)
        return Sw(0x6A84);
    // The file's size after the write counts: 30 bytes in total, with a 10-byte record replaced by
    // 25, makes 45.
    if (file->RecordBytes() - record.size() + apdu.data.size() > file->maxBytes)
        return Sw(0x6A84);
    if (apdu.data.size() > record.size())
        m_freeSpace -= apdu.data.size() - record.size();
    // The record takes the length of the new data. Only growth was charged above; a shorter record
    // returns no room.
    record = apdu.data;
    return Sw(0x9000);
}

Bytes IsoCard::AppendRecord(const Apdu& apdu) {
    File* file = CurrentEf(apdu, true);
    if (!file)
        return Sw(0x6986);
    if (file->secureWrites && !m_securedCommand)
        return Sw(0x6982);
    if (file->cyclic) {
        // The newest record is record 1; a full file loses its oldest. The
        // card's free room must still hold the record while it is written.
        if (apdu.data.size() > m_freeSpace)
            return Sw(0x6A84);
        // With room for three, C B A becomes D C B when D arrives. The free space is checked but
        // not lowered, and maxBytes is not consulted for cyclic files.
        file->recordList.insert(file->recordList.begin(), apdu.data);
        if (file->recordList.size() > file->maxRecords)
            file->recordList.pop_back();
        return Sw(0x9000);
    }
    // Too many records answer 6981 and too little room answers 6A84, so the host can tell the two
    // limits apart.
    if (file->recordList.size() >= file->maxRecords)
        return Sw(0x6981);
    if (apdu.data.size() > m_freeSpace || file->RecordBytes() + apdu.data.size() > file->maxBytes)
        return Sw(0x6A84);
    m_freeSpace -= apdu.data.size();
    file->recordList.push_back(apdu.data);
    return Sw(0x9000);
}

// Answers the matching record numbers, one byte each, in ascending order. P1 is the first record
// to look at, and 0 means the first of the file.
Bytes IsoCard::SearchRecord(const Apdu& apdu) {
    File* file = CurrentEf(apdu, true);
    if (!file)
        return Sw(0x6986);
    Bytes found;
    const size_t first = apdu.p1 == 0 ? 1 : apdu.p1;
    const unsigned char mode = apdu.p2 & 0x07;
    if (mode == 0x07 && (apdu.data.size() != 4 || apdu.data[0] != 0x04))
        return Sw(0x6A80);
    for (size_t number = first; number <= file->recordList.size(); ++number) {
        const Bytes& record = file->recordList[number - 1];
        bool match = false;
        // Mode 4 finds the data anywhere inside a record; empty data match nothing.
        if (mode == 0x04) {
            match = !apdu.data.empty() &&
                    std::search(record.begin(), record.end(), apdu.data.begin(), apdu.data.end()) != record.end();
        } else if (mode == 0x07) {
            // Mode 7 compares only the first byte of a record with the fourth data byte. For
            // records starting 80, 81, 80, the data 04 00 00 80 answer 01 03; with 08 as third
            // byte the search stops at 01.
            match = !record.empty() && record[0] == apdu.data[3];
        } else {
            return Sw(0x6A86);
        }
        if (match) {
            found.push_back(static_cast<unsigned char>(number));
            if (mode == 0x07 && (apdu.data[2] & 0x08))
                break;
        }
    }
    if (found.empty())
        return Sw(0x6A83);
    return WithSw(found, 0x9000);
}

Bytes IsoCard::CreateFile(const Apdu& apdu) {
    std::map<unsigned char, Bytes> outer;
    std::map<unsigned char, Bytes> fcp;
    // The file descriptor 82 and a two-byte identifier 83 inside template 62 are the minimum. The
    // refusals in this method come before the first change, so a failed CREATE leaves the card as
    // it was.
    if (!ParseTlvs(apdu.data, &outer) || !outer.count(0x62) || !ParseTlvs(outer[0x62], &fcp) || !fcp.count(0x82) ||
        fcp[0x82].empty() || !fcp.count(0x83) || fcp[0x83].size() != 2)
        return Sw(0x6A80);
    const uint16_t id = static_cast<uint16_t>(fcp[0x83][0] << 8 | fcp[0x83][1]);
    // ISO/IEC 7816-4 table 6: 6A89, the identifier is taken in this DF;
    // every key DF holds its own 0030, 0013, 0E01 and 0F01.
    if (Child(m_currentDf, id))
        return Sw(0x6A89);
    // Security attributes in the compact-expanded form A1 { 8B record }
    // (ISO/IEC 7816-4 7.4.3, table 13): the access-rule record to follow.
    unsigned char rule = 0;
    if (fcp.count(0xA1)) {
        std::map<unsigned char, Bytes> attributes;
        if (!ParseTlvs(fcp[0xA1], &attributes) || !attributes.count(0x8B) || attributes[0x8B].empty())
            return Sw(0x6A80);
        rule = attributes[0x8B].back();
    }
    size_t size = 0;
    // The size is read with the highest byte first, so 01 00 is 256. Without an 80 object it stays
    // 0.
    if (fcp.count(0x80))
        for (unsigned char byte : fcp[0x80])
            size = size << 8 | byte;
    if (size > m_freeSpace)
        return Sw(0x6A84);
    m_freeSpace -= size;
    auto file = std::make_unique<File>();
    file->id = id;
    file->fcp = outer[0x62];
    file->df = fcp[0x82][0] == 0x38;
    // The low three bits of the descriptor give the structure: 01 and 41 are both transparent, 02
    // is a record file.
    file->records = !file->df && (fcp[0x82][0] & 0x07) != 0x01;
    file->content.assign(file->records || file->df ? 0 : size, 0);
    // The transparent file is filled with zeros to its full size, and UpdateBinary then refuses to
    // go past its end.
    file->fixedSize = !file->records && !file->df;
    // Remembered so that DeleteFile can give the same amount back.
    file->reserved = size;
    file->rule = rule;
    file->maxRecords = file->records ? 254 : 0;
    if (fcp.count(0x84))
        file->name = fcp[0x84];
    if (fcp.count(0x88) && !fcp[0x88].empty())
        file->sfi = static_cast<unsigned char>(fcp[0x88][0] >> 3);
    // m_currentDf must still be the parent here, since the rule belongs to the folder in which the
    // file is made.
    auto readPin = m_ruleReadPins.find({m_currentDf->id, rule});
    if (rule != 0 && readPin != m_ruleReadPins.end())
        file->readPin = readPin->second;
    // ISO/IEC 7816-9: a new file is in its creation state unless its
    // life-cycle byte (8A, ISO/IEC 7816-4 table 15) says operational
    // activated (05); it becomes the current file.
    file->active = fcp.count(0x8A) && fcp[0x8A].size() == 1 && fcp[0x8A][0] == 0x05;
    file->parent = m_currentDf;
    // After the move `file` is empty, so the plain pointer is taken beforehand.
    File* created = file.get();
    m_currentDf->children.push_back(std::move(file));
    if (created->df) {
        m_currentDf = created;
        m_currentEf = nullptr;
    } else {
        m_currentEf = created;
    }
    return Sw(0x9000);
}

// ISO/IEC 7816-9 8.4: DELETE FILE of a child of the current DF (P1 01 a
// DF with everything below it, 02 an EF); its room goes back to the card.
Bytes IsoCard::DeleteFile(const Apdu& apdu) {
    if (apdu.data.size() != 2)
        return Sw(0x6700);
    const uint16_t id = static_cast<uint16_t>(apdu.data[0] << 8 | apdu.data[1]);
    auto& children = m_currentDf->children;
    for (auto child = children.begin(); child != children.end(); ++child) {
        // P1 01 matches only DFs and other values match only EFs.
        if ((*child)->id != id || (*child)->df != (apdu.p1 == 0x01))
            continue;
        if ((*child)->protectedFile)
            return Sw(0x6982);
        const File* removed = child->get();
        // Walking up from the current EF finds it whether it is the deleted file itself or lies
        // somewhere below it. The current DF needs no such check, as only its children can go.
        for (const File* at = m_currentEf; at; at = at->parent)
            if (at == removed)
                m_currentEf = nullptr;
        // The room the file and everything below it held.
        std::function<size_t(const File&)> room = [&room](const File& file) {
            // Records were charged on top of the size given at creation, so both parts are
            // returned. The recursion goes through std::function because a lambda cannot name
            // itself.
            size_t bytes = file.reserved + (file.records ? file.RecordBytes() : 0);
            for (const auto& below : file.children)
                bytes += room(*below);
            return bytes;
        };
        // Counted before the erase, which destroys the file that `removed` points to.
        m_freeSpace += room(*removed);
        children.erase(child);
        return Sw(0x9000);
    }
    return Sw(0x6A82);
}

Bytes IsoCard::WrongTry(Pin& pin) {
    // The counter stops at 0. From 3 tries, wrong codes answer 63C2, 63C1 and 63C0, and the next
    // attempt is refused with 6983.
    if (pin.tries > 0)
        --pin.tries;
    return Sw(0x63C0 | static_cast<unsigned int>(pin.tries));
}

Bytes IsoCard::Verify(const Apdu& apdu) {
    auto found = m_pins.find(apdu.p2);
    if (found == m_pins.end())
        return Sw(0x6A88);
    Pin& pin = found->second;
    if (pin.deactivated)
        return Sw(0x6984);
    // Without data this is a question that costs no try: 9000 when already verified, else the
    // tries left.
    if (apdu.data.empty()) {
        if (pin.tries == 0)
            return Sw(0x6983);
        return m_verified.count(apdu.p2) ? Sw(0x9000) : Sw(0x63C0 | static_cast<unsigned int>(pin.tries));
    }
    if (pin.tries == 0)
        return Sw(0x6983);
    if (apdu.data != pin.value) {
        // A wrong value also ends an earlier successful verification of this PIN.
        m_verified.erase(apdu.p2);
        return WrongTry(pin);
    }
    pin.tries = pin.maxTries;
    m_verified.insert(apdu.p2);
    return Sw(0x9000);
}

Bytes IsoCard::Change(const Apdu& apdu) {
    auto found = m_pins.find(apdu.p2);
    if (found == m_pins.end() || apdu.p1 != 0x00)
        return Sw(0x6A88);
    Pin& pin = found->second;
    if (pin.deactivated)
        return Sw(0x6984);
    if (pin.tries == 0)
        return Sw(0x6983);
    // The data are the old value followed directly by the new one. The stored length marks the
    // border: with 4 bytes stored, 10 bytes of data give a new value of 6. At least one new byte
    // is required, which also keeps the comparison below within the data.
    if (apdu.data.size() <= pin.value.size())
        return Sw(0x6700);
    if (!std::equal(pin.value.begin(), pin.value.end(), apdu.data.begin()))
        return WrongTry(pin);
    pin.value.assign(apdu.data.begin() + static_cast<long>(pin.value.size()), apdu.data.end());
    pin.tries = pin.maxTries;
    // Proving the old value counts as a verification, so no VERIFY is needed afterwards.
    m_verified.insert(apdu.p2);
    return Sw(0x9000);
}

Bytes IsoCard::ResetRetryCounter(const Apdu& apdu) {
    auto found = m_pins.find(apdu.p2);
    if (found == m_pins.end())
        return Sw(0x6A88);
    Pin& pin = found->second;
    if (pin.deactivated)
        return Sw(0x6984);
    if (m_resetStyle == ResetStyle::TransportFirst && apdu.p1 == 0x10)
        return TransportReset(apdu);
    // Mode 0 brings the reset code and a new value, 1 the reset code alone, 2 a new value alone,
    // and 3 neither.
    const unsigned char mode = apdu.p1 & 0x0F;
    if (mode > 3)
        return Sw(0x6A86);
    const bool needsResetCode = mode == 0 || mode == 1;
    const bool setsNewCode = mode == 0 || mode == 2;
    // Unblocking alone needs a blocked PIN, except where the kind resets
    // any counter.
    if (!setsNewCode && pin.tries > 0 && m_resetStyle != ResetStyle::ResetUnblocked)
        return Sw(0x6985);
    Bytes newCode;
    if (needsResetCode) {
        // Wrong reset codes use up the tries of the PUK, not those of the PIN being unblocked.
        auto puk = m_pins.find(pin.resetBy);
        if (puk == m_pins.end())
            return Sw(0x6982);
        if (puk->second.tries == 0)
            return Sw(0x6983);
        const Bytes& value = puk->second.value;
        // With the reset code alone the data are the code, of any length.
        if (mode == 1 && apdu.data != value)
            return WrongTry(puk->second);
        // In mode 0 the length of the PUK separates the two parts: an 8-byte PUK in 14 bytes of
        // data leaves 6 for the new value.
        if (apdu.data.size() < value.size())
            return Sw(0x6700);
        if (!std::equal(value.begin(), value.end(), apdu.data.begin()))
            return WrongTry(puk->second);
        puk->second.tries = puk->second.maxTries;
        newCode.assign(apdu.data.begin() + static_cast<long>(value.size()), apdu.data.end());
    } else {
        // Without the reset code the PUK must have been verified before.
        if (!m_verified.count(pin.resetBy))
            return Sw(0x6982);
        newCode = apdu.data;
    }
    if (setsNewCode) {
        if (newCode.empty())
            return Sw(0x6700);
        pin.value = newCode;
    }
    // The PIN is usable again but not verified: m_verified is not touched here.
    pin.tries = pin.maxTries;
    return Sw(0x9000);
}

Bytes IsoCard::ManageEnvironment(const Apdu& apdu) {
    if (apdu.p1 == 0xF3) {
        // Restoring the card's stored environment also drops every
        // verification, as the Starcos cards do (their logout).
        m_environment.clear();
        m_hash.clear();
        m_verified.clear();
        return Sw(0x9000);
    }
    if (apdu.p1 != 0x41 && apdu.p1 != 0x81 && apdu.p1 != 0xF1)
        return Sw(0x6A86);
    // A4 is for authentication, B6 for signatures and B8 for deciphering.
    if (apdu.p2 != 0xA4 && apdu.p2 != 0xB6 && apdu.p2 != 0xB8)
        return Sw(0x6A86);
    std::map<unsigned char, Bytes> objects;
    if (!ParseTlvs(apdu.data, &objects) || !objects.count(0x84) || objects[0x84].empty())
        return Sw(0x6A80);
    // 84: the key reference; its last byte is the key number.
    const int reference = objects[0x84].back();
    if (!m_keys.count(reference))
        return Sw(0x6A88);
    // Each template keeps its own key, so choosing a signing key does not disturb the one for
    // deciphering. A refused command leaves the former choice in place.
    m_environment[apdu.p2] = reference;
    return Sw(0x9000);
}

// Shared by PSO signatures and internal authentication. No digest is set on the context, so the
// input is padded as it stands: the host must supply any DigestInfo itself, and input too long for
// the padding answers 6A80.
Bytes IsoCard::Sign(int keyReference, const Bytes& input) {
    auto found = m_keys.find(keyReference);
    if (found == m_keys.end())
        return Sw(0x6A88);
    if (found->second->pin != kNoPin && !m_verified.count(found->second->pin))
        return Sw(0x6982);
    // A raw PKCS #1 v1.5 block-type-1 operation over the given bytes.
    qelssl::Owner<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(found->second->pkey.get(), nullptr));
    // The first call only asks for the largest possible length; the second writes the signature
    // and corrects the length.
    size_t length = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, input.data(), input.size()) <= 0)
        return Sw(0x6A80);
    Bytes signature(length);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, input.data(), input.size()) <= 0)
        return Sw(0x6A80);
    signature.resize(length);
    return WithSw(signature, 0x9000);
}

Bytes IsoCard::Decipher(const Bytes& field) {
    auto found = m_environment.find(0xB8);
    if (found == m_environment.end())
        return Sw(0x6A88);
    const Key& key = *m_keys.at(found->second);
    if (key.pin != kNoPin && !m_verified.count(key.pin))
        return Sw(0x6982);
    // The first byte must be the padding indicator 81; the cryptogram starts after it, hence the +
    // 1 and - 1 below.
    if (field.size() < 2 || field[0] != 0x81)
        return Sw(0x6A80);
    qelssl::Owner<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
    size_t length = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &length, field.data() + 1, field.size() - 1) <= 0)
        return Sw(0x6A80);
    Bytes plain(length);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, field.data() + 1, field.size() - 1) <= 0)
        return Sw(0x6A80);
    // The first call gives an upper bound, while the real plaintext is shorter because the padding
    // is gone.
    plain.resize(length);
    return WithSw(plain, 0x9000);
}

Bytes IsoCard::PerformOperation(const Apdu& apdu) {
    const unsigned int operation = static_cast<unsigned int>(apdu.p1) << 8 | apdu.p2;
    // Command chaining (ISO/IEC 7816-4 5.1.1.1) collects the pieces.
    if (apdu.cla == 0x10) {
        if (operation != 0x8086 && operation != 0x80A6)
            return Sw(0x6884);
        // The pieces stay until a command of class 00 reaches the code below or the card is reset.
        m_chained.insert(m_chained.end(), apdu.data.begin(), apdu.data.end());
        return Sw(0x9000);
    }
    Bytes whole = m_chained;
    // Emptied before the operation runs, so a failure does not leave old pieces in front of the
    // next command.
    m_chained.clear();
    whole.insert(whole.end(), apdu.data.begin(), apdu.data.end());
    switch (operation) {
    case 0x90A0: {
        std::map<unsigned char, Bytes> objects;
        if (!ParseTlvs(whole, &objects) || !objects.count(0x90))
            return Sw(0x6A80);
        m_hash = objects[0x90];
        return Sw(0x9000);
    }
    case 0x9E9A: {
        auto found = m_environment.find(0xB6);
        if (found == m_environment.end())
            return Sw(0x6A88);
        // Data sent with the command take priority over the stored hash.
        const Bytes input = whole.empty() ? m_hash : whole;
        if (input.empty())
            return Sw(0x6985);
        // A stored hash serves one signature attempt; the next one must bring new input.
        m_hash.clear();
        return Sign(found->second, input);
    }
    case 0x8086:
        return Decipher(whole);
    default:
        return Sw(0x6A86);
    }
}

Bytes IsoCard::Generate(const Apdu& apdu) {
    auto found = m_environment.find(0xB6);
    if (found == m_environment.end())
        return Sw(0x6A88);
    Key& key = *m_keys.at(found->second);
    if ((apdu.p1 & 0x80) == 0)
        return Sw(0x6A86);
    // With bit 02 of P1 the existing public key is read out; without it a new pair of the same
    // size replaces the old one.
    if ((apdu.p1 & 0x02) == 0) {
        qelssl::Owner<EVP_PKEY> fresh(EVP_RSA_gen(static_cast<unsigned int>(key.bits)));
        if (!fresh)
            return Sw(0x6F00);
        key.pkey = std::move(fresh);
    }
    // Without Le the host gets only the status word, though a new key has been made by then.
    if (!apdu.hasLe)
        return Sw(0x9000);
    // With null pointers OpenSSL allocates the numbers itself and the owners below free them. A
    // failed call leaves its pointer null, which the check after them catches.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    qelssl::Owner<BIGNUM> modulus(n);
    qelssl::Owner<BIGNUM> exponent(e);
    if (!modulus || !exponent)
        return Sw(0x6F00);
    Bytes nBytes(static_cast<size_t>(BN_num_bytes(modulus.get())));
    Bytes eBytes(static_cast<size_t>(BN_num_bytes(exponent.get())));
    BN_bn2bin(modulus.get(), nBytes.data());
    BN_bn2bin(exponent.get(), eBytes.data());
    // ISO/IEC 7816-8 table 4: 7F49 with 81 modulus and 82 exponent.
    Bytes inner;
    PutTlv(inner, 0x81, nBytes);
    PutTlv(inner, 0x82, eBytes);
    Bytes out;
    // A 2048-bit modulus alone takes 256 bytes, so RespondT1 refuses this answer with 6700 when
    // extended lengths are off.
    PutTlv(out, 0x7F49, inner);
    return WithSw(out, 0x9000);
}

Bytes IsoCard::Terminate(const Apdu& apdu) {
    std::map<unsigned char, Bytes> outer;
    std::map<unsigned char, Bytes> inner;
    if (apdu.p1 != 0x21 || !ParseTlvs(apdu.data, &outer) || !outer.count(0xB6) || !ParseTlvs(outer[0xB6], &inner) ||
        !inner.count(0x84) || inner[0x84].size() != 3)
        return Sw(0x6A80);
    // The key number is the middle of exactly three bytes here, whereas ManageEnvironment takes
    // the last byte: 84 03 80 05 00 removes key 5.
    const int reference = inner[0x84][1];
    if (!m_keys.erase(reference))
        return Sw(0x6A88);
    return Sw(0x9000);
}

}  // namespace tolvane_testing
