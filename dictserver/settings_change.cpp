/*
 * Compares two configs setting by setting and joins what differs into one line of text.
 * Differences collect in one list in a fixed order: server settings, [TLS], [Metrics], then roots.
 * Nothing here walks the fields of Config by itself, so a new setting needs its own compare call,
 * or a change to it goes unreported.
 */
#include "dictserver/settings_change.h"

#include <vector>

#include "base/text.h"

namespace dictserver {
namespace {

// The pointer leads into roots itself, so it holds only while that vector is alive and unmodified.
// Names match exactly, case included, and the first match wins.
const Root* Find(const std::vector<Root>& roots, const std::string& name) {
  for (const Root& root : roots) {
    if (root.name == name) return &root;
  }
  return nullptr;
}

}  // namespace

std::string DescribeChanges(const Config& before, const Config& after,
                            const std::optional<CertificateState>& certificate_before,
                            const std::optional<CertificateState>& certificate_after) {
  std::vector<std::string> changes;
  // Both sides arrive as text, so a difference that the formatting hides counts as no change.
  auto compare = [&](const std::string& key, const std::string& old_value,
                     const std::string& new_value, const char* note = "") {
    if (old_value != new_value)
      changes.push_back(key + " " + old_value + " -> " + new_value + note);
  };
  const char* kept = " (kept until a restart)";
  compare("Listen", before.listen, after.listen, kept);
  compare("Port", std::to_string(before.port), std::to_string(after.port), kept);
  compare("MaxSessions", std::to_string(before.max_sessions), std::to_string(after.max_sessions));
  // Takes what PerPeerLimit() returns on each side, so an entry appears only when that result
  // differs.
  compare("MaxSessionsPerPeer", std::to_string(before.PerPeerLimit()),
          std::to_string(after.PerPeerLimit()));
  compare("PeerPrefix6", std::to_string(before.peer_prefix6), std::to_string(after.peer_prefix6));
  compare("HandshakeTimeout", base::Seconds(before.handshake_timeout),
          base::Seconds(after.handshake_timeout));
  compare("MessageTimeout", base::Seconds(before.message_timeout),
          base::Seconds(after.message_timeout));
  compare("IdleTimeout", base::Seconds(before.idle_timeout), base::Seconds(after.idle_timeout));
  compare("LoginIdleTimeout", base::Seconds(before.login_idle_timeout),
          base::Seconds(after.login_idle_timeout));
  compare("MaxMessage", std::to_string(before.max_message), std::to_string(after.max_message));
  // Accepted connections take the probes from the listening socket, set once at the start.
  compare("KeepaliveIdle", std::to_string(before.keepalive.idle_before_probe.count()),
          std::to_string(after.keepalive.idle_before_probe.count()), kept);
  compare("KeepaliveInterval", std::to_string(before.keepalive.probe_interval.count()),
          std::to_string(after.keepalive.probe_interval.count()), kept);
  compare("KeepaliveProbes", std::to_string(before.keepalive.probes),
          std::to_string(after.keepalive.probes), kept);
  // Stands in for a missing section, so that the two references below can be bound, and read
  // further down, without dereferencing an empty optional.
  const TlsConfig no_tls;
  const TlsConfig& tls_before = before.tls ? *before.tls : no_tls;
  const TlsConfig& tls_after = after.tls ? *after.tls : no_tls;
  // A section that comes or goes gives one entry, not one more for each of its keys.
  if (before.tls.has_value() != after.tls.has_value()) {
    changes.push_back(after.tls ? "[TLS] added" : "[TLS] removed");
  } else {
    compare("[TLS] Certificate", tls_before.certificate, tls_after.certificate);
    compare("[TLS] Key", tls_before.key, tls_after.key);
    compare("[TLS] ClientCA", tls_before.client_ca, tls_after.client_ca);
  }
  // Only the same path with another fingerprint counts as a renewal; a changed path was already
  // named by the comparison above.
  if (certificate_before && certificate_after && tls_before.certificate == tls_after.certificate &&
      certificate_before->fingerprint != certificate_after->fingerprint) {
    changes.push_back("[TLS] Certificate renewed: expires " + certificate_before->expiry + " -> " +
                      certificate_after->expiry);
  }
  const MetricsConfig no_metrics{"", 0};
  const MetricsConfig& metrics_before = before.metrics ? *before.metrics : no_metrics;
  const MetricsConfig& metrics_after = after.metrics ? *after.metrics : no_metrics;
  if (before.metrics.has_value() != after.metrics.has_value()) {
    // The std::string is needed: a literal and the pointer kept cannot be added.
    changes.push_back(after.metrics ? std::string("[Metrics] added") + kept
                                    : std::string("[Metrics] removed") + kept);
  } else {
    compare("[Metrics] Listen", metrics_before.listen, metrics_after.listen, kept);
    compare("[Metrics] Port", std::to_string(metrics_before.port),
            std::to_string(metrics_after.port), kept);
  }
  // Roots are matched by name, not position, so reordering them reports nothing. Going from A, B
  // to B, C gives "C" added here and "A" removed in the next loop; a renamed root likewise shows
  // as one added and one removed.
  for (const Root& root : after.roots) {
    const Root* old = Find(before.roots, root.name);
    if (old == nullptr) {
      changes.push_back("root \"" + root.name + "\" added");
    } else if (old->folder != root.folder) {
      changes.push_back("root \"" + root.name + "\" moved");
    }
  }
  for (const Root& root : before.roots) {
    if (Find(after.roots, root.name) == nullptr) {
      changes.push_back("root \"" + root.name + "\" removed");
    }
  }
  if (changes.empty()) return "nothing changed";
  std::string text;
  // text is empty only before the first entry, so the separator goes between entries and never
  // leads.
  for (const std::string& change : changes) text += (text.empty() ? "" : "; ") + change;
  return text;
}

}  // namespace dictserver
