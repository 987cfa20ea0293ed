#pragma once
// Identifiers of stored records (snapshots, recordings, connections).

#include <string>

namespace wb::host {

// A random version 4 UUID from the operating system's secure random source, as 36 lower-case
// characters with hyphens (8-4-4-4-12).
std::string new_uuid_v4();

}  // namespace wb::host
