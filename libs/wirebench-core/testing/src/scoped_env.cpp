/*
 * Sets an environment variable, or unsets it when given no value, and on destruction restores the
 * earlier value or its absence.
 */
#include "wirebench/testing/scoped_env.hpp"

#include <cstdlib>

namespace wb::testing {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

}  // namespace wb::testing
