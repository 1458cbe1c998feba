#pragma once
// AES-256 in electronic-codebook mode over whole typed frames, with the two frame keys.
// The key schedules are expanded once; every call works on its own cipher context, so one
// instance serves any number of threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/frame.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tarnix {

using FrameKeyBytes = std::array<uint8_t, 32>;

class FrameCipher {
public:
    FrameCipher(const FrameKeyBytes& keyA, const FrameKeyBytes& keyB);
    ~FrameCipher();
    FrameCipher(const FrameCipher&) = delete;
    FrameCipher& operator=(const FrameCipher&) = delete;

    // Enciphers (or deciphers) `length` bytes in place; length must be a multiple of 16.
    // False on a length that is not, or on a failure of the library.
    bool encipher(FrameKey key, uint8_t* bytes, size_t length) const;
    bool decipher(FrameKey key, uint8_t* bytes, size_t length) const;

private:
    bool run(const EVP_CIPHER_CTX* schedule, uint8_t* bytes, size_t length) const;

    EVP_CIPHER_CTX* encryptA_ = nullptr;
    EVP_CIPHER_CTX* encryptB_ = nullptr;
    EVP_CIPHER_CTX* decryptA_ = nullptr;
    EVP_CIPHER_CTX* decryptB_ = nullptr;
};

}  // namespace tarnix
