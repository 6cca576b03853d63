// requires: QELCardloftCore
// RsaParam::FromPemPrivateKey over arbitrary file bytes (written to a file,
// as it takes a path); the first input byte chooses no pass phrase (even) or
// the pass phrase "fuzz" (odd). A key that loads has lengths within its
// buffers and 1024 to 4096 bits; a failure leaves nothing behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QELCardloftCore/KeyParam.h"

using namespace Cardloft::Core;

namespace {

// One file per process under $TMPDIR, removed at exit.
struct Scratch {
    std::string path;
    std::wstring wide;
    Scratch() {
        const char* dir = std::getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/fuzz_cardloft_pem_" + std::to_string(getpid()) + ".pem";
        wide.assign(path.begin(), path.end());
    }
    ~Scratch() { std::remove(path.c_str()); }
};

bool AllZero(const void* bytes, size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length; ++i)
        if (p[i])
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    if (size < 1)
        return 0;
    FILE* file = std::fopen(scratch.path.c_str(), "wb");
    if (!file)
        std::abort();
    if (size > 1 && std::fwrite(data + 1, 1, size - 1, file) != size - 1)
        std::abort();
    std::fclose(file);
    RsaParam key;
    const int result = key.FromPemPrivateKey(scratch.wide.c_str(), (data[0] & 1) ? "fuzz" : nullptr);
    if (result == 0) {
        if (key.GetModulusLength() < 128 || key.GetModulusLength() > 512 || key.GetExponentLength() > 3 ||
            key.GetPLength() > 256 || key.GetQLength() > 256 || key.GetDLength() > 512)
            std::abort();
    } else if (result != 106 || !AllZero(&key, sizeof key)) {
        std::abort();
    }
    return 0;
}
