#pragma once
// The hello's key check and the lock on guessing it.
//
// The key and the PIN are compared as SHA-256 digests in constant time, so neither the position
// of the first wrong byte nor the secret's length shows in the time an answer takes; an empty key
// or PIN never matches. Five refused hellos, from any addresses, lock the share until its owner
// restarts it: a key is meant to be typed right by a person, and anything that keeps guessing
// (from one address or spread over many) gets five tries in all, not five per address or window.

#include <cstdint>
#include <mutex>
#include <string_view>

namespace wb::host::share {

// True when `given` equals `secret`; false whenever either is empty. Takes the same time for
// every wrong text of any length.
bool secret_matches(std::string_view given, std::string_view secret);

// True when `given` equals the key, or the PIN when one is set. Both comparisons are made
// whenever a PIN exists.
bool hello_key_matches(std::string_view given, std::string_view key, std::string_view pin);

inline constexpr std::uint32_t kShareLockFailures = 5;

class HelloGate {
public:
    enum class Verdict : std::uint8_t {
        Welcome,           // the key or the PIN matched
        Refused,           // compared, no match, counted
        RefusedAndLocked,  // compared, no match, counted: the refusal that locked the share
        ShareLocked,       // the share is locked; nothing was compared or counted
    };

    // Checks one hello's key (hello_key_matches) and counts a refusal as one step: hellos that
    // arrive together are checked one after another, so every refusal is counted before the next
    // key is compared, and no more than kShareLockFailures keys are ever refused.
    Verdict check(std::string_view given, std::string_view key, std::string_view pin);

    // The lock is on (for as long as this gate lives, i.e. until the share restarts).
    bool locked() const;
    // Refused hellos since the share started; kShareLockFailures at most.
    std::uint32_t failures() const;

private:
    mutable std::mutex mutex_;
    std::uint32_t failures_ = 0;
};

}  // namespace wb::host::share
