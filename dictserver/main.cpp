// dictserver: serves data dictionaries and folders of free tables to the engine's remote server.
//
//   dictserver --config FILE         serve, in the foreground, until SIGTERM or SIGINT; SIGHUP
//                                    reads FILE again
//   dictserver --check-config FILE   check a settings file, say what is wrong, exit 0 or 1
//   dictserver --version
// Bad usage exits 2.
//
// Its first line on standard output is "listening on HOST:PORT"; each session ends with one
// line on standard error (see server.h). Settings: see config.h and dictserver.ini(5).
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <system_error>

#include "dictionary/dictionary.h"
#include "dictserver/config.h"
#include "dictserver/log.h"
#include "dictserver/server.h"
#include "dictserver/server_tls.h"

namespace {

constexpr int kBadUsage = 2;

// Each session is a socket: let the server have as many as the system allows this process.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Reports every problem of the file in one run: its sections' and, when [TLS] names its files,
// whether they make a server certificate and key.
int Check(const std::string& file) {
  std::vector<std::string> errors;
  dictserver::Config config = dictserver::LoadConfig(file, &errors);
  std::string certificate;
  if (config.tls) {
    try {
      dictserver::MakeTlsContext(*config.tls);
      certificate =
          file + ": [TLS] Key matches Certificate; " + dictserver::DescribeCertificate(*config.tls);
    } catch (const dictserver::TlsSetupError& e) {
      errors.push_back(file + ": " + e.what());
      // The key is checked first: a certificate that cannot be read either is told too.
      try {
        dictserver::DescribeCertificate(*config.tls);
      } catch (const dictserver::TlsSetupError& certificate_error) {
        if (std::string(certificate_error.what()) != e.what()) {
          errors.push_back(file + ": " + certificate_error.what());
        }
      }
    }
  }
  for (const std::string& error : errors) std::cerr << error << '\n';
  if (!errors.empty()) return 1;
  if (!certificate.empty()) std::cout << certificate << '\n';
  std::cout << file << ": ok" << std::endl;
  return 0;
}

int Serve(const std::string& file) {
  std::vector<std::string> errors;
  dictserver::Config config = dictserver::LoadConfig(file, &errors);
  if (!errors.empty()) {
    for (const std::string& error : errors) std::cerr << error << '\n';
    std::cerr << "dictserver: not started; correct the settings (dictserver --check-config " << file
              << ")\n";
    return 1;
  }
  RaiseOpenFileLimit();
  // The log is standard error: when its reader goes away, writes fail, and the service goes on.
  std::signal(SIGPIPE, SIG_IGN);
  dictserver::StartLog();
  std::unique_ptr<dictserver::Server> server;
  try {
    server = std::make_unique<dictserver::Server>(config, file);
    if (config.tls) {
      dictserver::Log(dictserver::Severity::kInfo,
                      "dictserver: " + dictserver::DescribeCertificate(*config.tls));
    }
  } catch (const dictserver::TlsSetupError& e) {
    std::cerr << file << ": " << e.what()
              << "\ndictserver: not started; correct [TLS] (dictserver --check-config " << file
              << ")\n";
    return 1;
  } catch (const std::system_error& e) {
    std::cerr << "dictserver: cannot serve on " << config.listen << ":" << config.port << " ("
              << e.what() << "); choose another Listen or Port in " << file << '\n';
    return 1;
  }
  try {
    std::cout << "listening on " << server->ListeningOn() << std::endl;
    server->Run();
    dictserver::FlushLog();
  } catch (const std::exception& e) {
    dictserver::FlushLog();
    std::cerr << "<3>dictserver: stopped by an unexpected failure (" << e.what()
              << "); its sessions are closed, start it again\n";
    return 1;
  }
  return 0;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): any other escape is a fault; abort() reports it
int main(int argc, char** argv) {
  CLI::App app("dictserver: serves data dictionaries and folders of free tables");
  std::string config;
  std::string check;
  auto* serve_option = app.add_option("--config", config, "serve with this settings file");
  auto* check_option = app.add_option("--check-config", check, "check this settings file and exit");
  serve_option->excludes(check_option);
  app.set_version_flag("-V,--version", "dictserver (Project1) " PROJECT1_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kBadUsage;
  }
  if (serve_option->count() == 0 && check_option->count() == 0) {
    std::cerr << "dictserver: give --config FILE to serve or --check-config FILE to check it\n";
    return kBadUsage;
  }
  dictionary::LimitSqliteHeap();
  return check_option->count() != 0 ? Check(check) : Serve(config);
}
