/*
 * Holds four AES-256-ECB contexts, one encrypting and one decrypting for each of two keys, all set
 * up once in the constructor with padding turned off. encipher and decipher pick a context by
 * FrameKey and hand it to run. run copies that context into a thread_local context and transforms
 * the buffer in place with a single update call. After construction the four shared contexts are
 * only read, so concurrent calls each work on their own thread's copy.
 */
#include "protocol/frame_cipher.h"

#include <openssl/evp.h>

#include <climits>
#include <stdexcept>

namespace tarnix {
namespace {

// Returns a context that the caller owns and must free. Padding is off, so every input must be
// whole 16-byte blocks. On any set-up failure the context is freed before the throw.
EVP_CIPHER_CTX* makeSchedule(const FrameKeyBytes& key, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) throw std::runtime_error("cipher context");
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr)
                           : EVP_DecryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
    if (ok != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("cipher key set-up");
    }
    return ctx;
}

// A per-thread context that receives a copy of a schedule for each run.
struct ThreadContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~ThreadContext() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

FrameCipher::FrameCipher(const FrameKeyBytes& keyA, const FrameKeyBytes& keyB) {
    try {
        encryptA_ = makeSchedule(keyA, true);
        encryptB_ = makeSchedule(keyB, true);
        decryptA_ = makeSchedule(keyA, false);
        decryptB_ = makeSchedule(keyB, false);
    } catch (...) {
        EVP_CIPHER_CTX_free(encryptA_);
        EVP_CIPHER_CTX_free(encryptB_);
        EVP_CIPHER_CTX_free(decryptA_);
        throw;
    }
}

FrameCipher::~FrameCipher() {
    EVP_CIPHER_CTX_free(encryptA_);
    EVP_CIPHER_CTX_free(encryptB_);
    EVP_CIPHER_CTX_free(decryptA_);
    EVP_CIPHER_CTX_free(decryptB_);
}

bool FrameCipher::run(const EVP_CIPHER_CTX* schedule, uint8_t* bytes, size_t length) const {
    // INT_MAX is the bound because the update call takes an int length. A length of 48 passes, 50
    // fails the block check, and 0 succeeds without touching the library.
    if (length % 16 != 0 || length > size_t(INT_MAX)) return false;
    if (length == 0) return true;
    // The shared schedules are only read: each call copies one into this thread's context.
    thread_local ThreadContext local;
    // A null local context means allocation failed when this thread's context was first
    // constructed. It is not retried, so every later call on that thread returns false.
    if (local.ctx == nullptr || EVP_CIPHER_CTX_copy(local.ctx, schedule) != 1) return false;
    int produced = 0;
    if (EVP_CipherUpdate(local.ctx, bytes, &produced, bytes, int(length)) != 1) return false;
    // With padding off, ECB gives exactly one output byte per input byte, so any other count is
    // treated as a failure.
    return size_t(produced) == length;
}

bool FrameCipher::encipher(FrameKey key, uint8_t* bytes, size_t length) const {
    // Any key other than FrameKey::B selects key A.
    return run(key == FrameKey::B ? encryptB_ : encryptA_, bytes, length);
}

bool FrameCipher::decipher(FrameKey key, uint8_t* bytes, size_t length) const {
    return run(key == FrameKey::B ? decryptB_ : decryptA_, bytes, length);
}

}  // namespace tarnix
