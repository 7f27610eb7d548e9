#include "Service.h"

#include "Crypto.h"
#include "ImageInfo.h"

#include "Platform/Ascii.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <system_error>

namespace gallery {

namespace {

// Indexed by the numeric value of Family, so the order here must follow the enum's. The names also
// form the last part of the addresses made by familyUrl.
constexpr const char* kFamilyNames[] = {"login",  "query",    "upload",         "config",
                                        "locator", "purchase", "smart_transfer", ""};

// The nine address types a client asks for, in its order.
constexpr const char* kUserUrlTypes[] = {"creative_landing", "my_projects",      "gallery_home",
                                         "my_account",       "favorite_landing", "sych_val_prop",
                                         "create_val_prop",  "friends_albums",   "creative_embed"};

// File types the gallery takes; anything else is refused with "invalid_filetype".
constexpr const char* kAcceptedTypes[] = {"image/jpeg",      "image/png", "image/gif",
                                          "image/tiff",      "video/quicktime", "video/mp4",
                                          "video/3gp",       "video/x-msvideo"};

// Case-sensitive prefix test. uploadPhoto puts the type in lower case first; without that,
// "VIDEO/MP4" would be accepted but miss the movie size limit.
bool isVideo(const std::string& mime) { return mime.rfind("video/", 0) == 0; }

using Platform::equalsIgnoringAsciiCase;

// Everything except "true" in any case and "1" counts as false, including "yes" and empty text.
bool flag(const std::string& text) { return equalsIgnoringAsciiCase(text, "true") || text == "1"; }

// Takes the whole text or nothing. from_chars stops at the first character that does not fit, so
// the end pointer must have reached the end: "12" and "-3" are read, while "12a", " 12", "+12",
// empty text and numbers beyond 64 bits give none.
std::optional<std::int64_t> parseInt(std::string_view text) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Filled by position in month, day, year order. All three are ints, so a swapped pair would
// compile unnoticed.
struct Date {
  int month, day, year;
};

// The date is in UTC, whatever time zone the machine uses. The tm structure counts months from 0
// and years from 1900, so tm_mon 2 and tm_year 124 become March 2024.
Date today(std::int64_t now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return Date{tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900};
}

// A date from month/day/year texts; none when any is missing or out of range.
std::optional<Date> readDate(const std::string& m, const std::string& d, const std::string& y) {
  auto month = parseInt(m), day = parseInt(d), year = parseInt(y);
  if (!month || !day || !year || *month < 1 || *month > 12 || *day < 1 || *day > 31 ||
      *year < 1800 || *year > 9999) {
    return std::nullopt;
  }
  // The casts lose nothing, because the range checks were made on the 64-bit values.
  return Date{static_cast<int>(*month), static_cast<int>(*day), static_cast<int>(*year)};
}

bool plausibleEmail(const std::string& email) {
  auto at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) {
    return false;
  }
  auto domain = std::string_view(email).substr(at + 1);
  auto dot = domain.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= domain.size()) return false;
  // Read as unsigned char so that the bytes of non-ASCII characters are not negative, which would
  // make them count as control characters.
  return std::none_of(email.begin(), email.end(), [](unsigned char c) {
    return c <= ' ' || c == '<' || c == '>' || c == '"' || c == 0x7f;
  });
}


}  // namespace

const char* familyName(Family family) { return kFamilyNames[static_cast<int>(family)]; }

// The loop stops before kAny, so that family cannot be chosen by name. Names must match exactly,
// including case.
std::optional<Family> familyFromName(std::string_view name) {
  for (int i = 0; i < static_cast<int>(Family::kAny); ++i) {
    if (name == kFamilyNames[i]) return static_cast<Family>(i);
  }
  return std::nullopt;
}

// Each entry has the form language_COUNTRY that localeSupported puts together from a request's two
// fields.
std::vector<std::string> defaultLocales() {
  return {"en_US", "en_GB", "en_CA", "en_AU", "en_IE", "en_NZ", "fr_FR", "fr_CA", "fr_BE",
          "de_DE", "de_AT", "de_CH", "es_ES", "es_MX", "it_IT", "nl_NL", "ja_JP"};
}

// The object owns its temporary file until moveTo succeeds, so an upload refused at any point is
// cleared away here. The error_code overload is used because a destructor must not throw.
UploadedFile::~UploadedFile() {
  if (!taken_) {
    std::error_code ec;
    std::filesystem::remove(tempPath_, ec);
  }
}

// A rename does not copy, so both paths must lie on the same file system. On failure taken_ stays
// false and the destructor still removes the temporary file.
bool UploadedFile::moveTo(const std::filesystem::path& dest) {
  std::error_code ec;
  std::filesystem::rename(tempPath_, dest, ec);
  if (ec) return false;
  taken_ = true;
  return true;
}

// kAny gives the bare "/xmi" address; any other family adds its name, as in "/xmi/login".
std::string GalleryService::familyUrl(const std::string& baseUrl, Family family) {
  if (family == Family::kAny) return baseUrl + "/xmi";
  return baseUrl + "/xmi/" + familyName(family);
}

std::string GalleryService::locatorUrl(const std::string& baseUrl) {
  return familyUrl(baseUrl, Family::kLocator);
}

// Web addresses name an album by its guid, whereas protocol replies identify it by the numeric
// collectionid.
std::string albumPageUrl(const std::string& baseUrl, const Album& album) {
  return baseUrl + "/album/" + album.guid;
}

std::string photoUrl(const std::string& baseUrl, const Album& album, std::int64_t photoId) {
  return fmt::format("{}/album/{}/photo/{}", baseUrl, album.guid, photoId);
}

std::string thumbnailUrl(const std::string& baseUrl, const Album& album, std::int64_t photoId) {
  return fmt::format("{}/album/{}/thumb/{}", baseUrl, album.guid, photoId);
}

struct GalleryService::Context {
  Family family;
  const XmiRequest* req = nullptr;
  UploadedFile* file = nullptr;
  const std::string& base;
  const std::string& client;
  std::string replyRoot = "xmi_response";
  std::optional<XmiReply> reply;
  SessionInfo session;

  // Replaces the whole reply, so fields added earlier are gone and details must be added after
  // this call. It also works before parsing has succeeded, when there is no request and the action
  // is left empty.
  void fail(const std::string& status, const std::string& message) {
    reply = XmiReply::failure(replyRoot, req ? req->action() : std::string(), status, message);
  }
  // Needs a parsed request. Handlers call it once their checks have passed and then add fields to
  // the reply it returns; calling it again would start over with a fresh reply.
  XmiReply& succeed() {
    reply = XmiReply(replyRoot, req->action(), "success");
    return *reply;
  }
};

GalleryService::GalleryService(ServiceConfig config, Store& store,
                               std::function<std::int64_t()> now)
    : config_(std::move(config)), store_(store), now_(std::move(now)) {
  // An empty function means the system clock in whole seconds since the epoch. A caller can pass
  // its own clock to control session times and default dates.
  if (!now_) {
    now_ = [] {
      return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    };
  }
  // Existing folders are accepted. If one cannot be made this throws, so no service comes into
  // being without the folder that uploads are moved into.
  std::filesystem::create_directories(config_.dataDir / "photos");
  std::filesystem::create_directories(config_.dataDir / "tmp");
}

// storedName must be set before this is called. uploadPhoto fills it with random hex digits and
// keeps the client's file name only in originalName.
std::filesystem::path GalleryService::photoPath(const Photo& photo) const {
  return config_.dataDir / "photos" / photo.storedName;
}

// For failures reported without a parsed request: it uses the general root name and an empty
// action, just as handle() does for malformed XML.
std::string GalleryService::failureReply(const std::string& status, const std::string& message) {
  return XmiReply::failure("xmi_response", "", status, message).serialize();
}

namespace {

// Root and action together form the key, since one root serves many actions. The handler number is
// a position in kHandlers inside dispatch(), so reordering that array means renumbering the table.
struct ActionEntry {
  const char* root;
  const char* action;
  Family family;
  int handler;  // index into the service's handler table, -1 for "not implemented"
};

// Every action of the protocol. The ones with handler -1 belong to families that this service
// does not offer; they are answered "not_implemented" rather than "invalid_action".
constexpr ActionEntry kActions[] = {
    {"partner_login", "lumza_login", Family::kLogin, 0},
    {"partner_login", "lumza_logout", Family::kLogin, 1},
    {"partner_login", "anonymous_login", Family::kLogin, 2},
    {"partner_login", "create_accounts", Family::kLogin, 3},
    {"partner_query", "get_albums", Family::kQuery, 4},
    {"partner_query", "create_album", Family::kQuery, 5},
    {"partner_upload", "upload_photo", Family::kUpload, 6},
    {"partner_config", "get_user_urls", Family::kConfig, 7},
    {"partner_query", "get_client_config", Family::kQuery, 8},
    {"service_locator", "list_services", Family::kLocator, 9},
    {"partner_login", "change_password", Family::kLogin, -1},
    {"partner_query", "single_sku", Family::kQuery, -1},
    {"partner_query", "list_retailers", Family::kQuery, -1},
    {"partner_query", "set_album_info", Family::kQuery, -1},
    {"partner_query", "delete_album", Family::kQuery, -1},
    {"partner_query", "rearrange_photos", Family::kQuery, -1},
    {"partner_query", "delete_photos", Family::kQuery, -1},
    {"partner_query", "set_photo_info", Family::kQuery, -1},
    {"partner_query", "get_friend_photos", Family::kQuery, -1},
    {"partner_query", "get_friend_albums", Family::kQuery, -1},
    {"partner_query", "copy_photos", Family::kQuery, -1},
    {"partner_query", "get_photo", Family::kQuery, -1},
    {"partner_query", "get_photos", Family::kQuery, -1},
    {"partner_query", "get_photo_status", Family::kQuery, -1},
    {"partner_query", "share_albums", Family::kQuery, -1},
    {"partner_config", "init", Family::kConfig, -1},
    {"partner_purchase", "get_inventory", Family::kPurchase, -1},
    {"partner_upload", "upload_xact", Family::kUpload, -1},
    {"partner_upload", "upload_chunk", Family::kUpload, -1},
    {"smart_transfer", "inquire", Family::kSmartTransfer, -1},
    {"smart_transfer", "confirm", Family::kSmartTransfer, -1},
};

}  // namespace

std::string GalleryService::handle(Family family, std::string_view xml, UploadedFile* file,
                                   const std::string& baseUrl, const std::string& clientAddress) {
  Context ctx{family, nullptr, file, baseUrl, clientAddress, "xmi_response", std::nullopt, {}};
  std::string error;
  auto req = XmiRequest::parse(xml, error);
  if (!req) {
    ctx.fail("invalid_xml", "the request is not well-formed XML: " + error);
    return ctx.reply->serialize();
  }
  ctx.req = &*req;
  ctx.replyRoot = req->rootName() + "_response";
  try {
    dispatch(ctx);
  } catch (const std::exception& e) {
    ctx.fail("exception", std::string("the service failed: ") + e.what());
  }
  return ctx.reply->serialize();
}

// The checks go from general to particular, and the first one that fails decides the reply:
// version, then root and action, then the address used, then whether the action is offered.
void GalleryService::dispatch(Context& ctx) {
  const XmiRequest& req = *ctx.req;
  // Compared as text, so "3" is refused just like a missing version.
  if (!req.version() || *req.version() != "3.0") {
    ctx.fail("invalid_xmi_version", "the request must carry version=\"3.0\"");
    return;
  }
  const ActionEntry* entry = nullptr;
  for (const auto& e : kActions) {
    if (req.rootName() == e.root && req.action() == e.action) {
      entry = &e;
      break;
    }
  }
  if (!entry) {
    ctx.fail("invalid_action",
             fmt::format("unknown action \"{}\" for <{}>", req.action(), req.rootName()));
    return;
  }
  // The general address takes the actions of all families, a family's own address only its own.
  // "create_album" sent to the login address is therefore an invalid action, although the table
  // knows it.
  if (ctx.family != Family::kAny && ctx.family != entry->family) {
    ctx.fail("invalid_action", fmt::format("action \"{}\" is not served at the {} address",
                                           req.action(), familyName(ctx.family)));
    return;
  }
  using Member = void (GalleryService::*)(Context&);
  // The positions are the handler numbers in kActions; number 4, for example, is getAlbums.
  static constexpr Member kHandlers[] = {
      &GalleryService::loginUser,   &GalleryService::logout,       &GalleryService::anonymousLogin,
      &GalleryService::createAccounts, &GalleryService::getAlbums, &GalleryService::createAlbum,
      &GalleryService::uploadPhoto, &GalleryService::getUserUrls, &GalleryService::getClientConfig,
      &GalleryService::listServices};
  // Must come before the array is indexed, because -1 is no position in it.
  if (entry->handler < 0) {
    ctx.fail("not_implemented", fmt::format("action \"{}\" is not offered here", req.action()));
    return;
  }
  (this->*kHandlers[entry->handler])(ctx);
}

// Writes the failure reply itself, so a handler just returns when this gives false. After a true
// result with needAccount set, ctx.session.accountId holds a value and handlers dereference it
// without another test. An anonymous session passes only where no account is needed.
bool GalleryService::requireSession(Context& ctx, bool needAccount) {
  ctx.session = store_.useSession(ctx.req->value({"sessionid"}), now_(), config_.sessionTtl);
  switch (ctx.session.check) {
    case SessionCheck::kUnknown:
      ctx.fail("invalid_sessionid", "the session is not known; sign in again");
      return false;
    case SessionCheck::kExpired:
      ctx.fail("sessionid_timed_out", "the session has timed out; sign in again");
      return false;
    case SessionCheck::kValid:
      break;
  }
  if (needAccount && !ctx.session.accountId) {
    ctx.fail("user_login_required", "this action needs a signed-in account");
    return false;
  }
  return true;
}

// Source id, account and password are checked in that order, and the reply names the first that
// fails.
void GalleryService::loginUser(Context& ctx) {
  const XmiRequest& req = *ctx.req;
  if (req.value({"sourceid"}).empty()) {
    ctx.fail("invalid_sourceid", "a partner source id is required");
    return;
  }
  auto account = store_.findAccount(req.value({"userid"}));
  if (!account) {
    ctx.fail("invalid_userid", "no account has this address");
    return;
  }
  if (!verifyPassword(req.value({"password"}), account->password)) {
    ctx.fail("invalid_password", "the password is not right");
    return;
  }
  std::string sessionId = randomHex(16);
  // Stored before the reply is built, so an id that reaches the client is already known to the
  // store.
  store_.createSession(sessionId, account->id, now_());
  XmiReply& reply = ctx.succeed();
  XmiReply::add(reply.root(), "sessionid", sessionId);
  XmiReply::add(reply.root(), "first_name", account->firstName);
}

// Anonymous sessions can be ended too. A session that is unknown or has timed out gets the error
// from requireSession instead of a success.
void GalleryService::logout(Context& ctx) {
  if (!requireSession(ctx, false)) return;
  store_.deleteSession(ctx.req->value({"sessionid"}));
  ctx.succeed();
}

void GalleryService::anonymousLogin(Context& ctx) {
  if (ctx.req->value({"sourceid"}).empty()) {
    ctx.fail("invalid_sourceid", "a partner source id is required");
    return;
  }
  if (!admitAnonymous(ctx.client)) {
    ctx.fail("max_size_exceeded",
             fmt::format("at most {} anonymous sessions per client in {} seconds; try again later",
                         config_.maxAnonymousPerAddress, config_.anonymousWindow));
    return;
  }
  std::string sessionId = randomHex(16);
  store_.createSession(sessionId, std::nullopt, now_());
  XmiReply::add(ctx.succeed().root(), "anon_sessionid", sessionId);
}

bool GalleryService::admitAnonymous(const std::string& address) {
  const std::int64_t now = now_();
  const std::int64_t since = now - config_.anonymousWindow;
  std::lock_guard lock(anonymousMutex_);
  // Addresses whose window has passed are forgotten, so the table holds only recent clients.
  if (anonymousByAddress_.size() >= 4096) {
    std::erase_if(anonymousByAddress_, [since](const auto& entry) {
      return entry.second.empty() || entry.second.back() <= since;
    });
  }
  std::deque<std::int64_t>& opened = anonymousByAddress_[address];
  while (!opened.empty() && opened.front() <= since) opened.pop_front();
  if (opened.size() >= config_.maxAnonymousPerAddress) return false;
  opened.push_back(now);
  return true;
}

// Returns none when nothing speaks against the account. The tests that need only the arguments
// come first, and the store is asked last.
std::optional<AccountResult> GalleryService::refuseNewAccount(const std::string& email,
                                                            const std::string& password) {
  if (!plausibleEmail(email)) return AccountResult::kInvalidEmail;
  if (password.size() < config_.minPasswordLength) return AccountResult::kPasswordTooShort;
  if (store_.findAccount(email)) return AccountResult::kDuplicate;
  return std::nullopt;
}

// Repeats the checks so that it can be called on its own. Hashing comes after them because its
// cost grows with the number of iterations.
AccountResult GalleryService::addAccount(const std::string& email, const std::string& firstName,
                                         const std::string& password, bool notifications) {
  if (auto refused = refuseNewAccount(email, password)) return *refused;
  auto hash = hashPassword(password, config_.passwordIterations);
  // The address can be taken between the check above and this insert. The store's refusal then
  // gives the same result as the early check.
  if (!store_.createAccount(email, firstName, hash, notifications, now_())) {
    return AccountResult::kDuplicate;
  }
  return AccountResult::kCreated;
}

// Accounts are handled one at a time, in request order, and a refused one neither stops nor undoes
// the others. The overall status is success only when all were created; otherwise it is
// "sub_error", and the list of statuses shows which ones failed.
void GalleryService::createAccounts(Context& ctx) {
  if (!requireSession(ctx, false)) return;
  pugi::xml_node set = ctx.req->node({"account_set"});
  // An empty pugixml node has no children, so this one test covers both an empty account_set and
  // an absent one.
  if (!set.child("account_info")) {
    ctx.fail("invalid_post", "no account_info in account_set");
    return;
  }
  auto infos = set.children("account_info");
  // Counted before the loop, so a request with too many accounts creates none of them.
  if (static_cast<std::size_t>(std::distance(infos.begin(), infos.end())) >
      config_.maxAccountsPerRequest) {
    ctx.fail("max_size_exceeded", fmt::format("a request creates at most {} accounts",
                                              config_.maxAccountsPerRequest));
    return;
  }
  // Results are collected first because the overall status, which starts the reply, is known only
  // after the last account.
  struct Outcome {
    std::string email, status, message;
  };
  std::vector<Outcome> outcomes;
  bool allCreated = true;
  const std::string sessionId = ctx.req->value({"sessionid"});
  for (pugi::xml_node info : infos) {
    std::string email = info.child("email").text().get();
    std::string password = info.child("password").text().get();
    // Only an account that passes the cheap checks uses up the session's allowance.
    if (!refuseNewAccount(email, password) &&
        !store_.takeAccountSlot(sessionId,
                                static_cast<std::int64_t>(config_.maxAccountsPerSession))) {
      // Reached only by an account that passed the checks but found the allowance used up. A bad
      // address or a short password still reports its own error, even when no slots are left.
      outcomes.push_back({email, "max_size_exceeded",
                          fmt::format("a session creates at most {} accounts",
                                      config_.maxAccountsPerSession)});
      allCreated = false;
      continue;
    }
    AccountResult r = addAccount(email, info.child("first_name").text().get(), password,
                                 flag(info.child("get_notifications").text().get()));
    switch (r) {
      case AccountResult::kCreated:
        outcomes.push_back({email, "success", "account created"});
        break;
      case AccountResult::kDuplicate:
        outcomes.push_back({email, "duplicate_account", "an account with this address exists"});
        break;
      case AccountResult::kInvalidEmail:
        outcomes.push_back({email, "invalid_email", "the address is not valid"});
        break;
      case AccountResult::kPasswordTooShort:
        outcomes.push_back({email, "password_too_short",
                            fmt::format("the password needs at least {} characters",
                                        config_.minPasswordLength)});
        break;
    }
    allCreated = allCreated && r == AccountResult::kCreated;
  }
  if (allCreated) {
    ctx.succeed();
  } else {
    ctx.fail("sub_error", "some accounts were not created; see account_status");
  }
  // Must follow succeed() or fail(), since either replaces the reply and would drop the list.
  pugi::xml_node out = XmiReply::add(ctx.reply->root(), "account_set");
  for (const auto& o : outcomes) {
    pugi::xml_node st = XmiReply::add(out, "account_status");
    XmiReply::add(st, "email", o.email);
    XmiReply::add(st, "status", o.status);
    XmiReply::add(st, "message", o.message);
  }
}

void GalleryService::getAlbums(Context& ctx) {
  if (!requireSession(ctx, true)) return;
  bool includeEmpty = flag(ctx.req->value({"include_empty"}));
  auto albums = store_.listAlbums(*ctx.session.accountId);
  XmiReply& reply = ctx.succeed();
  pugi::xml_node set = XmiReply::add(reply.root(), "album_set");
  for (const Album& a : albums) {
    // Albums without photos are left out unless the client asks for them; the sample album is
    // listed even when it is empty.
    if (!a.sample && !includeEmpty && a.photoCount == 0) continue;
    pugi::xml_node n = XmiReply::add(set, "album");
    XmiReply::add(n, "collectionid", std::to_string(a.id));
    XmiReply::add(n, "title", a.title);
    XmiReply::add(n, "description", a.description);
    if (a.firstPhotoId) {
      // This is the address of the full photo, not of its thumbnail, and the size sent below is
      // the full photo's as well.
      XmiReply::add(n, "thumb_url", photoUrl(ctx.base, a, *a.firstPhotoId));
      // Width and height are sent together or not at all; a value of zero counts as unknown.
      if (auto p = store_.findPhoto(*a.firstPhotoId); p && p->width > 0 && p->height > 0) {
        XmiReply::add(n, "thumb_height", std::to_string(p->height));
        XmiReply::add(n, "thumb_width", std::to_string(p->width));
      }
    }
    XmiReply::add(n, "click_url", albumPageUrl(ctx.base, a));
    XmiReply::add(n, "sample", a.sample ? "true" : "false");
    pugi::xml_node date = XmiReply::add(n, "date");
    XmiReply::add(date, "month", std::to_string(a.month));
    XmiReply::add(date, "day", std::to_string(a.day));
    XmiReply::add(date, "year", std::to_string(a.year));
    XmiReply::add(n, "guid", a.guid);
    XmiReply::add(n, "photo_count", std::to_string(a.photoCount));
  }
}

void GalleryService::createAlbum(Context& ctx) {
  if (!requireSession(ctx, true)) return;
  const XmiRequest& req = *ctx.req;
  // The date is taken whole or not at all: if one part is missing or out of range, today's UTC
  // date replaces all three.
  Date date = readDate(req.value({"album_date", "month"}), req.value({"album_date", "day"}),
                       req.value({"album_date", "year"}))
                  .value_or(today(now_()));
  std::string title = req.value({"album_name"});
  if (title.empty()) title = "Untitled";
  Album album = store_.createAlbum(*ctx.session.accountId, title, req.value({"album_description"}),
                                   date.month, date.day, date.year, false, now_());
  XmiReply& reply = ctx.succeed();
  XmiReply::add(reply.root(), "collectionid", std::to_string(album.id));
  XmiReply::add(reply.root(), "click_url", albumPageUrl(ctx.base, album));
}

void GalleryService::uploadPhoto(Context& ctx) {
  if (!requireSession(ctx, true)) return;
  const XmiRequest& req = *ctx.req;
  std::string uploadSource = req.value({"upload_source"});
  if (uploadSource.empty()) {
    ctx.fail("invalid_upload_source", "an upload source is required");
    return;
  }
  std::string fileType = req.value({"filetype"});
  if (fileType.empty()) fileType = "image/jpeg";
  if (std::none_of(std::begin(kAcceptedTypes), std::end(kAcceptedTypes),
                   [&](const char* t) { return equalsIgnoringAsciiCase(fileType, t); })) {
    ctx.fail("invalid_filetype", fmt::format("files of type \"{}\" are not taken", fileType));
    return;
  }
  fileType = Platform::asciiLowercase(fileType);
  UploadedFile* file = ctx.file;
  if (!file) {
    ctx.fail("invalid_post", "the request has no image_file part");
    return;
  }
  if (file->tooLarge) {
    ctx.fail("max_size_exceeded",
             fmt::format("files are limited to {} bytes", config_.maxUploadBytes));
    return;
  }
  if (file->writeFailed) {
    ctx.fail("upload_error", "the file could not be stored");
    return;
  }
  if (file->size == 0) {
    ctx.fail("upload_error", "the file is empty");
    return;
  }
  if (isVideo(fileType) && file->size > config_.maxVideoSize) {
    ctx.fail("max_size_exceeded",
             fmt::format("movies are limited to {} bytes", config_.maxVideoSize));
    return;
  }

  std::string collection = req.value({"collectionid"});
  bool newAlbum = collection == "0" || (collection.empty() && req.node({"collection_name"}));
  std::optional<Album> album;
  if (!newAlbum) {
    auto id = parseInt(collection);
    if (id) album = store_.findAlbum(*id);
    if (!album || album->accountId != *ctx.session.accountId) {
      ctx.fail("invalid_collectionid", fmt::format("no album \"{}\" in this account", collection));
      return;
    }
    if (album->sample) {
      ctx.fail("invalid_upload_to_sample", "the sample album takes no uploads");
      return;
    }
  }

  Photo photo;
  photo.sha256 = file->sha256;
  photo.caption = req.value({"caption"});
  photo.fileType = fileType;
  photo.originalName = file->originalName();
  photo.uploadSource = uploadSource;
  photo.favorite = flag(req.value({"tag_favorite"}));
  photo.size = file->size;
  photo.storedName = randomHex(16);
  auto dest = photoPath(photo);
  if (!file->moveTo(dest)) {
    ctx.fail("upload_error", "the file could not be stored");
    return;
  }
  try {
    if (fileType == "image/jpeg") {
      if (auto dims = jpegDimensions(dest)) {
        photo.width = dims->first;
        photo.height = dims->second;
      }
    }
    if (newAlbum) {
      Date date = readDate(req.value({"collection_date", "month"}),
                           req.value({"collection_date", "day"}),
                           req.value({"collection_date", "year"}))
                      .value_or(today(now_()));
      std::string title = req.value({"collection_name"});
      if (title.empty()) title = "Untitled";
      album = store_.createAlbum(*ctx.session.accountId, title,
                                 req.value({"collection_description"}), date.month, date.day,
                                 date.year, false, now_());
    }
    photo.albumId = album->id;
    photo.id = store_.addPhoto(photo, now_());
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(dest, ec);
    throw;
  }
  XmiReply& reply = ctx.succeed();
  XmiReply::add(reply.root(), "collectionid", std::to_string(album->id));
  XmiReply::add(reply.root(), "photoid", std::to_string(photo.id));
  XmiReply::add(reply.root(), "click_url", albumPageUrl(ctx.base, *album));
}

// With a session the addresses are personal and built from the account's gallery key; with only a
// source id they lead to the general pages. A session id that is sent but not valid is an error,
// even when a source id is present.
void GalleryService::getUserUrls(Context& ctx) {
  const XmiRequest& req = *ctx.req;
  std::optional<Account> account;
  if (!req.value({"sessionid"}).empty()) {
    if (!requireSession(ctx, true)) return;
    account = store_.accountById(*ctx.session.accountId);
    if (!account) {
      ctx.fail("invalid_sessionid", "the session's account is gone");
      return;
    }
  } else if (req.value({"sourceid"}).empty()) {
    ctx.fail("invalid_sourceid", "a session or a partner source id is required");
    return;
  }
  std::vector<std::string> types;
  for (pugi::xml_node t : req.node({"url_types"}).children("url_type")) {
    types.emplace_back(t.text().get());
  }
  // A request that names no types gets the whole table, in its order.
  if (types.empty()) types.assign(std::begin(kUserUrlTypes), std::end(kUserUrlTypes));
  XmiReply& reply = ctx.succeed();
  pugi::xml_node urls = XmiReply::add(reply.root(), "urls");
  for (const std::string& type : types) {
    // Unknown types are skipped without an error, so the reply can hold fewer addresses than were
    // asked for, or none.
    if (std::none_of(std::begin(kUserUrlTypes), std::end(kUserUrlTypes),
                     [&](const char* k) { return type == k; })) {
      continue;
    }
    pugi::xml_node u = XmiReply::add(urls, "url");
    XmiReply::add(u, "type", type);
    XmiReply::add(u, "value", account ? fmt::format("{}/u/{}/{}", ctx.base, account->galleryKey, type)
                                      : fmt::format("{}/pages/{}", ctx.base, type));
  }
}

// An exact, case-sensitive match: "en" and "US" make "en_US", while "en" and "us" make "en_us",
// which is a different entry.
bool GalleryService::localeSupported(const std::string& language,
                                     const std::string& country) const {
  std::string locale = language + "_" + country;
  return std::find(config_.locales.begin(), config_.locales.end(), locale) != config_.locales.end();
}

// Needs a source id but no session, so a client can ask before anyone signs in.
void GalleryService::getClientConfig(Context& ctx) {
  const XmiRequest& req = *ctx.req;
  if (req.value({"sourceid"}).empty()) {
    ctx.fail("invalid_sourceid", "a partner source id is required");
    return;
  }
  std::string language = req.value({"locale", "language"});
  std::string country = req.value({"locale", "country"});
  if (!localeSupported(language, country)) {
    ctx.fail("locale_not_supported",
             fmt::format("the gallery is not offered for {}_{}", language, country));
    return;
  }
  XmiReply& reply = ctx.succeed();
  pugi::xml_node features = XmiReply::add(reply.root(), "feature_set");
  for (const char* name : {"photo_upload", "movie_upload", "favorites", "captions"}) {
    pugi::xml_node f = XmiReply::add(features, "feature");
    XmiReply::add(f, "name", name);
    XmiReply::add(f, "support_level", "full");
  }
  pugi::xml_node props = XmiReply::add(reply.root(), "property_set");
  auto property = [&](const char* name, const std::string& value) {
    pugi::xml_node p = XmiReply::add(props, "property");
    XmiReply::add(p, "name", name);
    XmiReply::add(p, "value", value);
  };
  // Both limits are in bytes and are the values that uploadPhoto quotes when it refuses a file, so
  // a client can compare a file's size before sending it.
  property("max_video_size", std::to_string(config_.maxVideoSize));
  property("max_upload_size", std::to_string(config_.maxUploadBytes));
}

void GalleryService::listServices(Context& ctx) {
  const XmiRequest& req = *ctx.req;
  if (req.value({"sourceid"}).empty()) {
    ctx.fail("invalid_sourceid", "a partner source id is required");
    return;
  }
  std::string families = req.value({"families"});
  // Leaving the field empty means the same as "all".
  if (!families.empty() && families != "all" && families != "xmi" && families != "web") {
    ctx.fail("invalid_families", fmt::format("unknown families \"{}\"", families));
    return;
  }
  std::string language = req.value({"locale", "language"});
  std::string country = req.value({"locale", "country"});
  // Language and country are tested separately first, so that a missing one gets its own status
  // instead of "locale_not_supported".
  if (language.empty()) {
    ctx.fail("invalid_lang", "a language is required");
    return;
  }
  if (country.empty()) {
    ctx.fail("invalid_country", "a country is required");
    return;
  }
  if (!localeSupported(language, country)) {
    ctx.fail("locale_not_supported",
             fmt::format("the gallery is not offered for {}_{}", language, country));
    return;
  }
  XmiReply& reply = ctx.succeed();
  pugi::xml_node site = XmiReply::add(XmiReply::add(reply.root(), "sites"), "site");
  site.append_attribute("name") = "local";
  site.append_attribute("status") = "live";
  pugi::xml_node services = XmiReply::add(site, "services");
  auto service = [&](const char* family, const char* type, const std::string& uri) {
    pugi::xml_node s = XmiReply::add(services, "service");
    s.append_attribute("family") = family;
    s.append_attribute("type") = type;
    s.append_attribute("status") = "live";
    XmiReply::add(s, "uri", uri);
  };
  // Each flag is off only when the other group was asked for by name: "xmi" gives true and false,
  // "web" the reverse, and "all" or empty text switches both on.
  bool xmi = families != "web";
  bool web = families != "xmi";
  if (xmi) {
    // The general address comes first under the type "not_specified". The purchase and
    // smart_transfer addresses are listed as well, although their actions are answered with
    // "not_implemented".
    service("xmi", "not_specified", familyUrl(ctx.base, Family::kAny));
    service("xmi", "login", familyUrl(ctx.base, Family::kLogin));
    service("xmi", "query", familyUrl(ctx.base, Family::kQuery));
    service("xmi", "upload", familyUrl(ctx.base, Family::kUpload));
    service("xmi", "config", familyUrl(ctx.base, Family::kConfig));
    service("xmi", "purchase", familyUrl(ctx.base, Family::kPurchase));
    service("xmi", "smart_transfer", familyUrl(ctx.base, Family::kSmartTransfer));
  }
  if (web) {
    service("web", "home", ctx.base + "/home");
    service("web", "tos", ctx.base + "/tos");
    service("web", "premium_intro", ctx.base + "/premium_intro");
    // The service type is "forgot_pass", but the page is called "forgot_password"; the two
    // spellings must not be made equal.
    service("web", "forgot_pass", ctx.base + "/forgot_password");
    // For these types the page name equals the type, so the address can be built from it.
    for (const char* type :
         {"nmi", "gen_val_prop", "email_val_prop", "pub_val_prop", "returning_member"}) {
      service("web", type, ctx.base + "/pages/" + type);
    }
  }
}

}  // namespace gallery
