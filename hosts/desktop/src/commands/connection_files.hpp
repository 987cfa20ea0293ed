#pragma once
// The pure parts of moving a connection between the store and a file the user chose: the file
// name the save dialog suggests, the suffix a chosen path is given, and which secret members a
// shared file leaves out.

#include "wirebench/host/records/connection.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wb::desktop {

// Every connection file ends in this (15 characters).
inline constexpr std::string_view kConnectionFileSuffix = ".wirebench.json";

// The connection's name with each of " * / : < > ? \ | replaced by "_", a trailing
// ".wirebench.json" (any ASCII case) dropped, and ".wirebench.json" appended.
std::string suggested_connection_file_name(std::string_view name);

// The path with a final component that ends in ".wirebench.json": "plant", "plant.json" and
// "plant.JSON" become "plant.wirebench.json", "plant.txt" becomes "plant.txt.wirebench.json".
// A path without a final component, or one that is not UTF-8, is kept as it is.
std::filesystem::path ensure_connection_suffix(std::filesystem::path path);

// The members a redacted copy of the record left out, as paths of keys and indices below
// "connection" and "settings" ("connection.password", "settings.users[0].token"), in record
// order.
std::vector<std::string> left_out_secret_members(const host::Connection& original, const host::Connection& redacted);

}  // namespace wb::desktop
