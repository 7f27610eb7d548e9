/*
 * Turns JSON script entries into queued replies and keeps the latest requests for inspection. An
 * entry is validated in full by fromJson before add queues it; take then walks the queue in
 * insertion order and uses up the skip and count of the entry it finds. Recording is independent
 * of that queue, though clear empties both. One mutex guards the queue, the ring and the stop
 * flag, and sleepFor waits on the same mutex so that shutdown can wake it.
 */
#include "TestHooks.h"

#include "Crypto.h"

#include <chrono>
#include <stdexcept>

namespace gallery {

ScriptedReply ScriptedReply::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) throw std::invalid_argument("a script entry must be a JSON object");
  ScriptedReply r;
  // An absent key leaves the default of ScriptedReply in place; a present key of the wrong type
  // throws.
  auto str = [&](const char* key, std::string& out) {
    if (!j.contains(key)) return;
    if (!j[key].is_string()) throw std::invalid_argument(std::string(key) + " must be a string");
    out = j[key].get<std::string>();
  };
  auto num = [&](const char* key, int& out, int lo, int hi) {
    if (!j.contains(key)) return;
    if (!j[key].is_number_integer()) {
      throw std::invalid_argument(std::string(key) + " must be an integer");
    }
    auto v = j[key].get<long long>();
    // The range is checked before narrowing, so 4294967297 is refused instead of becoming 1 in a
    // 32-bit int.
    if (v < lo || v > hi) throw std::invalid_argument(std::string(key) + " is out of range");
    out = static_cast<int>(v);
  };
  // Unknown keys are refused so that a misspelt field cannot be silently ignored.
  for (auto it = j.begin(); it != j.end(); ++it) {
    static const char* kKnown[] = {"family", "action",  "skip",  "count",    "status",
                                   "message", "http_status", "body", "content_type",
                                   "delay_ms", "fault", "stall_ms", "process"};
    bool known = false;
    for (const char* k : kKnown) known = known || it.key() == k;
    if (!known) throw std::invalid_argument("unknown field " + it.key());
  }
  str("family", r.family);
  str("action", r.action);
  num("skip", r.skip, 0, 1000000);
  num("count", r.count, 1, 1000000);
  // Presence matters here: an empty status still sets the optional, while a missing one leaves it
  // unset.
  if (j.contains("status")) {
    std::string s;
    str("status", s);
    r.status = s;
  }
  str("message", r.message);
  if (j.contains("http_status")) {
    int code = 0;
    num("http_status", code, 100, 599);
    r.httpStatus = code;
  }
  if (j.contains("body")) {
    std::string b;
    str("body", b);
    r.body = b;
  }
  str("content_type", r.contentType);
  num("delay_ms", r.delayMs, 0, 600000);
  num("stall_ms", r.stallMs, 0, 600000);
  if (j.contains("process")) {
    if (!j["process"].is_boolean()) throw std::invalid_argument("process must be true or false");
    r.process = j["process"].get<bool>();
  }
  std::string fault = "none";
  str("fault", fault);
  if (fault == "none") {
    r.fault = Fault::kNone;
  } else if (fault == "reset") {
    r.fault = Fault::kReset;
  } else if (fault == "close") {
    r.fault = Fault::kClose;
  } else if (fault == "truncate") {
    r.fault = Fault::kTruncate;
  } else if (fault == "stall_headers") {
    r.fault = Fault::kStallHeaders;
  } else if (fault == "stall") {
    r.fault = Fault::kStallSilent;
  } else {
    throw std::invalid_argument("unknown fault " + fault);
  }
  return r;
}

void TestHooks::add(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(reply));
}

std::optional<ScriptedReply> TestHooks::take(const std::string& family, const std::string& action) {
  std::lock_guard lock(mutex_);
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (!it->family.empty() && it->family != family) continue;
    if (!it->action.empty() && it->action != action) continue;
    if (it->skip > 0) {
      // A skipped request ends the search, so later entries do not see it. With skip 2 and count
      // 1, two matching requests get nothing and the third gets the reply.
      --it->skip;
      return std::nullopt;
    }
    // Copied first, because erasing the entry invalidates the iterator.
    ScriptedReply out = *it;
    if (--it->count == 0) scripts_.erase(it);
    return out;
  }
  return std::nullopt;
}

void TestHooks::clear() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
  // nextSeq_ is kept, so sequence numbers go on rising after a clear.
  recorded_.clear();
}

void TestHooks::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  request.seq = nextSeq_++;
  recorded_.push_back(std::move(request));
  while (recorded_.size() > kRingSize) recorded_.pop_front();
}

nlohmann::json TestHooks::recorded(std::size_t last) const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  // Asking for more than is held starts at 0, avoiding unsigned wrap-around; with 16 held and last
  // 5, output starts at index 11.
  std::size_t start = recorded_.size() > last ? recorded_.size() - last : 0;
  for (std::size_t i = start; i < recorded_.size(); ++i) {
    const auto& r = recorded_[i];
    out.push_back({{"seq", r.seq},
                   {"path", r.path},
                   {"family", r.family},
                   {"action", r.action},
                   {"content_type", r.contentType},
                   {"size", r.body.size()},
                   {"body_base64", base64Encode(r.body)}});
  }
  return out;
}

bool TestHooks::sleepFor(int ms) {
  std::unique_lock lock(mutex_);
  // The wait releases the mutex, so other methods can run meanwhile. The predicate absorbs
  // spurious wakeups, and once stopping_ is set later calls return false at once.
  return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

void TestHooks::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a sleeper cannot miss the notification between testing the flag
    // and starting to wait.
    stopping_ = true;
  }
  wake_.notify_all();
}

}  // namespace gallery
