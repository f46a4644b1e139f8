#include "file_digest.h"

#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tessaleon::files {

bool Sha512OfFile(int descriptor, std::string& digest, std::string& error) {
    sha512_ctx context;
    sha512_init(&context);
    std::vector<uint8_t> buffer(size_t{1} << 20);
    for (off_t position = 0;;) {
        const ssize_t got = ::pread(descriptor, buffer.data(), buffer.size(), position);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        sha512_update(&context, static_cast<size_t>(got), buffer.data());
        position += got;
    }
    uint8_t bytes[SHA512_DIGEST_SIZE];
    sha512_digest(&context, sizeof bytes, bytes);
    static const char* digits = "0123456789abcdef";
    digest.clear();
    for (const uint8_t byte : bytes) {
        digest += digits[byte >> 4];
        digest += digits[byte & 15];
    }
    return true;
}

}  // namespace tessaleon::files
