#include "dictserver/log.h"

#include <sys/stat.h>
#include <sys/uio.h>
// The journal's own fields say where a line was logged from; ours say what happened.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <climits>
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

std::string StderrLine(Severity severity, const std::string& line) {
  return "<" + std::to_string(static_cast<int>(severity)) + ">" + line + "\n";
}

// Writes text, whole lines, in one write: lines of threads do not mix.
void WriteText(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Sends an event to the journal; false when the journal is not standard error or did not take
// it. fields are "NAME=value"; MESSAGE and PRIORITY come first. Waits for the reader.
bool SendToJournal(Severity severity, const std::string& line,
                   const std::vector<std::string>& fields) {
  if (!ToJournal()) return false;
  std::vector<std::string> all = {"MESSAGE=" + line,
                                  "PRIORITY=" + std::to_string(static_cast<int>(severity)),
                                  "SYSLOG_IDENTIFIER=dictserver"};
  all.insert(all.end(), fields.begin(), fields.end());
  std::vector<iovec> pieces;
  pieces.reserve(all.size());
  for (std::string& field : all) pieces.push_back({field.data(), field.size()});
  return sd_journal_sendv(pieces.data(), static_cast<int>(pieces.size())) == 0;
}

// How much the log holds for a slow reader, about 400 session lines; beyond it lines are dropped.
constexpr size_t kMaxQueuedBytes = size_t{64} * 1024;
// Once it has written, the log's thread lets lines gather this long before it writes again, so
// that a busy server wakes it once per batch rather than once per line; a quiet one, at once.
constexpr auto kBatchTime = std::chrono::milliseconds(20);
// Lines queued beyond this wake it before the batch time is up, so that none is dropped for the
// wait.
constexpr size_t kEarlyWakeBytes = kMaxQueuedBytes / 2;
// Lines written to standard error together fit one atomic write to a pipe.
constexpr size_t kMaxWriteBytes = PIPE_BUF;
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
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!running_) return Write({severity, std::move(line), std::move(fields), size});
      if (queued_bytes_ + size > kMaxQueuedBytes) {
        ++dropped_;
        return;
      }
      queued_bytes_ += size;
      queue_.push_back({severity, std::move(line), std::move(fields), size});
      wake = quiet_ || queued_bytes_ >= kEarlyWakeBytes;
    }
    if (wake) work_.notify_one();
  }

  void Flush() {
    std::unique_lock lock(mutex_);
    ++flushing_;
    work_.notify_one();
    written_.wait_for(lock, kFlushBound, [this] { return Idle(); });
    --flushing_;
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
  bool HasWork() const { return !queue_.empty() || dropped_ != 0; }

  // Waits for lines: without end while the server is quiet, else for the rest of the batch time
  // (a flush or a queue that grows long ends it early).
  void WaitForWork(std::unique_lock<std::mutex>& lock) {
    const auto batch_end = std::chrono::steady_clock::now() + kBatchTime;
    work_.wait_until(lock, batch_end,
                     [this] { return flushing_ > 0 || queued_bytes_ >= kEarlyWakeBytes; });
    if (HasWork()) return;
    quiet_ = true;
    work_.wait(lock, [this] { return HasWork(); });
    quiet_ = false;
  }

  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      writing_ = false;
      written_.notify_all();
      WaitForWork(lock);
      writing_ = true;
      std::deque<Entry> batch;
      batch.swap(queue_);
      queued_bytes_ = 0;
      // Lines dropped since the last batch were dropped after it: they are told of after it.
      const size_t dropped = std::exchange(dropped_, 0);
      lock.unlock();
      WriteAll(batch);
      if (dropped != 0) {
        // The reader has caught up with what was kept: it learns what it missed.
        Write({Severity::kWarning,
               "dictserver: dropped " + std::to_string(dropped) + " log line" +
                   (dropped == 1 ? "" : "s") + ", as the reader of the log was slow",
               {},
               0});
      }
      batch.clear();  // outside the lock
      lock.lock();
    }
  }

  static void Write(const Entry& entry) {
    if (!SendToJournal(entry.severity, entry.line, entry.fields)) {
      WriteText(StderrLine(entry.severity, entry.line));
    }
  }

  // Writes the lines of batch in order, those for standard error a few at a time.
  static void WriteAll(const std::deque<Entry>& batch) {
    std::string text;
    for (const Entry& entry : batch) {
      if (SendToJournal(entry.severity, entry.line, entry.fields)) continue;
      std::string line = StderrLine(entry.severity, entry.line);
      if (!text.empty() && text.size() + line.size() > kMaxWriteBytes) {
        WriteText(text);
        text.clear();
      }
      text += line;
    }
    if (!text.empty()) WriteText(text);
  }

  std::mutex mutex_;
  std::condition_variable work_;     // lines for the log's thread, or a flush
  std::condition_variable written_;  // the log's thread has written what it had
  std::deque<Entry> queue_;
  size_t queued_bytes_ = 0;
  size_t dropped_ = 0;  // since the last line that told of dropped ones
  int flushing_ = 0;    // Flush calls waiting
  bool writing_ = false;
  bool quiet_ = false;  // the log's thread waits for a line without end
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
