#pragma once
// Every page request enters here: the guard refuses two callers outright, times the rest and
// hands them to the dispatcher of the command table. A dispatch of 200 ms or more leaves a
// "slow-command" record in the performance log.
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/caller_rules.h"
#include "core/command.h"

namespace k4 {

// Returns true when the request was answered or taken over; false only for an unknown name,
// which the caller then rejects with `not_found_text`.
bool guarded_invoke_handler(App& app, Request&& request);
bool invoke_handler(App& app, Request&& request);

// Answers the request, rejecting unknown names: the entry every transport uses.
void dispatch_request(App& app, Request&& request);

// The slow-command record line: {"at":…,"command":"…","ms":…,"type":"slow-command"}.
std::string slow_command_record(std::uint64_t at_ms, std::string_view command, std::uint64_t ms);
// Whether a dispatch of that many nanoseconds is slow (200 ms and more).
bool is_slow_dispatch(std::uint64_t nanoseconds);



}  // namespace k4
