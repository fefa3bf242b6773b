// dictserver's log: one line per event on standard error, each with the severity prefix journald
// reads (<6> for information, <4> for a warning), and the pieces a line is made of.
//
// A line goes out in one write, so that the lines of several threads never mix; a lost log
// (standard error closed by its reader) is ignored. Fields that come from a peer (path, user, the
// outcome that quotes them) go through Printable, so that no field can fake another. Thread-safe.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "engine/ace.h"

namespace dictserver {

enum class Severity { kInfo = 6, kWarning = 4 };

void Log(Severity severity, const std::string& line);

// A field of a log line: printable ASCII as it is, the quote and every other byte as \xNN, the
// backslash as \\; cut at protocol::kQuotedBytes, with "..." after a cut.
std::string Printable(const std::string& text);

// "HOST:PORT"; IPv6 in brackets.
std::string EndpointName(const asio::ip::tcp::endpoint& endpoint);

// A duration as settings write it, e.g. "0.5 s".
std::string Seconds(std::chrono::milliseconds duration);

// The outcome a session's line gives for an open request refused with code, e.g.
// "failed: not found".
std::string OutcomeOf(UNSIGNED32 code);

}  // namespace dictserver
