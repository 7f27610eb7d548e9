// Scripted replies and request recording for tests of the protocol client.
//
// Compiled in only with OV_TEST_HOOKS and active only when the server runs with
// --enable-test-scripting. A test queues faults for the next requests of a family (and action);
// the HTTP layer takes the first matching one for each request it has read. Every XMI request
// body is also kept, byte for byte, in a short ring so that tests can check what a client sent.
//
// Thread rules: all methods are safe to call from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace gallery {

enum class Fault { kNone, kReset, kTruncate, kStallHeaders, kStallSilent, kClose };

struct ScriptedReply {
  std::string family;  // "" matches every family
  std::string action;  // "" matches every action
  int skip = 0;        // matching requests to let through untouched first
  int count = 1;       // how many matching requests this entry answers
  std::optional<std::string> status;   // answer with a failed reply carrying this status text
  std::string message;                 // its "message" (the new address for "locator_moved")
  std::optional<int> httpStatus;       // answer with this HTTP status ...
  std::optional<std::string> body;     // ... and this body (default: the normal reply)
  std::string contentType = "text/xml; charset=UTF-8";
  int delayMs = 0;                     // wait before answering
  Fault fault = Fault::kNone;
  int stallMs = 0;                     // for the stall faults
  bool process = false;                // carry out the request before a reset, close or stall

  // Reads one entry from JSON; throws std::invalid_argument with a message on a bad field.
  static ScriptedReply fromJson(const nlohmann::json& j);
};

struct RecordedRequest {
  std::uint64_t seq = 0;
  std::string path;
  std::string family;
  std::string action;
  std::string contentType;
  std::string body;
};

class TestHooks {
 public:
  void add(ScriptedReply reply);
  // The entry that answers this request, if any (consumes one use of it).
  std::optional<ScriptedReply> take(const std::string& family, const std::string& action);
  void clear();

  void record(RecordedRequest request);
  nlohmann::json recorded(std::size_t last) const;

  // Sleeps up to `ms`; returns false early when shutdown() is called.
  bool sleepFor(int ms);
  void shutdown();

  static constexpr std::size_t kRingSize = 16;

 private:
  mutable std::mutex mutex_;
  std::deque<ScriptedReply> scripts_;
  std::deque<RecordedRequest> recorded_;
  std::uint64_t nextSeq_ = 1;
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace gallery
