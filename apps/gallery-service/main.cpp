// gallery-service: a local stand-in of the gallery service.
//
//   gallery-service --listen HOST:PORT --data DIR [--tls-cert PEM --tls-key PEM] ...
//   gallery-service add-account EMAIL --password-stdin --data DIR [--first-name NAME]
//
// The first form serves until SIGINT or SIGTERM, after printing "listening: URL" and
// "locator: URL" on standard output.
#include "HttpServer.h"
#include "Pages.h"
#include "Service.h"
#include "Store.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

// "HOST:PORT", "[V6]:PORT" or ":PORT" (all interfaces).
bool splitListen(const std::string& text, std::string& host, int& port) {
  // The last colon separates the port, so the colons of a bracketed IPv6 address stay with the
  // host: "[::1]:8080" gives "::1" and 8080.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  std::string p = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The whole rest must be digits of a number in range: "80x" stops early, an empty port fails to
  // parse and "-1" is out of range. Host and port may already have been overwritten when this
  // returns false.
  return ec == std::errc() && end == p.data() + p.size() && port >= 0 && port <= 65535;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The comparison lets start equal the size, as it does after a trailing comma; that last round
  // finds an empty item and stops. "en_US,,fr_FR," yields two items, and spaces are kept as part
  // of an item.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                      : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void removeLeftovers(const std::filesystem::path& tmp) {
  std::error_code ec;
  // With the error code given, a folder that cannot be opened yields an empty range and no
  // exception. Only entries directly in the folder are looked at, and those without the .part
  // extension stay.
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
    if (entry.path().extension() == ".part") std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"gallery-service: a local stand-in of the gallery service"};
  app.require_subcommand(0, 1);

  std::string listen;
  std::string dataDir;
  std::string tlsCert, tlsKey;
  std::int64_t sessionTtl = 3600;
  std::string locales;
  std::int64_t maxVideoSize = 50'000'000;
  std::int64_t maxUploadSize = 4LL << 30;
  std::size_t threads = 64;
  std::string updateListFile;
  std::string updateBundleName = "OrvaneGalleryExport";
  std::size_t minPassword = 6;
  bool testScripting = false;
  bool verbose = false;
  app.add_option("--listen", listen, "HOST:PORT to serve on (port 0: any free port)");
  app.add_option("--data", dataDir, "folder of the database and the uploaded files");
  app.add_option("--tls-cert", tlsCert, "PEM certificate: serve HTTPS");
  app.add_option("--tls-key", tlsKey, "PEM private key of the certificate");
  app.add_option("--session-ttl", sessionTtl, "seconds a session may stay unused")
      ->check(CLI::PositiveNumber);
  app.add_option("--locales", locales, "comma-separated locales served (en_US,fr_FR,...)");
  app.add_option("--max-video-size", maxVideoSize, "largest movie, in bytes")
      ->check(CLI::PositiveNumber);
  app.add_option("--max-upload-size", maxUploadSize, "largest uploaded file, in bytes")
      ->check(CLI::PositiveNumber);
  app.add_option("--threads", threads, "worker threads (one per open connection)")
      ->check(CLI::Range(std::size_t{2}, std::size_t{1024}));
  app.add_option("--update-list", updateListFile, "property list served as the update list");
  app.add_option("--update-bundle-name", updateBundleName,
                 "bundle name of the default update list's entry");
  app.add_option("--min-password-length", minPassword, "shortest password taken");
  app.add_flag("--enable-test-scripting", testScripting, "serve the /_test/ scripting addresses");
  app.add_flag("--verbose", verbose, "log every request to standard error");

  CLI::App* add = app.add_subcommand("add-account", "create an account");
  std::string email, firstName, addData;
  bool passwordStdin = false;
  add->add_option("email", email, "the account's e-mail address")->required();
  add->add_flag("--password-stdin", passwordStdin, "read the password from standard input")
      ->required();
  add->add_option("--data", addData, "folder of the database")->required();
  add->add_option("--first-name", firstName, "the account holder's first name");
  add->add_option("--min-password-length", minPassword, "shortest password taken");

  CLI11_PARSE(app, argc, argv);

  try {
    if (add->parsed()) {
      std::filesystem::create_directories(addData);
      std::string password;
      if (!std::getline(std::cin, password) && password.empty()) {
        std::cerr << "gallery-service: no password on standard input\n";
        return 1;
      }
      if (!password.empty() && password.back() == '\r') password.pop_back();
      gallery::Store store(addData);
      gallery::ServiceConfig config;
      config.dataDir = addData;
      config.minPasswordLength = minPassword;
      gallery::GalleryService service(config, store);
      switch (service.addAccount(email, firstName, password, false)) {
        case gallery::AccountResult::kCreated:
          std::cout << "account created: " << email << "\n";
          return 0;
        case gallery::AccountResult::kDuplicate:
          std::cerr << "gallery-service: an account with this address exists: " << email << "\n";
          return 1;
        case gallery::AccountResult::kInvalidEmail:
          std::cerr << "gallery-service: not a valid e-mail address: " << email << "\n";
          return 1;
        case gallery::AccountResult::kPasswordTooShort:
          std::cerr << fmt::format("gallery-service: the password needs at least {} characters\n",
                                   minPassword);
          return 1;
      }
      return 1;
    }

    gallery::HttpOptions options;
    if (listen.empty() || dataDir.empty()) {
      std::cerr << "gallery-service: --listen and --data are required\n" << app.help();
      return 2;
    }
    if (!splitListen(listen, options.host, options.port)) {
      std::cerr << "gallery-service: --listen wants HOST:PORT, got " << listen << "\n";
      return 2;
    }
    if (maxVideoSize > maxUploadSize) {
      // Clients would be told movies may be larger than any upload the service takes.
      std::cerr << fmt::format(
          "gallery-service: --max-video-size ({}) is larger than --max-upload-size ({})\n",
          maxVideoSize, maxUploadSize);
      return 2;
    }
    if (testScripting && !gallery::HttpServer::testHooksCompiledIn()) {
      std::cerr << "gallery-service: this build has no test scripting (OV_TEST_HOOKS off)\n";
      return 2;
    }
    if (!tlsCert.empty()) options.tlsCert = tlsCert;
    if (!tlsKey.empty()) options.tlsKey = tlsKey;
    options.testScripting = testScripting;
    options.verbose = verbose;
    options.threads = threads;
    options.updateBundleName = updateBundleName;
    if (!updateListFile.empty()) {
      std::string text;
      std::ifstream in(updateListFile, std::ios::binary | std::ios::ate);
      if (in) {
        text.resize(static_cast<std::size_t>(in.tellg()));
        in.seekg(0);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        if (!in) text.clear();
      }
      if (!gallery::isUpdateList(text)) {
        std::cerr << "gallery-service: " << updateListFile
                  << " is not a property list with a dictionary at the top\n";
        return 2;
      }
      options.updateList = text;
    }

    std::filesystem::create_directories(dataDir);
    gallery::ServiceConfig config;
    config.dataDir = dataDir;
    config.sessionTtl = sessionTtl;
    config.locales = locales.empty() ? gallery::defaultLocales() : splitList(locales);
    config.maxVideoSize = maxVideoSize;
    config.maxUploadBytes = maxUploadSize;
    config.minPasswordLength = minPassword;
    gallery::Store store(dataDir);
    gallery::GalleryService service(config, store);
    removeLeftovers(service.tempDir());

    // Signals go to one waiting thread, which stops the server; workers never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    gallery::HttpServer server(service, options);
    std::string error;
    if (!server.bind(error)) {
      std::cerr << "gallery-service: " << error << "\n";
      return 1;
    }
    std::thread waiter([&] {
      int sig = 0;
      sigwait(&signals, &sig);
      server.stop();
    });
    std::cout << "listening: " << server.baseUrl() << "\n"
              << "locator: " << gallery::GalleryService::locatorUrl(server.baseUrl()) << "\n"
              << std::flush;
    bool ok = server.run();
    // Wake the waiter when the server ended on its own.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "gallery-service: " << e.what() << "\n";
    return 1;
  }
}
