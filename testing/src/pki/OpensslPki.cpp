/*
 * Issues keys, certificates, CRLs and PKCS#12 files through the openssl tool, and keeps finished
 * sets of such files in folders that test processes share. Issuing writes a small CA database per
 * certificate and runs openssl ca on it. SharedFixtureDir lets a callback fill a work folder, adds
 * a manifest of file hashes and renames the folder into place; later callers recompute the
 * manifest and make the folder again when it differs. The folder's name holds the UTC day and a
 * stamp of the program, so a new day or build gets a new folder.
 */
#include "tolvane_testing/pki/OpensslPki.h"

#include <dirent.h>
#include <elf.h>
#include <link.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "tolvane_testing/common/Hex.h"
#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

namespace tolvane_testing {

std::string MakeKey(const std::string& dir, const std::string& stem, const std::string& kind) {
    const std::string path = dir + "/" + stem + ".key";
    std::vector<std::string> args{"genpkey", "-out", path};
    if (kind == "rsa")
        args.insert(args.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    else if (kind == "ec")
        args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    else if (kind == "ec-p384")
        args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
    else if (kind == "rsa-pss")
        args.insert(args.end(), {"-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048"});
    else
        throw std::runtime_error("MakeKey: unknown kind " + kind);
    OpensslOutput(args);
    return path;
}

namespace {

// A private CA database per certificate keeps the calls independent: its
// folder dir/<stem>.ca with the index, the serial and the configuration
// whose [exts] section holds the certificate's extension lines.
std::string CaDatabase(const std::string& dir, const std::string& stem, const CertSpec& spec) {
    const std::string db = dir + "/" + stem + ".ca";
    Run({"mkdir", "-p", db});
    // An empty index lets a second call with the same stem start over, with no entry of the
    // earlier certificate left to clash with its serial.
    WriteFile(db + "/index.txt", "");
    WriteFile(db + "/serial", spec.serialHex + "\n");
    std::string conf =
        "[ca]\ndefault_ca=test_ca\n"
        "[test_ca]\ndatabase=" +
        db + "/index.txt\nnew_certs_dir=" + db + "\nserial=" + db +
        "/serial\n"
        "policy=any\nunique_subject=no\nemail_in_dn=yes\npreserve=yes\n"
        // Fields not named in the policy would be dropped from the subject.
        "[any]\ncountryName=optional\nstateOrProvinceName=optional\nlocalityName=optional\n"
        "organizationName=optional\norganizationalUnitName=optional\ncommonName=optional\n"
        "serialNumber=optional\nemailAddress=optional\ndomainComponent=optional\ntitle=optional\n"
        "[exts]\n";
    // [exts] is the last section, so the lines land in it. A line may itself open further
    // sections, as the text of QcStatementsSection does; lines after it then belong to those.
    for (const auto& line : spec.extensions)
        conf += line + "\n";
    WriteFile(db + "/ca.cnf", conf);
    return db;
}

// `openssl ca` over the request; self-signed with `selfKey` when issuerCert
// is empty.
OpensslCert IssueFromRequest(const std::string& db, const std::string& dir, const std::string& stem,
                             const std::string& csr, const std::string& selfKey, const CertSpec& spec,
                             const std::string& issuerCert, const std::string& issuerKey) {
    OpensslCert cert;
    cert.pemPath = dir + "/" + stem + ".pem";
    cert.derPath = dir + "/" + stem + ".der";
    std::vector<std::string> args{"ca", "-batch", "-notext",    "-utf8", "-config",   db + "/ca.cnf", "-in",
                                  csr,  "-out",   cert.pemPath, "-md",   spec.digest, "-extensions",  "exts"};
    // An empty issuerCert means self-signed, which needs selfKey. IssueCertForRequest passes no
    // such key, so its callers have to name an issuer.
    if (issuerCert.empty())
        args.insert(args.end(), {"-selfsign", "-keyfile", selfKey});
    else
        args.insert(args.end(), {"-cert", issuerCert, "-keyfile", issuerKey});
    if (!spec.startDate.empty())
        args.insert(args.end(), {"-startdate", spec.startDate});
    if (spec.endDate.empty())
        args.insert(args.end(), {"-days", "1"});
    else
        args.insert(args.end(), {"-enddate", spec.endDate});
    for (const auto& o : spec.sigopts)
        args.insert(args.end(), {"-sigopt", o});
    OpensslOutput(args);
    OpensslOutput({"x509", "-in", cert.pemPath, "-outform", "DER", "-out", cert.derPath});
    cert.der = ReadFile(cert.derPath);
    return cert;
}

}  // namespace

// The request is made from keyPath and kept in the certificate's own .ca folder. The same key
// signs the certificate when no issuer is given.
OpensslCert IssueCert(const std::string& dir, const std::string& stem, const std::string& keyPath, const CertSpec& spec,
                      const std::string& issuerCert, const std::string& issuerKey) {
    const std::string db = CaDatabase(dir, stem, spec);
    const std::string csr = db + "/req.csr";
    OpensslOutput({"req", "-new", "-key", keyPath, "-subj", spec.subject, "-out", csr, "-utf8"});
    return IssueFromRequest(db, dir, stem, csr, keyPath, spec, issuerCert, issuerKey);
}

OpensslCert IssueCertForRequest(const std::string& dir, const std::string& stem, const std::string& csrPath,
                                const CertSpec& spec, const std::string& issuerCert, const std::string& issuerKey) {
    return IssueFromRequest(CaDatabase(dir, stem, spec), dir, stem, csrPath, std::string(), spec, issuerCert,
                            issuerKey);
}

std::string IssueCrl(const std::string& dir, const std::string& stem, const std::string& issuerCert,
                     const std::string& issuerKey, const std::string& lastUpdate, const std::string& nextUpdate,
                     int number) {
    const std::string db = dir + "/" + stem + ".crldb";
    Run({"mkdir", "-p", db});
    WriteFile(db + "/index.txt", "");
    // openssl reads the number as hex: 26 becomes 1A. One byte is written, so numbers run from 0
    // to 255.
    WriteFile(db + "/crlnumber", HexUpper(std::string(1, static_cast<char>(number & 0xff))) + "\n");
    const std::string conf = "[ca]\ndefault_ca=test_ca\n[test_ca]\ndatabase=" + db + "/index.txt\ncrlnumber=" + db +
                             "/crlnumber\ndefault_md=sha256\n[crl_ext]\nauthorityKeyIdentifier=keyid:always\n";
    WriteFile(db + "/ca.cnf", conf);
    const std::string pem = dir + "/" + stem + ".crl.pem";
    OpensslOutput({"ca", "-batch", "-gencrl", "-config", db + "/ca.cnf", "-cert", issuerCert, "-keyfile", issuerKey,
                   "-crlexts", "crl_ext", "-crl_lastupdate", lastUpdate, "-crl_nextupdate", nextUpdate, "-out", pem});
    return OpensslOutput({"crl", "-in", pem, "-outform", "DER"});
}

// An empty certPath or keyPath leaves that part out of the file. The file's bytes are returned,
// and the file itself stays at dir/stem.p12.
std::string ExportPkcs12(const std::string& dir, const std::string& stem, const std::string& certPath,
                         const std::string& keyPath, const std::string& password, bool legacy) {
    const std::string path = dir + "/" + stem + ".p12";
    std::vector<std::string> args{"pkcs12", "-export", "-out", path, "-passout", "pass:" + password};
    if (certPath.empty())
        args.push_back("-nocerts");
    else
        args.insert(args.end(), {"-in", certPath});
    if (keyPath.empty())
        args.push_back("-nokeys");
    else
        args.insert(args.end(), {"-inkey", keyPath});
    if (legacy)
        args.push_back("-legacy");
    OpensslOutput(args);
    return ReadFile(path);
}

// Finds a certificate issued earlier under the same stem, such as one in a shared fixture folder,
// by building its paths from dir. Only the DER file is read; the PEM is not looked at.
OpensslCert LoadCert(const std::string& dir, const std::string& stem) {
    OpensslCert cert;
    cert.pemPath = dir + "/" + stem + ".pem";
    cert.derPath = dir + "/" + stem + ".der";
    cert.der = ReadFile(cert.derPath);
    return cert;
}

namespace {

// The GNU build id of the running program as hex (the linker's hash of
// everything linked into it), or its size and modification time when it has
// none: any change of the code that makes a fixture changes the stamp.
int FindBuildId(struct dl_phdr_info* info, size_t, void* out) {
    auto* stamp = static_cast<std::string*>(out);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE)
            continue;
        const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
        const unsigned char* end = p + ph.p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
            const unsigned char* name = p + sizeof(ElfW(Nhdr));
            // Name and description are padded to multiples of 4: a size of 5 gives (5 + 3) & ~3 =
            // 8, while "GNU" with its zero stays 4.
            const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
                desc + note->n_descsz <= end) {
                static const char digits[] = "0123456789abcdef";
                for (unsigned j = 0; j < note->n_descsz; ++j) {
                    *stamp += digits[desc[j] >> 4];
                    *stamp += digits[desc[j] & 15];
                }
                return 1;
            }
            p = desc + ((note->n_descsz + 3) & ~3u);
        }
    }
    return 1;  // the first object is the program itself
}

std::string ProgramStamp() {
    std::string stamp;
    // The callback returns 1 on each path, which ends the walk after the first object. Shared
    // libraries therefore do not count towards the stamp.
    dl_iterate_phdr(FindBuildId, &stamp);
    if (stamp.empty()) {
        struct stat st;
        if (stat("/proc/self/exe", &st) != 0)
            throw std::runtime_error("SharedFixtureDir: cannot stat the program");
        stamp = std::to_string(st.st_size) + "-" + std::to_string(st.st_mtime);
    }
    // For a build id these are its first 8 bytes as 16 hex digits.
    return stamp.substr(0, 16);
}

std::string Sha256Hex(const std::string& data) {
    unsigned char md[32];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SharedFixtureDir: SHA-256 failed");
    return HexLower(md, n);
}

const char kManifest[] = ".manifest";

// The regular files below `dir` (relative paths, sorted), sub-folders included.
void ListFiles(const std::string& dir, const std::string& prefix, std::vector<std::string>& out) {
    DIR* d = opendir((dir + "/" + prefix).c_str());
    if (!d)
        throw std::runtime_error("SharedFixtureDir: cannot list " + dir + "/" + prefix);
    while (const dirent* e = readdir(d)) {
        const std::string entry = e->d_name;
        if (entry == "." || entry == ".." || (prefix.empty() && entry == kManifest))
            continue;
        const std::string rel = prefix.empty() ? entry : prefix + "/" + entry;
        struct stat st;
        // lstat reports a link as a link, so the walk stays inside dir and cannot run in circles.
        if (lstat((dir + "/" + rel).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            ListFiles(dir, rel, out);
        else if (S_ISREG(st.st_mode))
            out.push_back(rel);
    }
    closedir(d);
    // readdir promises no order. The last sort is that of the outermost call, over the whole list,
    // so folders with equal files give equal manifests.
    std::sort(out.begin(), out.end());
}

// One line per file: SHA-256, a blank, the relative path.
std::string Manifest(const std::string& dir) {
    std::vector<std::string> files;
    ListFiles(dir, "", files);
    std::string manifest;
    for (const auto& rel : files)
        manifest += Sha256Hex(ReadFile(dir + "/" + rel)) + " " + rel + "\n";
    return manifest;
}

// Whether the folder holds exactly what its manifest says (a folder without
// a manifest, or with files changed, added or missing, is not usable).
bool Intact(const std::string& dir) {
    struct stat st;
    if (lstat((dir + "/" + kManifest).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // A file that cannot be read, perhaps because another process moved the folder away meanwhile,
    // counts as damage, and the caller then makes the folder anew.
    try {
        return ReadFile(dir + "/" + kManifest) == Manifest(dir);
    } catch (const std::exception&) {
        return false;
    }
}

void RemoveTree(const std::string& dir) {
    // The exit code is not looked at; a work or trash folder that stays behind is picked up by
    // RemoveOld once it is a day old.
    Run({"rm", "-rf", "--", dir});
}

// Moves a damaged folder out of the way (atomically, so that a concurrent
// caller sees the old folder or none) and removes it.
void Discard(const std::string& base, const std::string& dir, const std::string& name) {
    // The trash folder lies in base, beside dir, because rename cannot cross file systems. mkdtemp
    // gives each caller its own, so two that discard at once do not collide.
    std::string trash = base + "/" + name + ".trash.XXXXXX";
    if (!mkdtemp(&trash[0]))
        throw std::runtime_error("SharedFixtureDir: mkdtemp failed");
    if (rename(dir.c_str(), (trash + "/old").c_str()) != 0 && errno != ENOENT)
        throw std::runtime_error("SharedFixtureDir: cannot move " + dir + " away");
    RemoveTree(trash);
}

// Folders of this fixture from other days or other builds, and work folders
// of crashed runs, once they are a day old.
void RemoveOld(const std::string& base, const std::string& name, const std::string& current) {
    DIR* d = opendir(base.c_str());
    if (!d)
        return;
    std::vector<std::string> old;
    const time_t now = time(nullptr);
    while (const dirent* e = readdir(d)) {
        const std::string entry = e->d_name;
        // For the name "pki" the entry pki-YYYYMMDD-stamp leaves "-YYYYMMDD-stamp": dashes at 0
        // and 9, eight digits at 1 to 8 and at least one more character. A folder of the fixture
        // "pki-ec" leaves "-ec-..." and is not touched.
        const std::string rest = entry.compare(0, name.size(), name) == 0 ? entry.substr(name.size()) : "";
        const bool dated = rest.size() > 10 && rest[0] == '-' && rest[9] == '-' &&
                           std::all_of(rest.begin() + 1, rest.begin() + 9, [](char c) { return c >= '0' && c <= '9'; });
        if (!dated && rest.compare(0, 6, ".work.") != 0 && rest.compare(0, 7, ".trash.") != 0)
            continue;
        struct stat st;
        const std::string path = base + "/" + entry;
        // The age limit of 86400 seconds, one day, spares folders that another build or a maker
        // still at work may be using.
        if (path != current && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && now - st.st_mtime > 86400)
            old.push_back(path);
    }
    closedir(d);
    for (const auto& path : old)
        RemoveTree(path);
}

// $TOLVANE_FIXTURE_DIR (CTest points it into the build folder), else
// test-fixtures beside the test program. Never the temporary folder: a test
// run leaves that as it found it, while these folders outlive the run.
std::string FixtureBase() {
    const char* dir = std::getenv("TOLVANE_FIXTURE_DIR");
    if (dir && *dir == '/')
        return dir;
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        throw std::runtime_error("SharedFixtureDir: cannot find the program");
    // readlink writes no terminating zero, so the length comes from its result. The program
    // /b/bin/t gives /b/bin/test-fixtures.
    const std::string program(exe, static_cast<size_t>(n));
    return program.substr(0, program.rfind('/')) + "/test-fixtures";
}

}  // namespace

// Returns a folder that make has filled, shared by processes of the same build on the same UTC
// day. make gets an empty folder and may run up to three times. Paths it stores in files name the
// work folder, which is gone after the rename. Callers must treat the result as read-only: a
// changed, added or deleted file makes the next caller discard the folder.
std::string SharedFixtureDir(const std::string& name, const std::function<void(const std::string& dir)>& make) {
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
        throw std::runtime_error("SharedFixtureDir: bad name " + name);
    const std::string base = FixtureBase();
    if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("SharedFixtureDir: cannot create " + base);
    struct stat st;
    // lstat refuses a link in place of the folder, and the owner check refuses one that belongs to
    // another user.
    if (lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        throw std::runtime_error("SharedFixtureDir: " + base + " is not our folder");
    if ((st.st_mode & 077) != 0 && chmod(base.c_str(), 0700) != 0)
        throw std::runtime_error("SharedFixtureDir: cannot close " + base + " to others");

    char day[16];
    const time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    strftime(day, sizeof day, "%Y%m%d", &t);
    // The day in the name keeps stale certificates out: one issued today for a day from now is
    // valid until past midnight.
    const std::string final = base + "/" + name + "-" + day + "-" + ProgramStamp();
    RemoveOld(base, name, final);

    // A round whose rename fails starts over; if another process was first, the lstat finds its
    // folder and Intact checks it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (lstat(final.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode) && Intact(final))
                return final;
            Discard(base, final, name);  // partial, damaged or foreign: made again
        }
        std::string work = base + "/" + name + ".work.XXXXXX";
        if (!mkdtemp(&work[0]))
            throw std::runtime_error("SharedFixtureDir: mkdtemp failed");
        try {
            make(work);
            // Written last, so a folder with a manifest is one whose make has finished.
            WriteFile(work + "/" + kManifest, Manifest(work));
        } catch (...) {
            RemoveTree(work);
            throw;
        }
        // Atomic: callers see no folder or a complete one. When another
        // process was first, its folder is used (after the same check).
        if (rename(work.c_str(), final.c_str()) == 0)
            return final;
        RemoveTree(work);
    }
    throw std::runtime_error("SharedFixtureDir: cannot make " + final);
}

}  // namespace tolvane_testing
