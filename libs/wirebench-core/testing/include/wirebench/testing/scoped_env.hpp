#pragma once
// An environment variable set (or unset) for the life of an object, then restored.

#include <optional>
#include <string>

namespace wb::testing {

class ScopedEnv {
public:
    // Sets `name` to `value`, or unsets it when there is no value.
    ScopedEnv(const char* name, std::optional<std::string> value);
    // Gives the variable back its earlier value, or unsets it when it had none.
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace wb::testing
