// The SHA-512 of a file's bytes (SigMF's core:sha512), from the start to its end.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tessaleon::files {

// A SHA-512 taken of bytes as they come.
class Sha512Stream {
public:
    Sha512Stream();
    ~Sha512Stream();
    Sha512Stream(const Sha512Stream&) = delete;
    Sha512Stream& operator=(const Sha512Stream&) = delete;

    void Update(const void* data, size_t bytes);
    // Lower-case hexadecimal, 128 digits, of everything so far.
    std::string Hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Lower-case hexadecimal, 128 digits; false with the system's reason in `error`.
bool Sha512OfFile(int descriptor, std::string& digest, std::string& error);

}  // namespace tessaleon::files
