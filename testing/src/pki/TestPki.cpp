/*
 * Runs a small certificate authority in a folder of its own by calling the openssl tool: it
 * creates a root or an intermediate, issues and revokes certificates, and makes CRLs and OCSP
 * responses. The folder is the shared state: the CA's certificate and key, ca.cnf, the serial
 * counter and index.txt, in which openssl ca records what it issued and what was revoked. Later
 * calls see earlier ones through these files, so a certificate has to be revoked before the CRL or
 * response that should show it is made. File names come from the caller's stem, and a reused stem
 * overwrites earlier files.
 */
#include "tolvane_testing/pki/TestPki.h"

#include <stdexcept>

#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "qel_openssl/qel_owners.hpp"

#include "tolvane_testing/pki/OpensslCert.h"
#include "tolvane_testing/common/Process.h"

namespace tolvane_testing {

namespace {

// The paths of root.pem and root.key are fixed here, so openssl ca can sign with them unasked.
// With copy_extensions = none, extensions in a request count for nothing. A subject needs a common
// name, and fields the policy does not name are dropped from it.
std::string CaConfig(const std::string& dir) {
    return "[ca]\ndefault_ca = CA_default\n"
           "[CA_default]\n"
           "dir = " +
           dir +
           "\n"
           "database = $dir/index.txt\nnew_certs_dir = $dir/newcerts\n"
           "certificate = $dir/root.pem\nprivate_key = $dir/root.key\n"
           "serial = $dir/serial\ndefault_md = sha256\ndefault_days = 30\n"
           "policy = policy_any\nunique_subject = no\ncopy_extensions = none\n"
           "[policy_any]\ncommonName = supplied\ncountryName = optional\norganizationName = optional\n"
           "organizationalUnitName = optional\n"
           "[req]\ndistinguished_name = dn\n[dn]\n"
           "[v3_root]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
           "subjectKeyIdentifier = hash\n";
}

// DER of the PEM certificate file (read in-process: one process less per
// certificate).
std::string DerOfPem(const std::string& path) {
    const std::string pem = ReadFile(path);
    // The BIO reads from pem without copying it, so pem has to outlive it.
    qelssl::Owner<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    qelssl::Owner<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    unsigned char* out = nullptr;
    const int length = cert ? i2d_X509(cert.get(), &out) : 0;
    // i2d_X509 allocates the buffer because out is null; owned frees it after the bytes are copied
    // into the result.
    qelssl::OpensslBytes owned(out);
    if (length <= 0)
        throw std::runtime_error("no certificate in " + path);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(length));
}

// The CRL of the PEM file without its nextUpdate, signed again with the
// key (RFC 5280 lets a CRL omit it; openssl ca cannot).
void ResignWithoutNextUpdate(const std::string& path, const std::string& keyPath) {
    const std::string pem = ReadFile(path);
    qelssl::Owner<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    qelssl::Owner<X509_CRL> crl(PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, nullptr));
    const std::string keyPem = ReadFile(keyPath);
    qelssl::Owner<BIO> keyIn(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    qelssl::Owner<EVP_PKEY> key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    if (!crl || !key)
        throw std::runtime_error("cannot read " + path + " or its key");
    // X509_CRL_set1_nextUpdate cannot clear the field: the CRL is rebuilt.
    qelssl::Owner<X509_CRL> bare(X509_CRL_new());
    bool ok = bare && X509_CRL_set_version(bare.get(), X509_CRL_get_version(crl.get())) &&
              X509_CRL_set_issuer_name(bare.get(), X509_CRL_get_issuer(crl.get())) &&
              X509_CRL_set1_lastUpdate(bare.get(), X509_CRL_get0_lastUpdate(crl.get()));
    // Null when the CRL lists nothing; the count is then -1 and the loop does not run.
    const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
    for (int i = 0; ok && i < sk_X509_REVOKED_num(revoked); ++i) {
        qelssl::Owner<X509_REVOKED> copy(X509_REVOKED_dup(sk_X509_REVOKED_value(revoked, i)));
        ok = copy && X509_CRL_add0_revoked(bare.get(), copy.get());
        // add0 takes the copy over on success, so it is released just then; after a failure its
        // owner still frees it.
        if (ok)
            copy.release();
    }
    // X509_CRL_add_ext adds a copy, so nothing is released here, and -1 appends, which keeps the
    // order of the extensions.
    for (int i = 0; ok && i < X509_CRL_get_ext_count(crl.get()); ++i)
        ok = X509_CRL_add_ext(bare.get(), X509_CRL_get_ext(crl.get(), i), -1);
    ok = ok && X509_CRL_sort(bare.get()) && X509_CRL_sign(bare.get(), key.get(), EVP_sha256()) > 0;
    qelssl::Owner<BIO> out(BIO_new(BIO_s_mem()));
    ok = ok && out && PEM_write_bio_X509_CRL(out.get(), bare.get());
    char* data = nullptr;
    const long length = ok ? BIO_get_mem_data(out.get(), &data) : 0;
    if (length <= 0)
        throw std::runtime_error("cannot sign " + path + " again");
    WriteFile(path, std::string(data, static_cast<size_t>(length)));
}

}  // namespace

std::string TestPki::Openssl(const std::vector<std::string>& args, const std::string& input) const {
    return OpensslOutput(args, input);
}

// Has to run before the first openssl call, which needs m_config. mkdir fails when newcerts
// exists, so this works once per folder. The first serial is 1000, in hex.
void TestPki::InitDatabase() {
    m_config = m_dir.File("ca.cnf");
    WriteFile(m_config, CaConfig(m_dir.Path()));
    WriteFile(m_dir.File("index.txt"), "");
    WriteFile(m_dir.File("serial"), "1000\n");
    if (mkdir(m_dir.File("newcerts").c_str(), 0700) != 0)
        throw std::runtime_error("cannot create " + m_dir.File("newcerts"));
}

// Makes an intermediate: the parent issues certificate and key in its own folder, and copies go
// where this CA's configuration looks for root.pem and root.key. m_root is then this CA's
// certificate, not a self-signed one. stem must not be "root", because Issue would overwrite the
// parent's own certificate and key.
TestPki::TestPki(TestPki& parent, const std::string& stem, const std::string& subject,
                 const std::vector<std::string>& extensions, int days) {
    InitDatabase();
    std::vector<std::string> lines{"basicConstraints = critical,CA:TRUE", "keyUsage = critical,keyCertSign,cRLSign"};
    lines.insert(lines.end(), extensions.begin(), extensions.end());
    const IssuedCert issued = parent.Issue(stem, subject, lines, days);
    m_root.pemPath = m_dir.File("root.pem");
    m_root.keyPath = m_dir.File("root.key");
    WriteFile(m_root.pemPath, ReadFile(issued.pemPath));
    WriteFile(m_root.keyPath, ReadFile(issued.keyPath));
    m_root.der = issued.der;
}

TestPki::TestPki(const std::string& subject, const std::string& startDate) {
    InitDatabase();
    m_root.pemPath = m_dir.File("root.pem");
    m_root.keyPath = m_dir.File("root.key");
    // Without a start date the database stays untouched and the first issued certificate gets
    // serial 1000. The dated way goes through openssl ca, which gives 1000 to the root and lists
    // it in index.txt, so the first issued one gets 1001.
    if (startDate.empty()) {
        Openssl({"req", "-x509", "-config", m_config, "-extensions", "v3_root", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:P-256", "-nodes", "-keyout", m_root.keyPath, "-out", m_root.pemPath, "-days", "365",
                 "-subj", subject});
    } else {
        // openssl req -x509 cannot date the certificate back; openssl ca can.
        const std::string csr = m_dir.File("root.csr");
        Openssl({"req", "-new", "-config", m_config, "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", m_root.keyPath, "-out", csr, "-subj", subject});
        Openssl({"ca", "-batch", "-selfsign", "-config", m_config, "-keyfile", m_root.keyPath, "-in", csr, "-out",
                 m_root.pemPath, "-extensions", "v3_root", "-startdate", startDate, "-days", "365", "-notext"});
    }
    m_root.der = DerOfPem(m_root.pemPath);
}

IssuedCert TestPki::Issue(const std::string& stem, const std::string& subject,
                          const std::vector<std::string>& extensions, int days) {
    return IssueWithKeyFile(stem, subject, std::string(), extensions, days);
}

// Goes through openssl ca, which takes the next serial and adds a line to index.txt; the OCSP
// calls need that line to know the certificate. A given keyPath is used where it lies and returned
// in the result, otherwise a fresh P-256 key is written to stem.key.
IssuedCert TestPki::IssueWithKeyFile(const std::string& stem, const std::string& subject, const std::string& keyPath,
                                     const std::vector<std::string>& extensions, int days,
                                     const std::string& startDate) {
    IssuedCert cert;
    cert.pemPath = m_dir.File(stem + ".pem");
    cert.keyPath = keyPath.empty() ? m_dir.File(stem + ".key") : keyPath;
    const std::string csr = m_dir.File(stem + ".csr");
    const std::string ext = m_dir.File(stem + ".ext");
    // keyid:always makes openssl fail when the issuer has no subject key identifier; the root has
    // one from [v3_root], an intermediate from this same text.
    std::string text = "[ext]\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always\n";
    for (const auto& line : extensions)
        text += line + "\n";
    WriteFile(ext, text);
    if (keyPath.empty())
        Openssl({"req", "-new", "-config", m_config, "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", cert.keyPath, "-out", csr, "-subj", subject});
    else
        Openssl({"req", "-new", "-config", m_config, "-key", keyPath, "-out", csr, "-subj", subject});
    std::vector<std::string> args{
        "ca",         "-batch",   "-config", m_config,      "-in", csr,     "-out",
        cert.pemPath, "-extfile", ext,       "-extensions", "ext", "-days", std::to_string(days),
        "-notext"};
    if (!startDate.empty())
        args.insert(args.end(), {"-startdate", startDate});
    Openssl(args);
    cert.der = DerOfPem(cert.pemPath);
    return cert;
}

// Certifies a public key whose private half is not at hand, so keyPath is not set and the result
// cannot serve as an OCSP responder. openssl x509 adds no line to index.txt, so OCSP responses
// made from that index do not know the certificate.
IssuedCert TestPki::IssueForKey(const std::string& stem, const std::string& subject, const std::string& publicKeyDer,
                                const std::vector<std::string>& extensions, int days) {
    IssuedCert cert;
    cert.pemPath = m_dir.File(stem + ".pem");
    const std::string pub = m_dir.File(stem + ".pub.der");
    const std::string csr = m_dir.File(stem + ".csr");
    const std::string ext = m_dir.File(stem + ".ext");
    WriteFile(pub, publicKeyDer);
    std::string text = "[ext]\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always\n";
    for (const auto& line : extensions)
        text += line + "\n";
    WriteFile(ext, text);
    // The request only carries the subject: its throwaway key is replaced by
    // the given one.
    Openssl({"req", "-new", "-config", m_config, "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", m_dir.File(stem + ".throwaway.key"), "-out", csr, "-subj", subject});
    Openssl({"x509",          "-req",
             "-in",           csr,
             "-CA",           m_root.pemPath,
             "-CAkey",        m_root.keyPath,
             "-CAserial",     m_dir.File("serial"),
             "-force_pubkey", pub,
             "-extfile",      ext,
             "-extensions",   "ext",
             "-days",         std::to_string(days),
             "-out",          cert.pemPath});
    cert.der = DerOfPem(cert.pemPath);
    return cert;
}

// Marks the certificate in index.txt. CRLs and OCSP responses made earlier do not change; an empty
// reason leaves the entry without a reason code.
void TestPki::Revoke(const IssuedCert& cert, const std::string& reason, const std::vector<std::string>& extraArgs) {
    std::vector<std::string> args{"ca", "-batch", "-config", m_config, "-revoke", cert.pemPath};
    if (!reason.empty()) {
        args.push_back("-crl_reason");
        args.push_back(reason);
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    Openssl(args);
}

void TestPki::SetNextSerial(const std::string& hex) {
    WriteFile(m_dir.File("serial"), hex + "\n");
}

std::string TestPki::GenCrl(const std::string& stem, const CrlOptions& options) {
    const std::string crlNumber = m_dir.File("crlnumber");
    // openssl ca writes the cRLNumber extension exactly when the crlnumber
    // file is configured, so the configuration is written per call.
    std::string config = CaConfig(m_dir.Path());
    if (options.crlNumber) {
        config += "[CA_default]\n";  // merged into the section above
        config += "crlnumber = $dir/crlnumber\n";
        // The file is created once and then counted up by openssl, so numbered CRLs get 01, 02 and
        // so on across calls.
        struct stat st;
        if (stat(crlNumber.c_str(), &st) != 0)
            WriteFile(crlNumber, "01\n");
    }
    // Opened last, so that the option lines below fall into it.
    config += "[crl_ext]\n";
    if (!options.authorityKeyId.empty())
        config += "authorityKeyIdentifier = " + options.authorityKeyId + "\n";
    for (const auto& line : options.extensions)
        config += line + "\n";
    const std::string cnf = m_dir.File(stem + ".crl.cnf");
    WriteFile(cnf, config);
    const std::string out = m_dir.File(stem + ".crl.pem");
    std::vector<std::string> args{"ca", "-batch", "-config", cnf, "-gencrl", "-out", out, "-crlexts", "crl_ext"};
    if (!options.lastUpdate.empty())
        args.insert(args.end(), {"-crl_lastupdate", options.lastUpdate});
    // openssl ca always writes a nextUpdate: a day for a CRL that gets none.
    const std::string nextUpdate = options.nextUpdate.empty() ? "+1d" : options.nextUpdate;
    // "+7d" becomes -crldays 7 and "+12h" becomes -crlhours 12; a value without the plus is passed
    // on as a time. The sign, a digit and the unit make 3 characters the minimum: "+d" throws.
    if (nextUpdate[0] != '+') {
        args.insert(args.end(), {"-crl_nextupdate", nextUpdate});
    } else {
        if (nextUpdate.size() < 3)
            throw std::invalid_argument("nextUpdate must be +<n>d, +<n>h or a time");
        const char unit = nextUpdate.back();
        const std::string n = nextUpdate.substr(1, nextUpdate.size() - 2);
        args.insert(args.end(), {unit == 'h' ? "-crlhours" : "-crldays", n});
    }
    Openssl(args);
    // The "+1d" filled in above is taken out again, and the CA's key signs the result.
    if (options.nextUpdate.empty())
        ResignWithoutNextUpdate(out, m_root.keyPath);
    return out;
}

// Works in two offline runs: the first writes a request, the second answers it from index.txt and
// signs with the responder's key. The counter gives each call its own file names.
std::string TestPki::OcspResponse(const IssuedCert& responder, const std::vector<IssuedCert>& certs,
                                  const OcspOptions& options) {
    const std::string stem = "ocsp" + std::to_string(++m_counter);
    const std::string req = m_dir.File(stem + ".req");
    const std::string resp = m_dir.File(stem + ".resp");
    // -issuer has to come before -cert and -serial, since openssl builds each certificate id with
    // the issuer read so far.
    std::vector<std::string> reqArgs{"ocsp", "-no_nonce", "-issuer", m_root.pemPath, "-reqout", req};
    for (const auto& c : certs) {
        reqArgs.push_back("-cert");
        reqArgs.push_back(c.pemPath);
    }
    for (const auto& serial : options.unknownSerials) {
        reqArgs.push_back("-serial");
        reqArgs.push_back(serial);
    }
    Openssl(reqArgs);
    std::vector<std::string> args{"ocsp",
                                  "-index",
                                  m_dir.File("index.txt"),
                                  "-CA",
                                  m_root.pemPath,
                                  "-rsigner",
                                  responder.pemPath,
                                  "-rkey",
                                  responder.keyPath,
                                  "-reqin",
                                  req,
                                  "-respout",
                                  resp};
    if (options.byKey)
        args.push_back("-resp_key_id");
    // Without -ndays the response has no nextUpdate.
    if (options.ndays > 0)
        args.insert(args.end(), {"-ndays", std::to_string(options.ndays)});
    if (options.noCerts)
        args.push_back("-resp_no_certs");
    Openssl(args);
    return ReadFile(resp);
}

// Returns the arguments without starting anything. The process they describe listens on port until
// it is stopped; starting and ending it is up to the caller.
std::vector<std::string> TestPki::OcspResponderCommand(const IssuedCert& responder, int port, int ndays) const {
    return {"openssl",  "ocsp",
            "-index",   m_dir.File("index.txt"),
            "-port",    std::to_string(port),
            "-CA",      m_root.pemPath,
            "-rsigner", responder.pemPath,
            "-rkey",    responder.keyPath,
            "-ndays",   std::to_string(ndays)};
}

}  // namespace tolvane_testing
