#pragma once
// The cryptography of the service's accounts, all from libsodium: Argon2id password hashes
// (crypto_pwhash_str), random secrets for API tokens, login cookies and CSRF tokens, digests of
// tokens for storage, and comparisons that take the same time whatever the bytes.

#include <optional>
#include <string>
#include <string_view>

namespace tarnix::access {

// False when libsodium cannot start (no random source): nothing here may then be used.
bool initialiseSecrets();

// An Argon2id hash in the library's text form ("$argon2id$v=19$m=...,t=...,p=...$salt$hash");
// nullopt when the memory it needs is not there.
std::optional<std::string> hashPassword(std::string_view password);
// Whether `password` matches `hash` (false for a hash that does not read).
bool verifyPassword(std::string_view password, const std::string& hash);
// A hash of a password nobody knows, checked against when a user does not exist, so a wrong
// name costs as much time as a wrong password.
const std::string& decoyHash();

// `bytes` random bytes as lower-case hexadecimal.
std::string randomHex(size_t bytes);
// A new API token: "tnx_" and 64 hexadecimal digits.
std::string newTokenSecret();
// The digest stored for a token (BLAKE2b-256, hexadecimal): tokens are random, so a fast digest
// is safe and a leaked store gives no usable token.
std::string tokenDigest(std::string_view secret);

// Equal texts, compared in a time that depends on their lengths only.
bool equalSecrets(std::string_view a, std::string_view b);

// Blanks a secret's bytes before its memory is released.
void wipe(std::string& secret);

}  // namespace tarnix::access
