#include "dictserver/log.h"

#include <sys/stat.h>
#include <sys/uio.h>
// The journal's own fields say where a line was logged from; ours say what happened.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/wire.h"

namespace dictserver {
namespace {

namespace protocol = ace::protocol;

// Whether standard error is the journal's stream, as $JOURNAL_STREAM ("DEVICE:INODE") says. A
// redirected standard error (a file, a pipe) keeps the variable but not the identity.
bool ToJournal() {
  static const bool to_journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat error_stream {};
    unsigned long long device = 0;
    unsigned long long inode = 0;
    return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           fstat(STDERR_FILENO, &error_stream) == 0 && error_stream.st_dev == device &&
           error_stream.st_ino == inode;
  }();
  return to_journal;
}

void WriteLine(Severity severity, const std::string& line) {
  std::string out = "<" + std::to_string(static_cast<int>(severity)) + ">" + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);  // one write: lines of threads do not mix
}

// fields are "NAME=value"; MESSAGE and PRIORITY come first. Waits for the reader.
void Write(Severity severity, const std::string& line, const std::vector<std::string>& fields) {
  if (ToJournal()) {
    std::vector<std::string> all = {"MESSAGE=" + line,
                                    "PRIORITY=" + std::to_string(static_cast<int>(severity)),
                                    "SYSLOG_IDENTIFIER=dictserver"};
    all.insert(all.end(), fields.begin(), fields.end());
    std::vector<iovec> pieces;
    pieces.reserve(all.size());
    for (std::string& field : all) pieces.push_back({field.data(), field.size()});
    if (sd_journal_sendv(pieces.data(), static_cast<int>(pieces.size())) == 0) return;
  }
  WriteLine(severity, line);
}

// How much the log holds for a slow reader, about 400 session lines; beyond it lines are dropped.
constexpr size_t kMaxQueuedBytes = size_t{64} * 1024;
// How long the end of the process waits for the lines still queued.
constexpr auto kFlushBound = std::chrono::seconds(1);

// The lines still to be written, and the one thread that writes them, so that a reader that is
// slow holds up that thread alone. It is the only sender to the journal, too: libsystemd shares
// its socket between threads through atomics that ThreadSanitizer cannot see.
class Writer {
 public:
  static Writer& Process() {
    static Writer* writer = new Writer;  // used by threads until the process ends
    return *writer;
  }

  void Add(Severity severity, std::string line, std::vector<std::string> fields) {
    size_t size = line.size();
    for (const std::string& field : fields) size += field.size();
    {
      std::lock_guard lock(mutex_);
      if (!running_) return Write(severity, line, fields);  // no thread: write as it comes
      if (queued_bytes_ + size > kMaxQueuedBytes) {
        ++dropped_;
        return;
      }
      queued_bytes_ += size;
      queue_.push_back({severity, std::move(line), std::move(fields), size});
    }
    changed_.notify_all();
  }

  void Flush() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kFlushBound, [this] { return Idle(); });
  }

 private:
  struct Entry {
    Severity severity;
    std::string line;
    std::vector<std::string> fields;
    size_t size;
  };

  Writer() {
    try {
      std::thread([this] { Serve(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      // Without a thread every line is written as it comes.
    }
  }

  bool Idle() const { return queue_.empty() && dropped_ == 0 && !writing_; }

  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      writing_ = false;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !queue_.empty() || dropped_ != 0; });
      writing_ = true;
      if (queue_.empty()) {
        // The reader has caught up with what was kept: it learns what it missed.
        const size_t dropped = std::exchange(dropped_, 0);
        lock.unlock();
        Write(Severity::kWarning,
              "dictserver: dropped " + std::to_string(dropped) + " log line" +
                  (dropped == 1 ? "" : "s") + ", as the reader of the log was slow",
              {});
      } else {
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= entry.size;
        lock.unlock();
        Write(entry.severity, entry.line, entry.fields);
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> queue_;
  size_t queued_bytes_ = 0;
  size_t dropped_ = 0;  // since the last line that told of dropped ones
  bool writing_ = false;
  bool running_ = false;
};

void Send(Severity severity, std::string line, std::vector<std::string> fields) {
  Writer::Process().Add(severity, std::move(line), std::move(fields));
}

}  // namespace

void Log(Severity severity, const std::string& line) { Send(severity, line, {}); }

void StartLog() { Writer::Process(); }

void FlushLog() { Writer::Process().Flush(); }

void Log(Severity severity, const SessionLine& session) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", session.duration.count());
  const std::string peer = EndpointName(session.peer);
  const std::string path = Printable(session.path);
  const std::string user = Printable(session.user);
  const std::string outcome = Printable(session.outcome);
  const std::string tls = session.tls.empty() ? "no" : session.tls;
  const std::string version = tls.substr(0, tls.find(','));
  Send(severity,
       "peer=" + peer + " tls=" + tls + " path=\"" + path + "\" user=\"" + user + "\" outcome=\"" +
           outcome + "\" duration=" + seconds + "s",
       {"DICTSERVER_PEER=" + peer, "DICTSERVER_USER=" + user, "DICTSERVER_PATH=" + path,
        "DICTSERVER_OUTCOME=" + outcome, std::string("DICTSERVER_DURATION=") + seconds,
        "DICTSERVER_TLS=" + version,
        std::string("DICTSERVER_RESUMED=") + (version != tls ? "yes" : "no")});
}

std::string Printable(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text.substr(0, protocol::kQuotedBytes)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f || c == '"') {
      out += {'\\', 'x', kDigits[c >> 4], kDigits[c & 15]};
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (text.size() > protocol::kQuotedBytes) out += "...";
  return out;
}

std::string EndpointName(const asio::ip::tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

std::string OutcomeOf(const ace::Status& failure) {
  if (failure.severity == Severity::kWarning) return "failed: " + failure.text;
  switch (failure.code) {
    case ace::code::kNotServed:
      return "refused: not served";
    case ace::code::kNotFound:
      return "failed: not found";
    case ace::code::kNotADictionary:
      return "failed: not a dictionary";
    case ace::code::kDamagedDictionary:
      return "failed: damaged dictionary";
    case ace::code::kPermissionDenied:
      return "failed: permission denied";
    case ace::code::kNotAFolder:
      return "failed: not a folder";
    case ace::code::kInvalidArgument:
      return "failed: invalid path";
    default:
      return "failed: error " + std::to_string(failure.code);
  }
}

}  // namespace dictserver
