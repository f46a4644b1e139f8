/*
 * Turns bytes into SHA-512 text through a nettle context that the class hides from its header.
 * Update feeds the running hash, Hex closes it, and Sha512OfFile drives one such stream over a
 * whole descriptor.
 */
#include "file_digest.h"

#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tessaleon::files {

struct Sha512Stream::Context {
    sha512_ctx state;
};

Sha512Stream::Sha512Stream() : context_(std::make_unique<Context>()) { sha512_init(&context_->state); }
Sha512Stream::~Sha512Stream() = default;

void Sha512Stream::Update(const void* data, size_t bytes) {
    sha512_update(&context_->state, bytes, static_cast<const uint8_t*>(data));
}

std::string Sha512Stream::Hex() {
    uint8_t bytes[SHA512_DIGEST_SIZE];
    // Nettle also resets the context here, so bytes added after Hex begin a new digest.
    sha512_digest(&context_->state, sizeof bytes, bytes);
    static const char* digits = "0123456789abcdef";
    std::string digest;
    for (const uint8_t byte : bytes) {
        digest += digits[byte >> 4];
        digest += digits[byte & 15];
    }
    return digest;
}

bool Sha512OfFile(int descriptor, std::string& digest, std::string& error) {
    Sha512Stream hash;
    std::vector<uint8_t> buffer(size_t{1} << 20);
    for (off_t position = 0;;) {
        // Reading at its own position starts at byte 0 wherever the descriptor's offset stands,
        // and leaves that offset alone.
        const ssize_t got = ::pread(descriptor, buffer.data(), buffer.size(), position);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        hash.Update(buffer.data(), static_cast<size_t>(got));
        position += got;
    }
    digest = hash.Hex();
    return true;
}

}  // namespace tessaleon::files
