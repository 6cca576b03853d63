// The signed CA-certificate store over list files made with the openssl
// command: keys from `openssl genrsa`, settings from `openssl rsa`, bodies
// signed by `openssl dgst -sha256 -sign`, headers assembled byte by byte;
// what the store writes is checked by `openssl dgst -sha256 -verify` and
// against the list layout over the PEM that `openssl x509` writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CaStoreTestSupport.h"
#include "CertTestSupport.h"
#include "CoreTestSupport.h"
#include "CryptoTestSupport.h"
#include "QELCardloftCore/CACertStorage.h"
#include "QELCardloftCore/CardObjectValues.h"
#include "QELCardloftCore/CardRecords.h"
#include "QELCardloftCore/Certificate.h"
#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

namespace {

using Cardloft::Core::CardCertificate;
using Cardloft::Core::CardCertificateRecord;
using Cardloft::Core::CardTypeStarcos37;
using Cardloft::Core::CACertStorage::CACertStorage;
using Cardloft::Core::CACertStorage::Der;
using cardloft_testing::CertDer;
using cardloft_testing::CertFixture;
using tolvane_testing::OpensslOutput;
using tolvane_testing::ReadFile;
using tolvane_testing::TempDir;
using tolvane_testing::WriteFile;

// These tests write signed list files into temporary settings folders, construct a CACertStorage
// that loads them, and check its certificates, counts and last warning and error. Changes made
// through the store are read back from the user list, split into header, signature and body, and
// verified with openssl. The fixture puts the signers' keys into the system settings first,
// because a list is accepted only if its signature can be checked. System certificates come before
// user certificates in the store, and only the latter are written back.
const bool kNeeds = cardloft_testing::RequireCryptoOracles();

using cardloft_testing::BodyOf;
using cardloft_testing::kKeyIds;
using cardloft_testing::kNames;
using cardloft_testing::Layout;
using cardloft_testing::ListFile;
using cardloft_testing::PemOf;
using cardloft_testing::SettingsIni;
using cardloft_testing::Signers;

// Conversion to a string gives access to substr and concatenation when a test alters DER bytes.
std::string Raw(const Der& der) {
    return std::string(der.begin(), der.end());
}

Der DerOf(const std::string& raw) {
    return Der(raw.begin(), raw.end());
}

// The DER of a fixture certificate.
Der DerOfStem(const std::string& stem) {
    const cardloft_testing::Bytes bytes = CertDer(CertFixture(), stem);
    return Der(bytes.begin(), bytes.end());
}

// A list file is a 71-byte header, the signature and the body. The header holds 7 bytes of magic,
// 20 of name, 40 of key id and 4 of signature length; the body has no length of its own and runs
// to the end of the file.
struct FileParts {
    std::string magic, name, keyId, signature, body;
    uint32_t length = 0;
};

FileParts Split(const std::string& file) {
    FileParts parts;
    // A file too short for the header gives empty parts, so the caller's comparisons fail instead
    // of substr throwing.
    if (file.size() < 71)
        return parts;
    parts.magic = file.substr(0, 7);
    parts.name = file.substr(7, 20);
    parts.keyId = file.substr(27, 40);
    // The length is stored with its lowest byte first, so the loop starts at the highest. The
    // bytes 00 01 00 00 give 256.
    for (int index = 3; index >= 0; --index)
        parts.length = parts.length << 8 | static_cast<unsigned char>(file[67 + index]);
    parts.signature = file.substr(71, parts.length);
    // substr throws when it starts past the end, so a length that reaches beyond the file is cut
    // back and leaves an empty body.
    parts.body = file.substr(std::min<size_t>(file.size(), 71 + parts.length));
    return parts;
}

// openssl dgst -verify of a list file's signature with signer 3's key.
bool OpensslVerifies(const FileParts& parts) {
    // openssl takes the signature and the body as separate files; both go into a folder that
    // exists only for this check.
    TempDir dir;
    WriteFile(dir.File("body"), parts.body);
    WriteFile(dir.File("sig"), parts.signature);
    tolvane_testing::ProcessResult result =
        tolvane_testing::Run({"openssl", "dgst", "-sha256", "-verify", Signers()[2].publicFile, "-signature",
                              dir.File("sig"), dir.File("body")});
    // Both the exit code and the printed verdict must agree.
    return result.exitCode == 0 && result.out.find("Verified OK") != std::string::npos;
}

// Names starting with a dot, among them the entries for the folder itself and its parent, are left
// out. The order is that of readdir, so a caller expecting several names must sort them. A folder
// that cannot be opened gives an empty list.
std::vector<std::string> FolderEntries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

// googletest creates a new fixture object for each test, so each test starts with its own settings
// folders and none of the lists of another.
class CACertStorageTest : public ::testing::Test {
protected:
    // The folder and the keys must exist before a test constructs a store, since the constructor
    // does the loading.
    void SetUp() override {
        ASSERT_TRUE(kNeeds);
        cardloft_testing::MakeFolders(m_folders.Home() + "/.config/QEL");
        m_folders.WriteSystem(SettingsIni());
    }
    // The per-user system list. It is tried before the machine-wide one, and if it is accepted the
    // machine-wide one is not used.
    std::string HomeList() const { return m_folders.Home() + "/.config/QEL/CA_Certificates.qef"; }
    // The user list, the only one of the three that the tests expect the store to write.
    std::string UserList() const { return m_folders.Home() + "/.config/QEL/User_CA_Certificates.qef"; }
    // The machine-wide list lies beside the system settings file, so its folder is the path up to
    // the last slash.
    std::string MachineList() const {
        const std::string ini = m_folders.SystemFile();
        return ini.substr(0, ini.rfind('/')) + "/org.tolvane.CA_Certificates.qef";
    }
    // Builds a record with nothing but a card type and a certificate, which is enough for
    // DeleteCACertificate to find its entry.
    static CardCertificateRecord RecordOf(const Der& der) {
        CardCertificateRecord record(CardTypeStarcos37);
        record.m_certificate = std::make_unique<CardCertificate>(der.data(), static_cast<unsigned int>(der.size()));
        return record;
    }

    cardloft_testing::SettingsFolders m_folders;
};

TEST_F(CACertStorageTest, SystemAndUserListsThenAddAndDelete) {
    // The second argument of ListFile counts signers from 0: here 1 is signer 2 for the system
    // list, and below 2 is signer 3 for the user list.
    WriteFile(MachineList(), ListFile(BodyOf({"root", "inter"}), 1));
    WriteFile(UserList(), ListFile(BodyOf({"alice"}), 2));
    CACertStorage store;
    EXPECT_EQ(store.Size(), 3u);
    EXPECT_EQ(store.GetSystemCount(), 2u);
    EXPECT_EQ(store.GetLastWarning(), 1);  // the three failed attempts before the machine-wide signer 2
    EXPECT_EQ(store.GetLastError(), 0);
    EXPECT_FALSE(store.isDeletable(DerOfStem("root")));
    EXPECT_FALSE(store.isDeletable(DerOfStem("inter")));
    EXPECT_TRUE(store.isDeletable(DerOfStem("alice")));
    // Deletable means no more than not being a system certificate, so a certificate the store
    // lacks also gives true.
    EXPECT_TRUE(store.isDeletable(DerOfStem("bob")));  // not held
    EXPECT_EQ(store.GetCACertAsDER(0), DerOfStem("root"));
    EXPECT_EQ(store.GetCACertAsPEM(2), PemOf("alice"));
    // For a certificate that is not held, the index returned equals the size of the store.
    EXPECT_EQ(store.GetindexOfDER(DerOfStem("bob")), 3u);

    store.AddCACert(DerOfStem("bob"));
    EXPECT_EQ(store.GetLastError(), 0);
    ASSERT_EQ(store.Size(), 4u);
    EXPECT_EQ(store.GetSystemCount(), 2u);
    EXPECT_EQ(Raw(store.GetCACertAsDER(3)), Raw(DerOfStem("bob")));
    EXPECT_EQ(store.Back(), store.GetCACert(3));
    const FileParts written = Split(ReadFile(UserList()));
    EXPECT_EQ(written.magic, "QELSIG1");
    // The 13 characters of the name are padded with spaces to fill its 20-byte field.
    EXPECT_EQ(written.name, "CACertStorage       ");
    EXPECT_EQ(written.keyId, kKeyIds[2]);
    // An RSA signature is as long as the modulus, so 256 bytes belong to a 2048-bit key.
    EXPECT_EQ(written.length, 256u);
    // The body holds the user certificates alone, in store order; root and inter stay in the
    // system list.
    EXPECT_EQ(written.body, BodyOf({"alice", "bob"}));
    EXPECT_TRUE(OpensslVerifies(written));

    // Errors keep the store and the file as they are.
    const std::string before = ReadFile(UserList());
    store.AddCACert(DerOf("not a certificate"));
    EXPECT_EQ(store.GetLastError(), 5);
    EXPECT_EQ(store.Size(), 4u);
    CardCertificateRecord system = RecordOf(DerOfStem("root"));
    store.DeleteCACertificate(&system);
    // A system certificate is refused with 6, while one that is not held, or a null record, gives
    // 7.
    EXPECT_EQ(store.GetLastError(), 6);
    CardCertificateRecord absent = RecordOf(DerOfStem("p521"));
    store.DeleteCACertificate(&absent);
    EXPECT_EQ(store.GetLastError(), 7);
    store.DeleteCACertificate(nullptr);
    EXPECT_EQ(store.GetLastError(), 7);
    EXPECT_EQ(store.Size(), 4u);
    EXPECT_EQ(ReadFile(UserList()), before);

    CardCertificateRecord alice = RecordOf(DerOfStem("alice"));
    store.DeleteCACertificate(&alice);
    // A successful call sets the error back to 0 after the 7 left by the previous one.
    EXPECT_EQ(store.GetLastError(), 0);
    EXPECT_EQ(store.Size(), 3u);
    const FileParts afterDelete = Split(ReadFile(UserList()));
    EXPECT_EQ(afterDelete.body, BodyOf({"bob"}));
    EXPECT_TRUE(OpensslVerifies(afterDelete));

    // Deleting the last user certificate writes the empty list.
    CardCertificateRecord bob = RecordOf(DerOfStem("bob"));
    store.DeleteCACertificate(&bob);
    // The file stays in place with a signed empty array rather than being removed.
    EXPECT_EQ(Split(ReadFile(UserList())).body, "[]");
    EXPECT_EQ(store.Size(), 2u);
}

TEST_F(CACertStorageTest, AccessorsRefuseIndexesPastTheEnd) {
    // Constructed before any list is written, so it stays empty even after the user list appears
    // below.
    CACertStorage empty;
    EXPECT_EQ(empty.Size(), 0u);
    EXPECT_THROW(empty.Back(), std::out_of_range);
    EXPECT_THROW(empty.GetCACert(0), std::out_of_range);
    WriteFile(UserList(), ListFile(BodyOf({"alice"}), 2));
    CACertStorage store;
    ASSERT_EQ(store.Size(), 1u);
    // Index 0 is the last valid one in a store of one; index 1 equals the size and must already be
    // refused by each accessor.
    EXPECT_NO_THROW(store.GetCACertAsCardCertificate(0));
    EXPECT_THROW(store.GetCACert(1), std::out_of_range);
    EXPECT_THROW(store.GetCACertAsCardCertificate(1), std::out_of_range);
    EXPECT_THROW(store.GetCACertAsPEM(1), std::out_of_range);
    EXPECT_THROW(store.GetCACertAsDER(1), std::out_of_range);
}

// Which files there are and what they hold, against what the store keeps.
struct LoadCase {
    const char* name;
    std::string homeFile;     // per-user system list; empty: none
    std::string machineFile;  // machine-wide system list
    std::string userFile;     // user list
    // The total of system and user certificates; systemCount is how many of them, counted from the
    // front, came from the system list.
    size_t size;
    size_t systemCount;
    int warning;
    int error;
    std::vector<std::string> held;  // the stems in store order, when checked
};

// The parameter is a copy, so the caller's file stays as it was. Header and signature are
// untouched, which leaves the signature check to notice the change.
std::string Tampered(std::string file) {
    file[file.size() - 3] ^= 0x01;  // one byte of the body
    return file;
}

// A PEM block around any bytes, wrapped by the openssl command.
std::string PemAround(const std::string& bytes) {
    // The command ends its wrapped output with a line feed, so the END line starts on a line of
    // its own.
    tolvane_testing::ProcessResult result = tolvane_testing::Run({"openssl", "base64"}, bytes);
    if (result.exitCode != 0)
        throw std::runtime_error("openssl base64 failed");
    return "-----BEGIN CERTIFICATE-----\n" + result.out + "-----END CERTIFICATE-----\n";
}

TEST_F(CACertStorageTest, LoadsWhatVerifiesAndRefusesTheRest) {
    const std::string rootInter = BodyOf({"root", "inter"});
    // Alice's certificate with two bytes after it in its block, and with its
    // outer length in a longer form than DER allows (30 83 00 xx xx): both
    // are read as openssl reads them, and held in their DER encoding.
    const std::string aliceDer = Raw(DerOfStem("alice"));
    // The altered encoding below relies on this form: 30 82 and two length bytes. Putting 30 83 00
    // in front of those two bytes makes a three-byte length with the same value.
    ASSERT_EQ(aliceDer.substr(0, 2), "\x30\x82");
    // The explicit length is needed because the second byte is zero and would otherwise end the
    // string.
    const std::string aliceTrailing = PemAround(aliceDer + std::string("\x05\x00", 2));
    const std::string aliceLongLength = PemAround(std::string("\x30\x83\x00", 3) + aliceDer.substr(2));
    const std::string alice = BodyOf({"alice"});
    const std::string pemRoot = PemOf("root");
    // One row splices odd elements in front of this certificate: substr(1) removes the opening
    // bracket of the normal layout so that the row can supply its own.
    const std::string pemAlice = PemOf("alice");
    // A list that fails its check is left out alone: with a changed user list the two system
    // certificates remain and the warning is 2. A signed certificate that does not parse is
    // different: the store ends up empty with error 5, system certificates included. Elements
    // without a pem text are passed over with warning 4 and the rest of the list is kept. Repeats
    // within one list are kept too, so alice twice after root and inter gives size 4.
    const std::vector<LoadCase> cases = {
        {"no file", "", "", "", 0, 0, 1, 0, {}},
        {"machine-wide file of signer 2 only", "", ListFile(rootInter, 1), "", 2, 2, 1, 0, {"root", "inter"}},
        {"per-user file of signer 1 first",
         ListFile(BodyOf({"p521"}), 0),
         ListFile(rootInter, 1),
         ListFile(alice, 2),
         2,
         1,
         0,
         0,
         {"p521", "alice"}},
        {"per-user file with a wrong key id",
         ListFile(BodyOf({"p521"}), 0, kKeyIds[1]),
         ListFile(rootInter, 1),
         "",
         2,
         2,
         1,
         0,
         {"root", "inter"}},
        {"user list changed by one byte", "", ListFile(rootInter, 1), Tampered(ListFile(alice, 2)), 2, 2, 2, 0, {}},
        {"system list signed by signer 3", "", ListFile(rootInter, 2), ListFile(alice, 2), 1, 0, 1, 0, {"alice"}},
        {"user list signed by signer 1", "", ListFile(rootInter, 1), ListFile(alice, 0), 2, 2, 1, 0, {}},
        {"body not JSON", "", ListFile(rootInter, 1), ListFile("[{\"pem\": \"x\"},]", 2), 2, 2, 4, 0, {}},
        {"root not an array", "", ListFile(rootInter, 1), ListFile("{\"pem\": \"x\"}", 2), 2, 2, 4, 0, {}},
        {"elements without a pem text",
         "",
         ListFile(rootInter, 1),
         ListFile(std::string("[1, {\"pam\": \"x\"}, {\"pem\": 7}, ") + Layout({pemAlice}).substr(1, std::string::npos),
                  2),
         3,
         2,
         4,
         0,
         {"root", "inter", "alice"}},
        {"a certificate that does not parse",
         "",
         ListFile(rootInter, 1),
         ListFile(Layout({pemAlice, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}), 2),
         0,
         0,
         1,
         5,
         {}},
        {"a certificate twice in one list",
         "",
         ListFile(rootInter, 1),
         ListFile(Layout({pemAlice, pemAlice}), 2),
         4,
         2,
         1,
         0,
         {"root", "inter", "alice", "alice"}},
        {"bytes after a certificate in its block",
         "",
         ListFile(rootInter, 1),
         ListFile(Layout({aliceTrailing}), 2),
         3,
         2,
         1,
         0,
         {"root", "inter", "alice"}},
        {"a certificate length not in DER form",
         "",
         ListFile(rootInter, 1),
         ListFile(Layout({aliceLongLength}), 2),
         3,
         2,
         1,
         0,
         {"root", "inter", "alice"}},
        {"deeply nested arrays", "", ListFile(rootInter, 1), ListFile(std::string(200000, '['), 2), 2, 2, 4, 0, {}},
        {"empty user list", "", ListFile(rootInter, 1), ListFile("", 2), 2, 2, 1, 0, {}},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one set of folders, so a list from the previous row would otherwise be
        // loaded again. A file that is not there does no harm to unlink.
        for (const std::string& path : {HomeList(), MachineList(), UserList()})
            unlink(path.c_str());
        // An empty string means that no file is written. The row with an empty user list still has
        // a file, with a header and signature around an empty body.
        if (!c.homeFile.empty())
            WriteFile(HomeList(), c.homeFile);
        if (!c.machineFile.empty())
            WriteFile(MachineList(), c.machineFile);
        if (!c.userFile.empty())
            WriteFile(UserList(), c.userFile);
        CACertStorage store;
        EXPECT_EQ(store.Size(), c.size);
        EXPECT_EQ(store.GetSystemCount(), c.systemCount);
        EXPECT_EQ(store.GetLastWarning(), c.warning);
        EXPECT_EQ(store.GetLastError(), c.error);
        // Both bounds are needed: if the store holds fewer than expected, the size check above
        // reports it and the accessor does not throw here.
        for (size_t index = 0; index < c.held.size() && index < store.Size(); ++index)
            EXPECT_EQ(store.GetCACertAsDER(index), DerOfStem(c.held[index])) << index;
        // Loading writes nothing unless it dropped system certificates.
        if (!c.userFile.empty()) {
            EXPECT_EQ(ReadFile(UserList()), c.userFile);
        }
    }
}

TEST_F(CACertStorageTest, UserListRepeatingASystemCertificateIsRewrittenAtLoad) {
    WriteFile(MachineList(), ListFile(BodyOf({"root", "inter"}), 1));
    WriteFile(UserList(), ListFile(BodyOf({"alice", "root", "bob"}), 2));
    CACertStorage store;
    // The dropped certificate is what the last warning reports, in place of the 1 that a
    // machine-wide list leaves in the other tests.
    EXPECT_EQ(store.GetLastWarning(), 8);
    EXPECT_EQ(store.GetLastError(), 0);
    ASSERT_EQ(store.Size(), 4u);
    // The copy that remains is the one from the system list at the front, not the one from the
    // user list.
    EXPECT_EQ(store.GetindexOfDER(DerOfStem("root")), 0u);
    const FileParts rewritten = Split(ReadFile(UserList()));
    // Only root is taken out; alice and bob keep their order, and the shorter body is signed anew.
    EXPECT_EQ(rewritten.body, BodyOf({"alice", "bob"}));
    EXPECT_EQ(rewritten.length, 256u);
    EXPECT_TRUE(OpensslVerifies(rewritten));

    // Adding a system certificate writes it and the reload drops it again.
    store.AddCACert(DerOfStem("inter"));
    EXPECT_EQ(store.GetLastWarning(), 8);
    // Four before and four after: inter is already held as a system certificate, so adding it
    // changes neither the store nor the final user list.
    EXPECT_EQ(store.Size(), 4u);
    EXPECT_EQ(Split(ReadFile(UserList())).body, BodyOf({"alice", "bob"}));
}

TEST_F(CACertStorageTest, WithoutKeysNothingLoadsAndNothingIsWritten) {
    WriteFile(MachineList(), ListFile(BodyOf({"root"}), 1));
    WriteFile(UserList(), ListFile(BodyOf({"alice"}), 2));
    const std::string before = ReadFile(UserList());
    // Keys in the user's own settings file do not count.
    m_folders.WriteSystem("[CACertStorage]\n");
    // The same keys that work in the system settings go into the user's file, so only their place
    // differs from a working setup.
    m_folders.WriteUser(SettingsIni());
    CACertStorage store;
    // Without keys no signature can be checked, so even correctly signed lists are refused.
    EXPECT_EQ(store.Size(), 0u);
    EXPECT_EQ(store.GetLastWarning(), 1);
    // Sign reports failure by an empty result and error 3. Adding and committing both need a
    // signature, so they end with the same error before the file is touched.
    EXPECT_TRUE(store.Sign("[]").empty());
    EXPECT_EQ(store.GetLastError(), 3);
    store.AddCACert(DerOfStem("bob"));
    store.CommitUserCACerts();
    EXPECT_EQ(store.GetLastError(), 3);
    EXPECT_EQ(ReadFile(UserList()), before);
    std::vector<std::string> entries = FolderEntries(m_folders.Home() + "/.config/QEL");
    std::sort(entries.begin(), entries.end());
    // The two names are the settings file written above and the untouched user list; a leftover
    // from an attempted write would show up as a third.
    EXPECT_EQ(entries, (std::vector<std::string>{"Cardloft.ini", "User_CA_Certificates.qef"}));
}

TEST_F(CACertStorageTest, PrivateKeyNeverReachesTheCoreLog) {
    // The capture starts before the first store so that loading, signing and failing are all
    // recorded.
    cardloft_testing::CoreLogCapture log;
    WriteFile(UserList(), ListFile(BodyOf({"alice"}), 2));
    {
        CACertStorage store;
        store.AddCACert(DerOfStem("bob"));
        EXPECT_EQ(store.Size(), 2u);
    }
    m_folders.WriteSystem(SettingsIni() + "Signer3PrivateKey2 = AAAA\n");
    CACertStorage broken;  // a key that does not decode: signing fails and is logged
    broken.CommitUserCACerts();
    EXPECT_EQ(broken.GetLastError(), 3);
    const std::string& secret = Signers()[2].privateBase64;
    for (const std::string& line : log.Lines()) {
        // Looking for 24 characters from the start and 24 from the middle also finds a key that
        // was logged only in part.
        EXPECT_EQ(line.find(secret.substr(0, 24)), std::string::npos) << line;
        EXPECT_EQ(line.find(secret.substr(secret.size() / 2, 24)), std::string::npos) << line;
    }
}

// A write that fails midway (the file-size limit of a child process, its
// signal ignored, so that write fails with EFBIG whoever runs the test)
// leaves the former list whole and no new file beside it.
TEST_F(CACertStorageTest, FailedWriteKeepsTheFormerUserList) {
    WriteFile(UserList(), ListFile(BodyOf({"alice"}), 2));
    const std::string before = ReadFile(UserList());
    // The size limit and the ignored signal apply to a whole process and would disturb later
    // tests, so they are set in a child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal ends the process, and the store would have no chance to handle
        // the failed write.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = before.size() + 16;  // the new image is a whole certificate longer
        setrlimit(RLIMIT_FSIZE, &limit);
        CACertStorage store;
        store.AddCACert(DerOfStem("bob"));
        // _exit skips destructors and the test framework's own ending, so the child does not clean
        // up folders the parent still reads. Size 1 means that the failed addition did not stay in
        // memory either.
        _exit(store.Size() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this has to hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(UserList()), before);
    // A single name shows that no partly written file was left beside the list.
    EXPECT_EQ(FolderEntries(m_folders.Home() + "/.config/QEL"), std::vector<std::string>{"User_CA_Certificates.qef"});
}

// Loading the library reads no file and starts no thread; the first request
// for the process-wide store loads it and rewrites the user list.
TEST_F(CACertStorageTest, LibraryLoadDoesNoWork) {
    WriteFile(MachineList(), ListFile(BodyOf({"root"}), 1));
    // The user list repeats root on purpose: loading the store must then rewrite the file, which
    // makes the moment of loading visible.
    WriteFile(UserList(), ListFile(BodyOf({"root", "alice"}), 2));
    const std::string before = ReadFile(UserList());
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    // Setting the time far back makes any later write noticeable, even one that leaves the same
    // content.
    ASSERT_EQ(utimensat(AT_FDCWD, UserList().c_str(), past, 0), 0);
    // A failed stat gives -1, which cannot equal the expected time.
    auto modified = [this] {
        struct stat status {};
        return stat(UserList().c_str(), &status) == 0 ? status.st_mtim.tv_sec : -1;
    };

    // A separate host process loads the library, so the check does not depend on what this test
    // process has already loaded. One thread is the process's own.
    tolvane_testing::ProcessResult loaded =
        tolvane_testing::Run({CACERTSTORE_DLOPEN_HOST, TOLVANE_LIBRARY_PATH, "load"});
    ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
    EXPECT_EQ(loaded.out, "threads 1\n");
    EXPECT_EQ(ReadFile(UserList()), before);
    EXPECT_EQ(modified(), 1000000000);

    tolvane_testing::ProcessResult used =
        tolvane_testing::Run({CACERTSTORE_DLOPEN_HOST, TOLVANE_LIBRARY_PATH, "store"});
    ASSERT_EQ(used.exitCode, 0) << used.err;
    // The two certificates are root from the system list and alice from the user list; warning 8
    // comes from dropping the repeated root.
    EXPECT_EQ(used.out, "threads 1\nsize 2 warning 8\n");
    const FileParts rewritten = Split(ReadFile(UserList()));
    EXPECT_EQ(rewritten.body, BodyOf({"alice"}));
    EXPECT_TRUE(OpensslVerifies(rewritten));
}

// This test does not use the fixture, so it checks for the needed programs itself. The conversions
// are static and need no store, settings or list files.
TEST(CACertStorageConversions, PemAndDerAgainstOpenssl) {
    ASSERT_TRUE(kNeeds);
    const Der der = DerOfStem("inter");
    EXPECT_EQ(CACertStorage::Der2pem(der), PemOf("inter"));
    EXPECT_EQ(CACertStorage::Pem2der(PemOf("inter")), der);
    // The first certificate of a text holding several, with text around.
    EXPECT_EQ(CACertStorage::Pem2der("header\n" + PemOf("bob") + PemOf("root")), DerOfStem("bob"));
    // Pem2der reports failure by an empty result: here for a text without a block, a block without
    // data and a block with encryption headers.
    EXPECT_TRUE(CACertStorage::Pem2der("").empty());
    EXPECT_TRUE(CACertStorage::Pem2der("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n").empty());
    EXPECT_TRUE(CACertStorage::Pem2der("-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
                                       "AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\nAAAA\n-----END "
                                       "CERTIFICATE-----\n")
                    .empty());
    // These bytes are well-formed DER, a sequence holding the integer 1, but not a certificate, so
    // being valid DER is not enough.
    EXPECT_TRUE(CACertStorage::Der2pem(DerOf("\x30\x03\x02\x01\x01")).empty());
    EXPECT_TRUE(CACertStorage::Der2pem(Der()).empty());
}

}  // namespace
