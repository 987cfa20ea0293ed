// The hello's key comparison and the share's lock on guessing.

#include "wirebench/host/share/gate.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

namespace wb::host::share {

namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view text) {
    Digest out{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr);
    return out;
}

}  // namespace

bool secret_matches(std::string_view given, std::string_view secret) {
    // Both sides become fixed-length digests first, so the comparison's time says nothing about
    // the secret's length; the digest comparison itself never stops early.
    const Digest a = sha256(given);
    const Digest b = sha256(secret);
    const bool equal = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    return equal && !given.empty() && !secret.empty();
}

bool hello_key_matches(std::string_view given, std::string_view key, std::string_view pin) {
    bool match = secret_matches(given, key);
    if (!pin.empty()) match = secret_matches(given, pin) || match;
    return match;
}

HelloGate::Verdict HelloGate::check(std::string_view given, std::string_view key, std::string_view pin) {
    // The comparison runs under the lock: a hello that came together with others waits until
    // theirs are compared and counted. It takes microseconds, and only hellos wait for it.
    std::lock_guard lock(mutex_);
    if (failures_ >= kShareLockFailures) return Verdict::ShareLocked;
    if (hello_key_matches(given, key, pin)) return Verdict::Welcome;
    ++failures_;
    return failures_ == kShareLockFailures ? Verdict::RefusedAndLocked : Verdict::Refused;
}

bool HelloGate::locked() const {
    std::lock_guard lock(mutex_);
    return failures_ >= kShareLockFailures;
}

std::uint32_t HelloGate::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

}  // namespace wb::host::share
