// Upload benchmark: a batch of items uploaded to gallery-service on loopback through the
// protocol client, against the same uploads sent by one curl process over one connection (a
// config file with "next" entries, curl's streaming -F form), measured in the same run; then one
// large movie and one of a tenth of its size through the client and through curl -F, for the
// time against curl and the growth of the client's peak resident memory with the file's size.
// Also the reading of a large album-list reply. Prints one figure per line as "name: value unit".
//
// Usage: bench_upload_vs_curl --service PATH/gallery-service [--items N] [--item-mb M]
//        [--large-mb M] [--curl PATH] [--albums N]
//        bench_upload_vs_curl --albums-only [--albums N]   (the album-list reading alone)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "BenchProcess.h"
#include "OVLumzaStatus.h"
#include "OVLumzaUpload.h"
#include "Platform/Files.h"
#include "Platform/RunLoop.h"

namespace {

using bench::die;
using bench::runAndWait;

struct Options {
  std::string service;
  std::string curl = "curl";
  int items = 200;
  int itemMB = 2;
  int largeMB = 400;  // the large movie; 0 leaves that part out
  int albums = 10000;
  bool albumsOnly = false;  // only the album-list reading (no service needed)
};

// Only the difference of two calls means anything. The steady clock is used so that a change of
// the system time cannot bend a measurement.
double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The base must come without a trailing slash, since each path brings its own. The curl half in
// main spells out the upload path again, so the two have to agree.
OVURLDictionary urlsFor(const std::string& base) {
  return {{kPartnerLoginXMI_URLString, base + "/xmi/login"},
          {kPartnerQueryXMI_URLString, base + "/xmi/query"},
          {kPartnerUploadXMI_URLString, base + "/xmi/upload"},
          {kPartnerConfigXMI_URLString, base + "/xmi/config"}};
}

// Turns the client's completion callback into a blocking call: completeOperation records the
// result and raises a flag, and wait turns the run loop until it sees that flag. The operation
// number is ignored, so only one operation may be under way at a time.
class Waiter : public OVLumzaCallbackHandler {
 public:
  // Not cleared by wait, so it belongs to the latest operation only after a wait that returned
  // true.
  int32_t status = -1;
  bool done = false;
  void completeOperation(int32_t, int32_t s) override {
    status = s;
    done = true;
  }
  bool progressPercent(int32_t, bool, const OVUploadItemRef&, const OVUploadItemRef&) override {
    return true;
  }
  // The completion must arrive from the run loop, not from inside the call that starts the
  // operation: the flag is cleared here, so an earlier completion would be forgotten and the wait
  // would run out. False means that none came in time.
  bool wait(double seconds) {
    done = false;
    Platform::RunLoop::current().runFor(seconds, [this] { return done; });
    return done;
  }
};

// The document of a body: the text between the document part's header and the next boundary.
std::string documentOf(const OVMultipart::Body& body) {
  const std::string& head = body.head();
  const size_t start = head.find("\r\n\r\n");
  if (start == std::string::npos) return {};
  const size_t end = head.find("\r\n--<<boundary>>", start + 4);
  return head.substr(start + 4, end == std::string::npos ? std::string::npos : end - start - 4);
}

// The client half, run in a child process so that its peak resident memory is its own: `items`
// uploads of `itemPath` as one batch into a new album. Writes "seconds status bodyBytes uploaded"
// to `resultFd` and the last item's document to `documentFile`.
int clientRun(const std::string& base, const std::string& itemPath, int items,
              const std::string& documentFile, int resultFd) {
  OVLumzaUpload client;
  Waiter waiter;
  (void)client.setCallback(&waiter);
  const OVURLDictionary urls = urlsFor(base);
  if (client.setURLStrings(&urls) != 0) return 2;
  (void)client.setPartnerID("276819032681");
  (void)client.setUploadSource("IPHOTO_EXPORT_PLUGIN_1_0");
  if (client.userLogin(std::string("bench@example.com"), std::string("benchpass1")) != 0 ||
      !waiter.wait(30) || waiter.status != 0) {
    return 3;
  }
  OVUploadItemList list;
  for (int i = 0; i < items; ++i) {
    auto item = std::make_shared<OVUploadItem>();
    item->imagePath = itemPath;
    item->caption = "bench";
    list.push_back(item);
  }
  const OVAlbumDetails album{std::string("Bench"), std::string("upload benchmark"),
                             OVCalendarDate{2008, 1, 1}};
  const double start = monotonicSeconds();
  if (client.createAlbum(album, list) != 0) return 4;
  if (!waiter.wait(3600)) return 5;
  const double seconds = monotonicSeconds() - start;
  int ok = 0;
  for (const auto& item : list) ok += item->uploadOK.value_or(false) ? 1 : 0;
  const auto body = client.lastPostedBody();
  if (!body || !Platform::writeFileAtomically(documentFile, documentOf(*body), 0600)) return 6;
  const std::string result = fmt::format("{} {} {} {}\n", seconds, waiter.status, body->size(), ok);
  if (write(resultFd, result.data(), result.size()) < 0) return 7;
  return 0;
}

struct ClientFigures {
  double seconds = 0;
  size_t bodyBytes = 0;
  double peakMB = 0;
};

// Runs clientRun in a child process and checks that every item went up.
ClientFigures runClient(const std::string& base, const std::string& itemPath, int items,
                        const std::string& documentFile) {
  int results[2];
  if (pipe(results) != 0) die("pipe failed");
  const pid_t child = fork();
  if (child == 0) {
    close(results[0]);
    _exit(clientRun(base, itemPath, items, documentFile, results[1]));
  }
  close(results[1]);
  char buffer[256] = {};
  const ssize_t got = read(results[0], buffer, sizeof buffer - 1);
  close(results[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got <= 0) {
    die(fmt::format("client run failed (exit {})", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  ClientFigures figures;
  int batchStatus = -1;
  int uploaded = 0;
  std::sscanf(buffer, "%lf %d %zu %d", &figures.seconds, &batchStatus, &figures.bodyBytes, &uploaded);
  if (batchStatus != 0 || uploaded != items) {
    die(fmt::format("batch of {} ended with {} and {} of {} items", itemPath, batchStatus, uploaded,
                    items));
  }
  figures.peakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return figures;
}

// `count` uploads of `filePath` with the document in `documentFile`, from one curl process over
// one connection in curl's streaming form (-F: curl reads the file while it sends); the seconds the
// whole run took. Every reply must say success.
double curlUploads(const Options& options, const std::string& work, const std::string& url,
                   const std::string& documentFile, const std::string& filePath, int count) {
  const std::string config = work + "/curl.conf";
  {
    std::ofstream conf(config, std::ios::trunc);
    for (int i = 0; i < count; ++i) {
      if (i) conf << "next\n";
      conf << "url = \"" << url << "\"\n"
           << "form = \"lumza_xml=<" << documentFile << ";type=application/xml\"\n"
           << "form = \"image_file=@" << filePath << "\"\n"
           << "header = \"Expect:\"\nheader = \"Accept:\"\n"
           << "output = \"" << work << "/out-" << i << ".xml\"\nsilent\nfail\n";
    }
  }
  const double start = monotonicSeconds();
  const int curlStatus = runAndWait({options.curl, "--config", config});
  const double seconds = monotonicSeconds() - start;
  if (curlStatus != 0) die(fmt::format("curl failed with {} uploading {}", curlStatus, filePath));
  for (int i = 0; i < count; ++i) {
    const std::string out = work + "/out-" + std::to_string(i) + ".xml";
    const auto bytes = Platform::readFile(out, 1 << 20);
    const std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    if (text.find("<status>success</status>") == std::string::npos) {
      die(fmt::format("curl upload {} of {} was not taken: {}", i, filePath, text.substr(0, 200)));
    }
    std::remove(out.c_str());
  }
  return seconds;
}

// A file of `bytes` bytes of cheap pseudo-random data.
void writeItem(const std::string& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> piece(128 * 1024);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t written = 0; written < bytes;) {
    for (auto& word : piece) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    const auto n = static_cast<std::streamsize>(
        std::min<std::uint64_t>(bytes - written, piece.size() * sizeof(std::uint64_t)));
    out.write(reinterpret_cast<const char*>(piece.data()), n);
    written += static_cast<std::uint64_t>(n);
  }
  if (!out.flush()) die("cannot write " + path);
}

// Whether the service takes the option (its --help lists it).
bool serviceTakes(const std::string& service, const std::string& option) {
  const std::string command = "'" + service + "' --help 2>&1";
  FILE* help = popen(command.c_str(), "r");
  if (help == nullptr) die("cannot run " + service + " --help");
  std::string text;
  char line[512];
  while (fgets(line, sizeof line, help)) text += line;
  pclose(help);
  return text.find(option) != std::string::npos;
}

// Builds the reply before any clock starts, then times two readings of the same bytes, each as the
// best of five rounds.
void albumListBenchmark(int albums) {
  std::string reply = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><reply><status>success</status>"
                      "<album_set>";
  for (int i = 0; i < albums; ++i) {
    // The index fills every {0}, and the title carries a two-byte UTF-8 character and an entity,
    // so decoding is part of the work. For index 3 the title reads back as "Album n°3 & friends".
    reply += fmt::format(
        "<album><collectionid>{0}</collectionid><title>Album n\xC2\xB0{0} &amp; friends</title>"
        "<description>Photos of day {0}</description><thumb_url>http://127.0.0.1/t/{0}.jpg"
        "</thumb_url><thumb_height>75</thumb_height><thumb_width>100</thumb_width><click_url>"
        "http://127.0.0.1/album/{0}</click_url><sample>false</sample><date><month>3</month>"
        "<day>9</day><year>2007</year></date><guid>g-{0}</guid></album>",
        i);
  }
  reply += "</album_set></reply>";
  OVLumzaUpload client;
  auto list = std::make_shared<OVAlbumList>();
  // No address: nothing is sent, the list is attached.
  if (client.getAlbums(list, true) != eUploadBadDestinationURL) die("unexpected getAlbums result");
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const double start = monotonicSeconds();
    const int32_t status = client.interpretReplyText(ePostingStateXMI_Get_albums, reply);
    const double seconds = monotonicSeconds() - start;
    // The same list serves all five rounds, so a reading that appended instead of replacing would
    // fail here in the second round.
    if (status != 0 || list->size() != static_cast<size_t>(albums)) die("album list not read");
    best = std::min(best, seconds);
  }
  // The peer: a bare pugixml parse of the same bytes (a copy, as load_buffer makes), every text a
  // node of its own and references left as written.
  double parseBest = 1e9;
  for (int round = 0; round < 5; ++round) {
    // A fresh document per round, released after the clock has been read, so freeing the tree is
    // not timed.
    pugi::xml_document doc;
    const double start = monotonicSeconds();
    const pugi::xml_parse_result parsed =
        doc.load_buffer(reply.data(), reply.size(),
                        pugi::parse_cdata | pugi::parse_comments | pugi::parse_pi |
                            pugi::parse_doctype | pugi::parse_wconv_attribute | pugi::parse_eol,
                        pugi::encoding_utf8);
    const double seconds = monotonicSeconds() - start;
    if (!parsed) die("pugixml did not parse the album list");
    parseBest = std::min(parseBest, seconds);
  }
  std::printf("album_list_reply_bytes: %zu bytes\n", reply.size());
  // For example, 0.05 s for 10000 albums gives 5 us per album.
  std::printf("album_list_parse_us_per_album: %.2f us\n", best * 1e6 / albums);
  std::printf("album_list_pugixml_us_per_album: %.2f us\n", parseBest * 1e6 / albums);
  std::printf("album_list_vs_parse_ratio: %.2f x\n", best / parseBest);
}

}  // namespace

int main(int argc, char** argv) {
  bench::programName() = "bench_upload_vs_curl";
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--service") {
      options.service = next();
    } else if (a == "--curl") {
      options.curl = next();
    } else if (a == "--items") {
      options.items = std::stoi(next());
    } else if (a == "--item-mb") {
      options.itemMB = std::stoi(next());
    } else if (a == "--large-mb") {
      options.largeMB = std::stoi(next());
    } else if (a == "--albums") {
      options.albums = std::stoi(next());
    } else if (a == "--albums-only") {
      options.albumsOnly = true;
    } else {
      die("unknown argument " + a);
    }
  }
  if (options.albumsOnly) {
    albumListBenchmark(options.albums);
    return 0;
  }
  if (options.service.empty()) die("--service PATH is required");

  const auto tmp = Platform::temporaryFolder();
  if (!tmp) die("no temporary folder");
  std::string work = *tmp + "/ov-bench-XXXXXX";
  if (!mkdtemp(work.data())) die("mkdtemp failed");
  // The work folder (a large movie among its files) goes also when the benchmark stops early.
  static std::string workToRemove;
  workToRemove = work;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(workToRemove, ignored);
  });
  const std::string data = work + "/data";
  std::filesystem::create_directories(data);

  if (runAndWait({options.service, "add-account", "bench@example.com", "--password-stdin",
                  "--data", data},
                 "benchpass1\n") != 0) {
    die("add-account failed");
  }
  // One item file; every item of the batch sends it.
  const std::string itemPath = work + "/item.jpg";
  {
    std::string bytes(static_cast<size_t>(options.itemMB) * 1024 * 1024, '\0');
    std::mt19937 random(7);
    for (auto& b : bytes) b = static_cast<char>(random());
    bytes[0] = '\xFF';
    bytes[1] = '\xD8';
    std::ofstream(itemPath, std::ios::binary) << bytes;
  }
  // The large movie needs a service whose limits are raised above it; one that does not take
  // --max-upload-size keeps a fixed cap below it, and that part is left out with a word why.
  const std::uint64_t largeBytes = static_cast<std::uint64_t>(options.largeMB) * 1024 * 1024;
  const bool large = options.largeMB > 0 && serviceTakes(options.service, "--max-upload-size");
  if (options.largeMB > 0 && !large) {
    std::fprintf(stderr,
                 "bench_upload_vs_curl: %s does not take --max-upload-size: it is older than the "
                 "service that takes files over 64 MiB, so the %d MB movie is not measured "
                 "(upload_large_* figures left out)\n",
                 options.service.c_str(), options.largeMB);
    std::printf("upload_large: not measured (the service does not take --max-upload-size)\n");
  }
  std::vector<std::string> limits;
  if (large) {
    const std::string limit = std::to_string(largeBytes * 2);
    limits = {"--max-video-size", limit, "--max-upload-size", limit};
  }
  {
    bench::Service service(options.service, data, 8, limits);
    const std::string documentFile = work + "/document.xml";
    const ClientFigures batch = runClient(service.base(), itemPath, options.items, documentFile);
    // The same uploads (the last item's document: into the album made above) from one curl
    // process over one connection.
    const double curlSeconds = curlUploads(options, work, service.base() + "/xmi/upload",
                                           documentFile, itemPath, options.items);
    std::printf("upload_items: %d items\n", options.items);
    std::printf("upload_body_bytes_per_item: %zu bytes\n", batch.bodyBytes);
    std::printf("upload_client_seconds: %.3f s\n", batch.seconds);
    std::printf("upload_curl_seconds: %.3f s\n", curlSeconds);
    std::printf("upload_vs_curl_ratio: %.3f x\n", batch.seconds / curlSeconds);
    std::printf("upload_peak_rss_mb: %.1f MB\n", batch.peakMB);
    std::fflush(stdout);

    if (large) {
      // A movie of a tenth of the size gives the client's peak without the file's weight.
      const std::string smallMovie = work + "/small.mov";
      const std::string largeMovie = work + "/large.mov";
      writeItem(smallMovie, largeBytes / 10);
      writeItem(largeMovie, largeBytes);
      const ClientFigures small = runClient(service.base(), smallMovie, 1, documentFile);
      const ClientFigures big = runClient(service.base(), largeMovie, 1, documentFile);
      const double curlLarge = curlUploads(options, work, service.base() + "/xmi/upload",
                                           documentFile, largeMovie, 1);
      std::printf("upload_large_movie_bytes: %llu bytes\n",
                  static_cast<unsigned long long>(largeBytes));
      std::printf("upload_large_client_seconds: %.3f s\n", big.seconds);
      std::printf("upload_large_curl_seconds: %.3f s\n", curlLarge);
      std::printf("upload_large_vs_curl_ratio: %.3f x\n", big.seconds / curlLarge);
      std::printf("upload_large_peak_rss_mb: %.1f MB\n", big.peakMB);
      std::printf("upload_small_movie_peak_rss_mb: %.1f MB\n", small.peakMB);
      std::printf("upload_large_rss_growth_mb: %.1f MB\n", big.peakMB - small.peakMB);
      std::fflush(stdout);
      std::remove(smallMovie.c_str());
      std::remove(largeMovie.c_str());
    }
  }
  albumListBenchmark(options.albums);
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}
