#pragma once
// What the drivers' tests look at while a session runs: the value a variable had in a poll or in
// the host's last publication, and bounded rounds of polls or engine cycles until one shows up.

#include "wirebench/core/io.hpp"
#include "wirebench/core/session_engine.hpp"
#include "wirebench/testing/fake_engine_host.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace wb::testing {

// The value of `name` among `values`; `absent` when it is not there.
nlohmann::json value_of(const std::vector<ValueUpdate>& values, const std::string& name,
                        const nlohmann::json& absent = "<absent>");

// The value of `name` in the host's last publication; "<none>" before any, "<absent>" when the
// publication does not carry it.
nlohmann::json published(const FakeEngineHost& host, const std::string& name);

// Runs engine cycles until the host was given `want` for `name`; false when a cycle failed or
// none showed it within `limit`.
Task<bool> cycle_until(SessionEngine<FakeEngineHost>& engine, FakeEngineHost& host, IoSession& session,
                       const std::string& name, const nlohmann::json& want,
                       Duration limit = std::chrono::seconds(10));

// Polls up to ten times until a poll answers `want` for `name`.
Task<bool> poll_until(IoSession& session, const std::string& name, const nlohmann::json& want);

}  // namespace wb::testing
