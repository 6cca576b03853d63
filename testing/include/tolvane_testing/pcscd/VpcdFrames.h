#pragma once
// vpcd's frames on its TCP stream, both ends: a 2-byte big-endian length,
// then the bytes (a 1-byte control or an APDU, an ATR or an answer).
// Header-only, for the PIN-pad driver that pcscd loads as well.
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace tolvane_testing {

inline bool ReadFull(int fd, unsigned char* data, size_t length) {
    while (length > 0) {
        const ssize_t got = recv(fd, data, length, 0);
        if (got <= 0)
            return false;
        data += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

inline bool WriteFrame(int fd, const std::vector<unsigned char>& data) {
    std::vector<unsigned char> frame{static_cast<unsigned char>(data.size() >> 8),
                                     static_cast<unsigned char>(data.size() & 0xFF)};
    frame.insert(frame.end(), data.begin(), data.end());
    return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

}  // namespace tolvane_testing
