// The hello's key comparison and the per-address and share-wide brakes on guessing.

#include "wirebench/host/share/gate.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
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

// Bound on the addresses remembered at once; the oldest settled ones go first.
constexpr std::size_t kMaxSources = 4096;

}  // namespace

bool secret_matches(std::string_view given, std::string_view secret) {
    // Both sides become fixed-length digests first, so the comparison's time says nothing about
    // the secret's length; the digest comparison itself never stops early.
    const Digest a = sha256(given);
    const Digest b = sha256(secret);
    const bool equal = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    // Two empty texts have equal digests, so the emptiness tests are what keep an unset secret
    // from matching an empty hello.
    return equal && !given.empty() && !secret.empty();
}

bool hello_key_matches(std::string_view given, std::string_view key, std::string_view pin) {
    bool match = secret_matches(given, key);
    // secret_matches stands left of || so that it runs even when the key already matched; with the
    // operands swapped, the time taken would depend on that first result.
    if (!pin.empty()) match = secret_matches(given, pin) || match;
    return match;
}

HelloGate::HelloGate(Clock clock) : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// The caller holds mutex_. A failure exactly kShareLockWindow old is already dropped, and the
// addresses are scanned only once kMaxSources of them are held.
void HelloGate::prune(std::chrono::steady_clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= kShareLockWindow) recent_.pop_front();
    if (sources_.size() < kMaxSources) return;
    // Addresses whose wait is over and that are not near one again are forgotten first.
    for (auto it = sources_.begin(); it != sources_.end();) {
        // An entry outlives its wait by a further kLongestWait: with 15 minutes, a wait that ended
        // at 12:00 makes it removable from 12:15.
        if (it->second.blocked_until + kLongestWait <= now) it = sources_.erase(it);
        else ++it;
    }
    while (sources_.size() >= kMaxSources) sources_.erase(sources_.begin());
}

bool HelloGate::locked_at(std::chrono::steady_clock::time_point now) { return ever_locked_ && now < locked_until_; }

HelloGate::Admission HelloGate::admit(std::string_view source) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    if (locked_at(now)) return Admission::ShareLocked;
    const auto it = sources_.find(source);
    if (it != sources_.end() && now < it->second.blocked_until) return Admission::SourceWaits;
    return Admission::Open;
}

void HelloGate::record_failure(std::string_view source) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    ++failures_;
    // Pruning comes before the lookup because it may erase entries, which could leave the iterator
    // dangling; it also makes room for the entry added below.
    prune(now);
    auto it = sources_.find(source);
    if (it == sources_.end()) it = sources_.emplace(std::string(source), Source{}).first;
    Source& s = it->second;
    ++s.failures;
    if (s.failures >= kFailuresBeforeWait) {
        // With five failures before a wait and a first wait of 30 s, the fifth failure gives 30 s,
        // the sixth 60 s and the tenth 30 * 32 = 960 s, cut to 900. The limit of 16 keeps the
        // shift in range however high the count goes.
        const std::uint32_t doublings = std::min<std::uint32_t>(s.failures - kFailuresBeforeWait, 16);
        const auto wait = std::min<std::chrono::seconds>(kFirstWait * (1LL << doublings), kLongestWait);
        s.blocked_until = now + wait;
    }
    recent_.push_back(now);
    // Failures during a lock are remembered but do not extend it. Clearing the list means that
    // those which caused this lock cannot count towards the next.
    if (recent_.size() >= kShareLockFailures && !locked_at(now)) {
        ever_locked_ = true;
        locked_until_ = now + kShareLockTime;
        recent_.clear();
    }
}

void HelloGate::record_success(std::string_view source) {
    std::lock_guard lock(mutex_);
    // Drops the address's failure count together with its wait; the share-wide lock, recent_ and
    // failures_ stay as they are.
    if (const auto it = sources_.find(source); it != sources_.end()) sources_.erase(it);
}

bool HelloGate::locked() {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    return locked_at(now);
}

std::uint32_t HelloGate::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

std::uint32_t HelloGate::wait_seconds(std::string_view source) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    const auto it = sources_.find(source);
    if (it == sources_.end() || now >= it->second.blocked_until) return 0;
    const auto left = it->second.blocked_until - now;
    // Rounded up, so that a remaining 0.2 s reads as 1 and 0 is left to mean that the address need
    // not wait.
    return static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

}  // namespace wb::host::share
