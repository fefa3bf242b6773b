// dictserver's log: one line per event on standard error, each with the severity prefix journald
// reads (<6> for information, <4> for a warning), and the pieces a line is made of.
//
// When standard error is the journal's stream ($JOURNAL_STREAM names its device and inode, as
// systemd sets it), each event goes to the journal itself instead, as MESSAGE (the same line,
// without the prefix) and PRIORITY, and a session's line also as fields to filter on:
// DICTSERVER_PEER, DICTSERVER_USER, DICTSERVER_PATH, DICTSERVER_OUTCOME, DICTSERVER_DURATION (in
// seconds), DICTSERVER_TLS (the version, or "no") and DICTSERVER_RESUMED ("yes" or "no"). If the
// journal cannot take an event, it goes to standard error as a line.
//
// A line goes out in one write, so that the lines of several threads never mix; a lost log
// (standard error closed by its reader) is ignored. Lines are written by a thread of the log's
// own, so that Log never waits for the reader: when it is slow, up to 64 KiB of lines wait for
// it, further ones are dropped and counted, and once it has caught up a warning says how many
// ("dictserver: dropped 12 log lines, as the reader of the log was slow"). That thread writes
// the first line after a quiet spell at once, and while lines keep coming, what came in the
// last 20 ms in one go (lines to standard error a few to a write), so that a busy server wakes
// it once per batch rather than once per line. Fields that come from a
// peer (path, user, the outcome that quotes them) go through Printable, in the line and in the
// journal's fields alike, so that no field can fake another. Thread-safe.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "protocol/codes.h"
#include "protocol/error.h"

namespace dictserver {

using Severity = ace::Severity;

void Log(Severity severity, const std::string& line);

// Starts the log's thread, which the first Log starts otherwise; a server starts it before it
// serves, so that its threads are all there from the start.
void StartLog();

// Waits until the lines logged so far are written, or a second has passed (a reader that does
// not read must not hold up the end of the process).
void FlushLog();

// What a session's one line says.
struct SessionLine {
  asio::ip::tcp::endpoint peer;
  std::string tls;  // "TLSv1.3", "TLSv1.3,resumed", or empty without TLS
  std::string path;
  std::string user;
  std::string outcome;
  std::chrono::duration<double> duration;
};

// Logs a session's end: "peer=127.0.0.1:40412 tls=no path=\"D:\\DATA\\X.ADD\" user=\"bob\"
// outcome=\"ok, goodbye\" duration=0.012s", with its fields in the journal.
void Log(Severity severity, const SessionLine& session);

// A field of a log line: printable ASCII as it is, the quote and every other byte as \xNN, the
// backslash as \\; cut at protocol::kQuotedBytes, with "..." after a cut.
std::string Printable(const std::string& text);

// "HOST:PORT"; IPv6 in brackets.
std::string EndpointName(const asio::ip::tcp::endpoint& endpoint);

// The outcome a session's line gives for an open request refused with failure, e.g.
// "failed: not found"; one the operator may have to act on (a warning) with its whole reason.
std::string OutcomeOf(const ace::Status& failure);

}  // namespace dictserver
