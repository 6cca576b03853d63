// requires: QELCardloftCore
// Device authentication and the secure-messaging command layer against a
// card whose every answer comes from the input (fuzz/cardloft_pcsc_fuzz.h):
// the first byte chooses T=0 or T=1 and extended lengths. Authenticate must
// end in 0 or a command-layer code; the authenticator itself may throw
// only WscError or CardloftCoreException; when a session opens, the
// layer's commands run under it and must keep to the layer's codes and
// buffers.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QELCardloftCore/Authenticator.h"
#include "QELCardloftCore/CardloftCoreException.h"
#include "QELCardloftCore/Config.h"
#include "QELCardloftCore/SecureMessagingWsc.h"
#include "cardloft_pcsc_fuzz.h"

namespace {

using namespace Cardloft::Core;
using Layer = SecureMessagingWsc<AuthenticatorFactory<Starcos37Authenticator>>;

// Fixed fuzzing keys in a settings folder under $TMPDIR that is removed as
// soon as the settings are read.
void LoadKeys() {
    const char* tmp = getenv("TMPDIR");
    const std::string dir =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_cardloft_sm_authenticate_" + std::to_string(getpid());
    if (mkdir(dir.c_str(), 0700) != 0)
        abort();
    const std::string file = dir + "/org.tolvane.Cardloft.ini";
    FILE* out = std::fopen(file.c_str(), "w");
    if (!out)
        abort();
    std::fputs(
        "[DeviceAuth]\nSC37MacKey = 000102030405060708090A0B0C0D0E0F\nSC37EncKey = "
        "F0E0D0C0B0A090807060504030201000\nSnIfd = 0102030405060708\n",
        out);
    std::fclose(out);
    setenv("TOLVANE_SYSTEM_CONFIG_DIR", dir.c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    GetConfigCore()->Load();
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

void CheckResult(int result) {
    if (result == 0 || result == 2 || result == 5 || result == 8 || result == 11 || result == 22 || result == 122 ||
        result == 1168)
        return;
    if ((static_cast<uint32_t>(result) & 0xFFFF0000u) != 0x80100000u)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool loaded = (LoadKeys(), true);
    (void)loaded;
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    const unsigned int protocol = (flags & 1) ? Pcsc::ProtocolT1 : Pcsc::ProtocolT0;
    const bool extended = (flags & 2) != 0;

    {
        // The authenticator alone: its own exceptions only.
        cardloft_fuzz::InputWinSCard scard(data + 1, size - 1);
        Layer layer(std::make_unique<cardloft_fuzz::FuzzManager>(&scard, protocol), extended, &scard);
        if (layer.Open(0, protocol) != 0)
            abort();
        try {
            SecureMessagingKeys keys = layer.GetAuthenticator()->Authenticate();
            if (!keys.cipher || !keys.mac || keys.ssc.GetSize() != 16)
                abort();
        } catch (const WscError& error) {
            CheckResult(error.GetCode());
        } catch (const CardloftCoreException&) {
        }
        CheckResult(layer.GetAuthenticator()->PreLoadCardNumber());
    }

    cardloft_fuzz::InputWinSCard scard(data + 1, size - 1);
    Layer layer(std::make_unique<cardloft_fuzz::FuzzManager>(&scard, protocol), extended, &scard);
    if (layer.Open(0, protocol) != 0)
        abort();
    const int result = layer.Authenticate();
    CheckResult(result);
    if ((result == 0) != layer.IsSecureMessagingSessionOpen())
        abort();
    if (result != 0)
        return 0;
    // The rest of the input answers commands under the session.
    const std::vector<unsigned char> bytes(500, 0x5A);
    std::vector<unsigned char> buffer(40);
    unsigned int length = static_cast<unsigned int>(buffer.size());
    const int read = layer.ReadBinaryFile(buffer.data(), length);
    CheckResult(read);
    if (read != 122 && length > buffer.size())
        abort();
    CheckResult(layer.UpdateBinary(0, bytes.data(), 500));
    unsigned int tries = 0;
    const unsigned char pin[] = {'1', '2', '3', '4', '5', '6'};
    CheckResult(layer.Verify(0x81, pin, sizeof pin, tries));
    return 0;
}
