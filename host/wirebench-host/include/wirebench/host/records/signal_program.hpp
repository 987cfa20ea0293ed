#pragma once
// The JSON form of a connection's signal program (the records live in core's signal_program.hpp,
// their evaluation in signal_gen.hpp):
//
//   json::from_text<SignalProgram>(text), json::from_bytes<...>, json::from_value<...>
//   json::to_text(program, json::Style::Pretty), serialize(program)
//
// SignalProgram, Channel and Segment are records without required members: an object (unknown
// keys skipped, a key twice fails) or an array of their values in member order; {} is a complete
// record of each kind. Numbers accept any JSON number ("f64"), `seed` only integers ("u64").
// A point is an array of exactly two numbers [position, value]. `wave` is a Waveform name.
//
// Output is tagged by its "type" member, which may stand anywhere in the object: {"type":
// "float"}, {"type": "integer"}, {"type": "bool", "threshold": 0.5}; members the kind does not
// have are ignored. As an array: the type first, then (bool only) the threshold. It is always
// written with "type" first and, for bool only, "threshold".
//
// Written with every member of every record in member order; a number that is not finite as null.

#include "wirebench/core/json/record.hpp"
#include "wirebench/core/signal_program.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace wb {

const json::Record& json_record(json::Tag<SignalProgram>);
const json::Record& json_record(json::Tag<Channel>);
const json::Record& json_record(json::Tag<Segment>);
const json::Codec& json_codec(json::Tag<Output>);
const json::Codec& json_codec(json::Tag<SignalPoint>);
const json::Enum& json_enum(json::Tag<Waveform>);

}  // namespace wb

namespace wb::host {

// The program a session of this connection runs, or none: none without a program, when it is
// disabled, or when no channel is usable (enabled, with a variable name and a segment).
// Otherwise a copy of the whole program, unusable channels included.
std::optional<SignalProgram> active_signal_program(const std::optional<SignalProgram>& program);

// The program as a JSON value (keys then ordered by bytes, like every JSON value's).
nlohmann::json serialize(const SignalProgram& program);

}  // namespace wb::host
