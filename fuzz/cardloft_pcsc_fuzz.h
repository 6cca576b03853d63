#pragma once
// Shared by the fuzz targets of the card core's command layer: a PC/SC
// interface whose card and reader answer from the fuzz input, and a
// connection manager that hands out one connection over it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "QELCardloftCore/CardConnection.h"
#include "QELCardloftCore/WinSCard.h"

namespace cardloft_fuzz {

using namespace Cardloft::Core;

// Takes answers from the input: a length byte, then that many bytes (cut
// where the input ends); a length byte of 0xFF is a failed call. When the
// input is spent every call fails, as with a removed card.
class InputWinSCard final : public IWinSCard {
public:
    InputWinSCard(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    int SCardEstablishContext(unsigned int, const void*, const void*, int* context) override {
        *context = 1;
        return 0;
    }
    int SCardReleaseContext(int) override { return 0; }
    int SCardListReaders(int, const char*, char*, unsigned int*) override { return Pcsc::UnsupportedFeature; }
    int SCardGetAttrib(int, unsigned int, unsigned char*, unsigned int*) override { return Pcsc::UnsupportedFeature; }
    int SCardFreeMemory(int, const void*) override { return 0; }
    int SCardBeginTransaction(int) override { return 0; }
    int SCardEndTransaction(int, unsigned int) override { return 0; }
    int SCardGetStatusChange(int, unsigned int, SCARD_READERSTATE*, unsigned int) override {
        return Pcsc::UnsupportedFeature;
    }
    int SCardCancel(int) override { return 0; }
    int SCardConnect(int, const char*, unsigned int, unsigned int, int*, unsigned int*) override {
        return Pcsc::UnsupportedFeature;
    }
    int SCardReconnect(int, unsigned int, unsigned int, unsigned int, unsigned int*) override { return 0; }
    int SCardDisconnect(int, unsigned int) override { return 0; }
    int SCardTransmit(int, const SCARD_IO_REQUEST*, const unsigned char*, unsigned int, SCARD_IO_REQUEST*,
                      unsigned char* response, unsigned int* responseLength) override {
        return Next(response, *responseLength, responseLength);
    }
    int SCardStatus(int, char*, unsigned int*, unsigned int*, unsigned int*, unsigned char*, unsigned int*) override {
        return Pcsc::UnsupportedFeature;
    }
    int SCardControl(int, unsigned int, const void*, unsigned int, void* output, unsigned int outputLength,
                     unsigned int* returned) override {
        return Next(static_cast<unsigned char*>(output), outputLength, returned);
    }

private:
    int Next(unsigned char* out, unsigned int capacity, unsigned int* returned) {
        *returned = 0;
        if (m_at >= m_size)
            return Pcsc::RemovedCard;
        const size_t length = m_data[m_at++];
        if (length == 0xFF)
            return Pcsc::InvalidHandle;
        const size_t available = std::min(length, m_size - m_at);
        const uint8_t* answer = m_data + m_at;
        m_at += available;
        // pcsc-lite refuses an answer larger than the buffer.
        if (available > capacity)
            return Pcsc::InsufficientBuffer;
        std::copy(answer, answer + available, out);
        *returned = static_cast<unsigned int>(available);
        return 0;
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

class FuzzConnection final : public CardConnection {
public:
    FuzzConnection(IWinSCard* scard, unsigned int protocol) : CardConnection(scard), m_protocol(protocol) {}
    unsigned int& GetActiveProtocolMutable() override { return m_protocol; }
    int GetContext() const override { return 1; }
    int GetHandle() const override { return 2; }
    unsigned int GetActiveProtocol() const override { return m_protocol; }
    const std::string& GetReaderName() const override { return m_name; }

private:
    unsigned int m_protocol;
    std::string m_name = "Fuzz";
};

class FuzzManager final : public CardConnectionManager {
public:
    FuzzManager(IWinSCard* scard, unsigned int protocol) : m_scard(scard), m_protocol(protocol) {}
    CardConnectionResult Open(unsigned int, unsigned int) const override {
        return std::unique_ptr<CardConnection>(new FuzzConnection(m_scard, m_protocol));
    }

private:
    IWinSCard* m_scard;
    unsigned int m_protocol;
};

}  // namespace cardloft_fuzz
