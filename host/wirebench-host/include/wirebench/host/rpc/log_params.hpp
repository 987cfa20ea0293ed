#pragma once
// The value-log records that router parameters carry, for the record kit:
//   LogEntryType  "ioRead", "ioWrite", "stateChange", "event", "system"
//   LogMarkLevel  "info", "warning", "error"
//   LogQuery      {"fromMs", "toMs", "variable", "textContains", "types", "marksOnly",
//                  "showIgnored", "limit", "offset"}, every member optional (absent or null: no
//                  filter; the two flags false); a member of the wrong kind or an unknown entry
//                  type makes the whole query unreadable.

#include "wirebench/core/json/record.hpp"
#include "wirebench/log/log_store.hpp"

namespace wb::log {

const json::Enum& json_enum(json::Tag<LogEntryType>);
const json::Enum& json_enum(json::Tag<LogMarkLevel>);
const json::Record& json_record(json::Tag<LogQuery>);

}  // namespace wb::log
