/*
 * Wraps libsodium for password hashing, random hex secrets, token digests, constant-time
 * comparison and wiping; the hashing and random functions call initialiseSecrets first.
 */
#include "access/secrets.h"

#include <sodium.h>

#include <mutex>

namespace tarnix::access {

bool initialiseSecrets() {
    // A function-local static runs sodium_init once, even when first calls are concurrent, and
    // caches the result.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::string> hashPassword(std::string_view password) {
    if (!initialiseSecrets()) return std::nullopt;
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return std::nullopt;
    return std::string(out);
}

bool verifyPassword(std::string_view password, const std::string& hash) {
    // crypto_pwhash_STRBYTES counts the terminating NUL, so a stored hash that long or longer
    // cannot be one the library wrote.
    if (!initialiseSecrets() || hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

const std::string& decoyHash() {
    // Built once; if hashing fails it stays empty, and verifyPassword then returns false without
    // hashing.
    static const std::string hash = hashPassword(randomHex(32)).value_or(std::string());
    return hash;
}

std::string randomHex(size_t bytes) {
    initialiseSecrets();
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    // sodium_bin2hex writes a terminating NUL, hence the extra byte that pop_back drops: 32 bytes
    // give 64 digits.
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    hex.pop_back();
    sodium_memzero(raw.data(), raw.size());
    return hex;
}

std::string newTokenSecret() { return "tnx_" + randomHex(32); }

std::string tokenDigest(std::string_view secret) {
    initialiseSecrets();
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                       nullptr, 0);
    std::string hex(sizeof digest * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
    hex.pop_back();
    return hex;
}

bool equalSecrets(std::string_view a, std::string_view b) {
    // Only the length is compared in variable time.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::string& secret) {
    if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace tarnix::access
