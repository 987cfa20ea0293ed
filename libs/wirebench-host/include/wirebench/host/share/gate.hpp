#pragma once
// The hello's key check and the brakes on guessing it.
//
// The key and the PIN are compared as SHA-256 digests in constant time, so neither the position
// of the first wrong byte nor the secret's length shows in the time an answer takes; an empty key
// or PIN never matches. Refused hellos are counted per source address: from the fifth failure on
// an address waits 30 s, doubling with every further failure up to 15 minutes. 50 failures from
// any addresses within 10 minutes lock the whole share for 15 minutes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <deque>
#include <string>
#include <string_view>

namespace wb::host::share {

// True when `given` equals `secret`; false whenever either is empty. Takes the same time for
// every wrong text of any length.
bool secret_matches(std::string_view given, std::string_view secret);

// True when `given` equals the key, or the PIN when one is set. Both comparisons are made
// whenever a PIN exists.
bool hello_key_matches(std::string_view given, std::string_view key, std::string_view pin);

inline constexpr std::uint32_t kFailuresBeforeWait = 5;
inline constexpr std::chrono::seconds kFirstWait{30};
inline constexpr std::chrono::seconds kLongestWait{15 * 60};
inline constexpr std::uint32_t kShareLockFailures = 50;
inline constexpr std::chrono::seconds kShareLockWindow{10 * 60};
inline constexpr std::chrono::seconds kShareLockTime{15 * 60};

class HelloGate {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    enum class Admission : std::uint8_t {
        Open,         // compare the key
        SourceWaits,  // this address failed too often; nothing is compared
        ShareLocked,  // the whole share is locked; nothing is compared
    };

    // `clock` is steady_clock::now unless a test hands its own.
    explicit HelloGate(Clock clock = {});

    // Whether a hello from this source may be checked now.
    Admission admit(std::string_view source);
    // A refused hello: counts it for the source and towards the share-wide lock.
    void record_failure(std::string_view source);
    // An accepted hello clears the source's count.
    void record_success(std::string_view source);

    // The share-wide lock is on now.
    bool locked();
    // Refused hellos since the share started.
    std::uint32_t failures() const;
    // Seconds (rounded up) until the source may try again; 0 when it may.
    std::uint32_t wait_seconds(std::string_view source);

private:
    struct Source {
        std::uint32_t failures = 0;
        std::chrono::steady_clock::time_point blocked_until{};
    };
    void prune(std::chrono::steady_clock::time_point now);
    bool locked_at(std::chrono::steady_clock::time_point now);

    Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Source, std::less<>> sources_;
    std::deque<std::chrono::steady_clock::time_point> recent_;  // failures inside the lock window
    std::chrono::steady_clock::time_point locked_until_{};
    bool ever_locked_ = false;
    std::uint32_t failures_ = 0;
};

}  // namespace wb::host::share
