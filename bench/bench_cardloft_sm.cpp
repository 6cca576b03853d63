// requires: QELCardloftCore
// Secure messaging against the OpenSSL calls that do the same cryptographic
// work: ProtectCommand of a command with 255 data bytes plus
// VerifyAndExtractResponse of a 256-byte answer, against one AES-128-CBC
// encryption (256 bytes), one decryption (272 bytes) and two AES-CMACs
// (over 304-byte checksum inputs, as both of ours are) through EVP_CIPHER and
// EVP_MAC. Both sides key once per session and then only restart: ours
// keeps one provider for a run of kRounds rounds, as a session does (its
// cipher keeps a keyed context per direction and sets only the IV per
// call, its CMAC keeps its subkeys), and answers each round with the answer
// prepared for its counter; a new provider (and its cost) comes every
// kRounds rounds. The peer keys its encryption, decryption and CMAC
// contexts afresh every kRounds rounds too, and in between sets only the IV
// and restarts the CMAC with the key it holds, as a careful direct caller
// would.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "AgainstPeer.h"
#include "QELCardloftCore/SecureMessaging.h"
#include "qel_openssl/qel_owners.hpp"

namespace {

using Cardloft::Core::AES;
using Cardloft::Core::Cipher;
using Array = qelstd::QELArray<unsigned char>;

const unsigned char kEncKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kMacKey[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

std::vector<unsigned char> Filler(size_t size) {
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    return bytes;
}

std::unique_ptr<Cardloft::Core::SecureMessagingProvider> Provider() {
    return std::make_unique<Cardloft::Core::SecureMessagingProvider>(
        std::make_unique<AES>(Cipher::CBC, kEncKey, 16, nullptr, 0),
        std::make_unique<Cardloft::Core::CMAC>(AES(Cipher::CBC, kMacKey, 16, nullptr, 0)), Array(16, 0));
}

void Pad(Array& data) {
    data.Add(0x80);
    while (data.GetSize() % 16)
        data.Add(0);
}

constexpr int kRounds = 256;

// The card's answer of 256 data bytes under the counter value `counter`.
std::vector<unsigned char> SecuredAnswer(unsigned int counter) {
    const std::vector<unsigned char> answer = Filler(256);
    Array padded(answer.data(), answer.size());
    Pad(padded);
    AES cipher(Cipher::CBC, kEncKey, 16, nullptr, 0);
    cipher.m_padding = 1;
    const Array crypt = cipher.Encrypt(padded);
    std::vector<unsigned char> objects{0x87, 0x82, static_cast<unsigned char>((crypt.GetSize() + 1) >> 8),
                                       static_cast<unsigned char>(crypt.GetSize() + 1), 0x01};
    objects.insert(objects.end(), crypt.begin(), crypt.end());
    objects.insert(objects.end(), {0x99, 0x02, 0x90, 0x00});
    Array macInput(16, 0);
    macInput[14] = static_cast<unsigned char>(counter >> 8);
    macInput[15] = static_cast<unsigned char>(counter);
    macInput.GetVector().insert(macInput.end(), objects.begin(), objects.end());
    Pad(macInput);
    const Array mac = Cardloft::Core::CMAC(AES(Cipher::CBC, kMacKey, 16, nullptr, 0)).Compute(macInput);
    objects.insert(objects.end(), {0x8E, 0x10});
    objects.insert(objects.end(), mac.begin(), mac.end());
    objects.insert(objects.end(), {0x90, 0x00});
    return objects;
}

void BM_SecureMessagingRoundOf255And256Bytes(benchmark::State& state) {
    std::vector<unsigned char> command{0x00, 0xD6, 0x00, 0x00, 0x00, 0x00, 0xFF};
    const std::vector<unsigned char> data = Filler(255);
    command.insert(command.end(), data.begin(), data.end());
    // Round r of a provider: the command under counter 2r + 1, the answer
    // under 2r + 2.
    std::vector<std::vector<unsigned char>> answers;
    for (int round = 0; round < kRounds; ++round)
        answers.push_back(SecuredAnswer(static_cast<unsigned int>(2 * round + 2)));
    const std::vector<unsigned char>& answer = answers[0];
    std::vector<unsigned char> response;
    std::unique_ptr<Cardloft::Core::SecureMessagingProvider> provider;
    int round = kRounds;

    const std::vector<unsigned char> plain = Filler(256);
    const std::vector<unsigned char> crypt(answer.begin() + 5, answer.begin() + 5 + 272);
    const std::vector<unsigned char> macInput = Filler(304);
    std::vector<unsigned char> out(400);
    const unsigned char zeroIv[16] = {};
    qelssl::Owner<EVP_CIPHER_CTX> ctx[2] = {qelssl::Owner<EVP_CIPHER_CTX>(EVP_CIPHER_CTX_new()),
                                            qelssl::Owner<EVP_CIPHER_CTX>(EVP_CIPHER_CTX_new())};
    qelssl::Owner<EVP_CIPHER> aes(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    qelssl::Owner<EVP_MAC> cmac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    if (!ctx[0] || !ctx[1] || !aes || !cmac)
        std::abort();
    qelssl::Owner<EVP_MAC_CTX> macCtx(EVP_MAC_CTX_new(cmac.get()));
    char cipherName[] = "AES-128-CBC";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipherName, 0),
                                 OSSL_PARAM_construct_end()};
    if (!macCtx || EVP_MAC_CTX_set_params(macCtx.get(), params) != 1)
        std::abort();
    // The peer's session: keyed in its first round, restarted in the others.
    int peerRound = kRounds;
    auto peerKey = [&] {
        for (int encrypt = 0; encrypt < 2; ++encrypt) {
            if (EVP_CipherInit_ex(ctx[encrypt].get(), aes.get(), nullptr, kEncKey, zeroIv, encrypt) != 1 ||
                EVP_CIPHER_CTX_set_padding(ctx[encrypt].get(), 0) != 1)
                std::abort();
        }
        if (EVP_MAC_init(macCtx.get(), kMacKey, 16, nullptr) != 1)
            std::abort();
    };
    auto peerMac = [&] {
        size_t size = 0;
        if (EVP_MAC_init(macCtx.get(), nullptr, 0, nullptr) != 1 ||
            EVP_MAC_update(macCtx.get(), macInput.data(), macInput.size()) != 1 ||
            EVP_MAC_final(macCtx.get(), out.data(), &size, out.size()) != 1)
            std::abort();
    };
    auto peerCipher = [&](const std::vector<unsigned char>& input, int encrypt) {
        int size = 0;
        int last = 0;
        EVP_CIPHER_CTX* c = ctx[encrypt].get();
        if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, zeroIv, encrypt) != 1 ||
            EVP_CipherUpdate(c, out.data(), &size, input.data(), static_cast<int>(input.size())) != 1 ||
            EVP_CipherFinal_ex(c, out.data() + size, &last) != 1)
            std::abort();
    };
    bench::AgainstPeer(
        state, 64,
        [&] {
            if (round == kRounds) {
                provider = Provider();
                round = 0;
            }
            benchmark::DoNotOptimize(provider->ProtectCommand(command.data(), command.size(),
                                                              Cardloft::Core::SecureMessagingProvider::Encrypted));
            response = answers[static_cast<size_t>(round++)];
            const Array result = provider->VerifyAndExtractResponse(response.data(), response.size());
            if (result.GetSize() != 258)
                std::abort();
        },
        [&] {
            if (peerRound == kRounds) {
                peerKey();
                peerRound = 0;
            }
            ++peerRound;
            peerCipher(plain, 1);
            peerMac();
            peerCipher(crypt, 0);
            peerMac();
            benchmark::DoNotOptimize(out.data());
        });
}
BENCHMARK(BM_SecureMessagingRoundOf255And256Bytes)->UseManualTime();

}  // namespace
