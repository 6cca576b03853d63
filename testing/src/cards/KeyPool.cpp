/*
 * Makes RSA and P-384 private keys with the openssl command line tool and hands out the paths of
 * their PEM files. All callers share one Pool, which creates a key on first demand and returns the
 * same path afterwards. The pool's lock is held while openssl runs, so two threads cannot generate
 * the same file at once. Public halves are derived from a private file on request and remembered
 * in the same map.
 */
#include "tolvane_testing/cards/KeyPool.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "tolvane_testing/common/Process.h"
#include "tolvane_testing/common/TempDir.h"

namespace tolvane_testing {
namespace {

struct Pool {
    std::mutex lock;
    TempDir dir;
    std::map<std::string, std::string> files;  // name to path, made so far
    // The index NextPoolKey gives out next, per kind.
    std::map<PoolKey, int> next;
};

Pool& Shared() {
    // Destroyed at exit, which removes the folder; a deadly signal removes
    // it through TempDir's registry.
    static Pool pool;
    return pool;
}

std::string Name(PoolKey kind) {
    switch (kind) {
    case PoolKey::Rsa1024:
        return "rsa1024";
    case PoolKey::Rsa2048:
        return "rsa2048";
    case PoolKey::Rsa3072:
        return "rsa3072";
    case PoolKey::Rsa4096:
        return "rsa4096";
    case PoolKey::P384:
        return "p384";
    }
    throw std::logic_error("KeyPool: unknown kind");
}

std::vector<std::string> GenpkeyArguments(PoolKey kind) {
    if (kind == PoolKey::P384)
        return {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-pkeyopt", "ec_param_enc:named_curve"};
    // The size is read out of the name: rsa3072 gives 3072. RSA names must therefore keep their
    // three-letter start.
    const std::string bits = Name(kind).substr(3);
    return {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + bits, "-pkeyopt", "rsa_keygen_pubexp:65537"};
}

// Under the pool's lock.
std::string Make(Pool& pool, const std::string& name, PoolKey kind) {
    auto found = pool.files.find(name);
    if (found != pool.files.end())
        return found->second;
    const std::string path = pool.dir.File(name + ".pem");
    std::vector<std::string> argv{"openssl", "genpkey"};
    for (const std::string& argument : GenpkeyArguments(kind))
        argv.push_back(argument);
    argv.insert(argv.end(), {"-out", path});
    const ProcessResult made = Run(argv);
    if (made.exitCode != 0)
        throw std::runtime_error("KeyPool: openssl genpkey failed: " + made.err);
    // Noted only after openssl succeeded, so a failed key is tried again on the next request.
    pool.files[name] = path;
    return path;
}

}  // namespace

std::string PoolKeyFile(PoolKey kind, int index) {
    if (index < 0 || index >= kPoolKeysPerKind)
        throw std::logic_error("KeyPool: no such key");
    Pool& pool = Shared();
    std::lock_guard<std::mutex> guard(pool.lock);
    return Make(pool, Name(kind) + "-" + std::to_string(index), kind);
}

// Deals the keys of a kind in turn, going back to index 0 after the last, so callers share keys
// once kPoolKeysPerKind have been given out.
std::string NextPoolKey(PoolKey kind) {
    int index = 0;
    {
        Pool& pool = Shared();
        // The guard ends with this block because PoolKeyFile takes the same mutex, which is not
        // recursive; holding on to it would deadlock.
        std::lock_guard<std::mutex> guard(pool.lock);
        int& next = pool.next[kind];
        index = next;
        next = (next + 1) % kPoolKeysPerKind;
    }
    return PoolKeyFile(kind, index);
}

// Its name does not have the kind-and-index form, so NextPoolKey does not hand this key out.
std::string CardTestKeyFile() {
    Pool& pool = Shared();
    std::lock_guard<std::mutex> guard(pool.lock);
    return Make(pool, "card-test-key", PoolKey::Rsa2048);
}

std::string PoolPublicKeyFile(const std::string& privateFile) {
    // Takes off four characters, so the path must end in an extension like .pem: rsa2048-0.pem
    // gives rsa2048-0.pub.pem.
    const std::string path = privateFile.substr(0, privateFile.size() - 4) + ".pub.pem";
    Pool& pool = Shared();
    std::lock_guard<std::mutex> guard(pool.lock);
    if (pool.files.count(path))
        return path;
    const ProcessResult made = Run({"openssl", "pkey", "-in", privateFile, "-pubout", "-out", path});
    if (made.exitCode != 0)
        throw std::runtime_error("KeyPool: openssl pkey -pubout failed: " + made.err);
    pool.files[path] = path;
    return path;
}

}  // namespace tolvane_testing
