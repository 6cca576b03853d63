/*
 * Makes keys, certificates and PKCS#12 files for tests by running openssl commands that write to
 * files named by a stem in the caller's folder. A chain is built from the root down, because
 * issuing a certificate needs the PEM and key files of its issuer. SharedFixtureDir lets several
 * test processes share one such folder per day, and LoadCert finds a certificate in it again from
 * folder and stem alone.
 */
#include "tolvane_testing/OpensslPki.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "tolvane_testing/Process.h"
#include "tolvane_testing/TempDir.h"

namespace tolvane_testing {

// An unknown kind throws before openssl runs, so it leaves no key file behind.
std::string MakeKey(const std::string& dir, const std::string& stem, const std::string& kind) {
    const std::string path = dir + "/" + stem + ".key";
    std::vector<std::string> args{"genpkey", "-out", path};
    if (kind == "rsa")
        args.insert(args.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    else if (kind == "ec")
        args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    else if (kind == "rsa-pss")
        args.insert(args.end(), {"-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048"});
    else
        throw std::runtime_error("MakeKey: unknown kind " + kind);
    OpensslOutput(args);
    return path;
}

OpensslCert IssueCert(const std::string& dir, const std::string& stem, const std::string& keyPath,
                      const CertSpec& spec, const std::string& issuerCert, const std::string& issuerKey) {
    // A private CA database per certificate keeps the calls independent.
    const std::string db = dir + "/" + stem + ".ca";
    Run({"mkdir", "-p", db});
    // openssl ca needs its database file to exist; an empty one stands for a CA that has issued
    // nothing. The serial file beside it holds the next serial number in hex, which the new
    // certificate gets.
    WriteFile(db + "/index.txt", "");
    WriteFile(db + "/serial", spec.serialHex + "\n");
    std::string conf =
        "[ca]\ndefault_ca=test_ca\n"
        "[test_ca]\ndatabase=" + db + "/index.txt\nnew_certs_dir=" + db + "\nserial=" + db + "/serial\n"
        "policy=any\nunique_subject=no\nemail_in_dn=yes\npreserve=yes\n"
        // Fields not named in the policy would be dropped from the subject.
        "[any]\ncountryName=optional\nstateOrProvinceName=optional\nlocalityName=optional\n"
        "organizationName=optional\norganizationalUnitName=optional\ncommonName=optional\n"
        "serialNumber=optional\nemailAddress=optional\ndomainComponent=optional\ntitle=optional\n"
        "[exts]\n";
    // [exts] is the last section, so the lines land in it. A line may also open a further section
    // for an extension to refer to.
    for (const auto& line : spec.extensions)
        conf += line + "\n";
    const std::string confPath = db + "/ca.cnf";
    WriteFile(confPath, conf);

    const std::string csr = db + "/req.csr";
    OpensslOutput({"req", "-new", "-key", keyPath, "-subj", spec.subject, "-out", csr, "-utf8"});

    OpensslCert cert;
    cert.pemPath = dir + "/" + stem + ".pem";
    cert.derPath = dir + "/" + stem + ".der";
    std::vector<std::string> args{"ca", "-batch", "-notext", "-utf8", "-config", confPath, "-in", csr, "-out",
                                  cert.pemPath, "-md", spec.digest, "-extensions", "exts"};
    // An empty issuerCert means self-signed: the subject's own key signs and issuerKey is ignored.
    if (issuerCert.empty())
        args.insert(args.end(), {"-selfsign", "-keyfile", keyPath});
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
    // Asks openssl for the old PKCS#12 algorithms instead of its current defaults.
    if (legacy)
        args.push_back("-legacy");
    OpensslOutput(args);
    return ReadFile(path);
}

OpensslCert LoadCert(const std::string& dir, const std::string& stem) {
    OpensslCert cert;
    cert.pemPath = dir + "/" + stem + ".pem";
    cert.derPath = dir + "/" + stem + ".der";
    cert.der = ReadFile(cert.derPath);
    return cert;
}

std::string SharedFixtureDir(const std::string& name, const std::function<void(const std::string& dir)>& make) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-fixtures-" + std::to_string(getuid());
    if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("SharedFixtureDir: cannot create " + base);
    // lstat does not follow symbolic links, so a link under this name fails the folder test. The
    // check is needed because EEXIST above also accepts a name taken by a file or by another user.
    struct stat st;
    if (lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        throw std::runtime_error("SharedFixtureDir: " + base + " is not our folder");
    // The UTC day in the name retires fixtures at midnight. A certificate with the default of one
    // day, made at 15:00, lasts until 15:00 the next day and so outlives the use of its folder.
    char day[16];
    const time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    strftime(day, sizeof day, "%Y%m%d", &t);
    const std::string final = base + "/" + name + "-" + day;
    if (stat(final.c_str(), &st) == 0)
        return final;
    // The work is done under a temporary name in the same base folder, so that rename can publish
    // it in one step and a folder under the final name is complete. Paths that make stores go
    // stale with the rename; LoadCert builds them anew from the final folder.
    std::string pattern = base + "/" + name + ".XXXXXX";
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("SharedFixtureDir: mkdtemp failed");
    try {
        make(pattern);
    } catch (...) {
        Run({"rm", "-rf", pattern});
        throw;
    }
    // rename fails when the target is a folder with content; this copy is then deleted and the
    // existing one returned.
    if (rename(pattern.c_str(), final.c_str()) != 0)
        Run({"rm", "-rf", pattern});  // another process was first
    return final;
}

}  // namespace tolvane_testing
