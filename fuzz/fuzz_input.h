#pragma once
// Shared by the fuzz targets that take card data from their input: the
// input read front to back. Past its end every byte reads 0, and a chunk
// is cut where the input ends, so that any input gives a complete run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz_input {

class Input {
public:
    using Bytes = std::vector<unsigned char>;

    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_at >= m_size; }
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // Two bytes, the high one first (read in two statements: the operands
    // of | are not sequenced).
    unsigned int Word() {
        const unsigned int high = Byte();
        return high << 8 | Byte();
    }
    // A length byte, then that many bytes.
    Bytes ShortChunk() { return Take(Byte()); }
    // A two-byte length, then that many bytes.
    Bytes Chunk() { return Take(Word()); }

private:
    Bytes Take(size_t length) {
        const size_t available = std::min(length, m_size - std::min(m_at, m_size));
        Bytes chunk(m_data + m_at, m_data + m_at + available);
        m_at += available;
        return chunk;
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

}  // namespace fuzz_input
