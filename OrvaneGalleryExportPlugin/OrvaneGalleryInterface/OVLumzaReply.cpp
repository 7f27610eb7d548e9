// Reply interpretation: the end of a request (handleStreamComplete), the reading of every
// posting state's reply into the client's fields, and the report.
#include <array>
#include <iterator>
#include <string_view>

#include "OVLumzaStatus.h"
#include "OVLumzaTrace.h"
#include "OVLumzaUpload.h"
#include "OVXMLReplyTree.h"
#include "OVXMLSearch.h"
#include "Platform/Ascii.h"
#include "Platform/Files.h"
#include "Platform/Logger.h"

using OVTrace::debugf;
using OVTrace::logLine;

namespace {

// The reply is read through the parsed document in place (OVXMLSearch::XMLView); only the
// service locator, which needs attributes, and the debug dump use the copied tree. Both follow
// the same search rules (OVXMLSearch.h).
using OVXMLSearch::CopiedTree;
using OVXMLSearch::XMLView;
template <typename Tree>
using NodeOf = typename Tree::Node;

// The first node named `name` (ignoring case) anywhere below and including `node`.
template <typename Tree>
NodeOf<Tree> findAnywhere(const NodeOf<Tree>& node, std::string_view name) {
  return OVXMLSearch::search<Tree>(node, name, false, true, true);
}
template <typename Tree>
std::optional<std::string> valueAnywhere(const NodeOf<Tree>& node, std::string_view name) {
  return OVXMLSearch::value<Tree>(findAnywhere<Tree>(node, name));
}
// The value of a direct child named `name`.
template <typename Tree>
std::optional<std::string> childValue(const NodeOf<Tree>& node, std::string_view name) {
  return OVXMLSearch::value<Tree>(OVXMLSearch::search<Tree>(node, name, false, true, false));
}
template <typename Tree>
std::vector<NodeOf<Tree>> children(const NodeOf<Tree>& node, std::string_view name) {
  std::vector<NodeOf<Tree>> out;
  OVXMLSearch::collect<Tree>(node, name, false, true, 0, &out);
  return out;
}

std::optional<std::string> attribute(const OVXMLNode* node, const char* name) {
  const auto attributes = getXMLTreeAttributes(node);
  if (!attributes) return std::nullopt;
  auto it = attributes->find(name);
  if (it == attributes->end()) return std::nullopt;
  return it->second;
}

// The album list, read in one pass of pugixml's own walk of the document (pre-order, as the
// search rules go), seeing the nodes as the view does: character data as its text and reference
// pieces, the XML declaration not at all. The album set is the first node named "album_set";
// each of its children named "album" is an album. A field other than the date parts is the first
// direct child of the album whose text names it, a date part ("month", "day", "year") the first
// node of its name in pre-order below the album: the nodes that a search per name finds. A
// field's value is what its direct children give (text and references), read as they pass; a
// field whose node has no children stays absent. Albums whose "sample" is "true" are left out.
using AlbumField = OVAlbumRecord::Field;

bool isDateField(AlbumField field) {
  return field == OVAlbumRecord::kMonth || field == OVAlbumRecord::kDay ||
         field == OVAlbumRecord::kYear;
}

// The field a node's text names (ASCII letters in any case), kFieldCount for none: told apart by
// length and first letter, then compared once.
AlbumField albumField(std::string_view text) {
  if (text.empty()) return OVAlbumRecord::kFieldCount;
  AlbumField field = OVAlbumRecord::kFieldCount;
  const char first = static_cast<char>(text[0] | 0x20);
  switch (text.size()) {
    case 3: field = OVAlbumRecord::kDay; break;
    case 4: field = first == 'g' ? OVAlbumRecord::kGUID : OVAlbumRecord::kYear; break;
    case 5: field = first == 'm' ? OVAlbumRecord::kMonth : OVAlbumRecord::kTitle; break;
    case 6: field = OVAlbumRecord::kSample; break;
    case 9: field = first == 'c' ? OVAlbumRecord::kClickURL : OVAlbumRecord::kThumbURL; break;
    case 11: field = first == 'd' ? OVAlbumRecord::kDescription : OVAlbumRecord::kThumbWidth; break;
    case 12: field = first == 'c' ? OVAlbumRecord::kCollectionID : OVAlbumRecord::kThumbHeight; break;
    default: return OVAlbumRecord::kFieldCount;
  }
  return Platform::equalsIgnoringAsciiCase(text, OVAlbumRecord::kKeys[field])
             ? field
             : OVAlbumRecord::kFieldCount;
}

// Walked along with the parse's checks; the list it reads goes to the caller's list only when the
// reply is read (parsed, checked and successful) and has an album set.
class AlbumListReader : public OVXMLReplyWalker {
 public:
  bool visit(const pugi::xml_node& node, int d) override {
    if (setDepth_ >= 0 && d <= setDepth_) return false;  // past the album set: done
    const pugi::xml_node_type kind = node.type();
    if (kind == pugi::node_declaration) return true;  // not a node of the reply
    if (kind != pugi::node_pcdata) return see(d, viewType(kind), node, nullptr);
    // Character data: its pieces, split as the view splits them (the parse has checked that
    // every '&' starts a well-formed reference ending in ';').
    const std::string_view raw = node.value();
    std::size_t i = 0;
    while (i < raw.size()) {
      const std::size_t amp = raw.find('&', i);
      if (amp == std::string_view::npos) return see(d, kOVXMLNodeTypeText, node, &raw, i);
      if (amp > i && !see(d, kOVXMLNodeTypeText, node, &raw, i, amp - i)) return false;
      const std::size_t semi = raw.find(';', amp + 1);
      if (semi == std::string_view::npos) return see(d, kOVXMLNodeTypeText, node, &raw, amp);
      if (!see(d, kOVXMLNodeTypeEntityReference, node, &raw, amp + 1, semi - amp - 1)) return false;
      i = semi + 1;
    }
    return true;
  }

  // Ends the album under way and, when the reply had an album set, gives the list read to
  // `albums` in place of what it held.
  void finish(OVAlbumList* albums) {
    endAlbum();
    if (setDepth_ >= 0 && albums != nullptr) albums->swap(albums_);
  }

 private:
  static OVXMLNodeType viewType(pugi::xml_node_type kind) {
    switch (kind) {
      case pugi::node_document: return kOVXMLNodeTypeDocument;
      case pugi::node_element: return kOVXMLNodeTypeElement;
      case pugi::node_cdata: return kOVXMLNodeTypeCDATASection;
      case pugi::node_comment: return kOVXMLNodeTypeComment;
      case pugi::node_pi: return kOVXMLNodeTypeProcessingInstruction;
      case pugi::node_doctype: return kOVXMLNodeTypeDocumentType;
      default: return kOVXMLNodeTypeText;
    }
  }
  // The node's text as the view gives it: a piece of character data, an element's or processing
  // instruction's name, the content of the others.
  static std::string_view textOf(OVXMLNodeType type, const pugi::xml_node& node,
                                 const std::string_view* raw, std::size_t at, std::size_t length) {
    if (raw) return raw->substr(at, length);
    switch (type) {
      case kOVXMLNodeTypeElement:
      case kOVXMLNodeTypeProcessingInstruction: return node.name();
      default: return node.value();
    }
  }

  // One node of the view at depth d. False ends the walk.
  bool see(int d, OVXMLNodeType type, const pugi::xml_node& node, const std::string_view* raw,
             std::size_t at = 0, std::size_t length = std::string_view::npos) {
    if (setDepth_ < 0) {
      if (!Platform::equalsIgnoringAsciiCase(textOf(type, node, raw, at, length), "album_set")) {
        return true;
      }
      setDepth_ = d;
      return raw == nullptr;  // a piece has no children: an empty set
    }
    if (d == setDepth_ + 1) {
      endAlbum();
      if (Platform::equalsIgnoringAsciiCase(textOf(type, node, raw, at, length), "album")) {
        albumDepth_ = d;
      }
      return true;
    }
    if (albumDepth_ < 0) return true;  // below a child of the set that is no album
    // Fields whose subtree has ended.
    if (directField_ != OVAlbumRecord::kFieldCount && d <= directDepth_) endDirectField();
    for (DatePart& part : dates_) {
      if (part.depth >= 0 && d <= part.depth) endDate(part);
    }
    // What the node gives to the value of the field it is a direct child of.
    const bool text = type == kOVXMLNodeTypeText || type == kOVXMLNodeTypeEntityReference;
    std::string_view nodeText;
    bool haveText = false;
    auto textNow = [&] {
      if (!haveText) nodeText = textOf(type, node, raw, at, length);
      haveText = true;
      return nodeText;
    };
    if (directField_ != OVAlbumRecord::kFieldCount && d == directDepth_ + 1) {
      directAny_ = true;
      if (text) OVXMLSearch::appendValueOf(type, textNow(), &filling_.text);
    }
    for (DatePart& part : dates_) {
      if (part.depth >= 0 && d == part.depth + 1) {
        part.any = true;
        if (text) OVXMLSearch::appendValueOf(type, textNow(), &part.value);
      }
    }
    // The node as a field.
    const bool direct = d == albumDepth_ + 1;
    if (!direct && missingDates_ == 0) return true;
    const AlbumField field = albumField(textNow());
    if (field == OVAlbumRecord::kFieldCount) return true;
    if (isDateField(field)) {
      DatePart& part = dates_[dateIndex(field)];
      if (part.found) return true;
      part.found = true;
      --missingDates_;
      // A piece has no children, so no value.
      if (raw == nullptr) part.depth = d;
    } else if (direct && (direct_ & (1u << field)) == 0) {
      direct_ = static_cast<uint16_t>(direct_ | (1u << field));
      if (raw == nullptr) {
        directField_ = field;
        directDepth_ = d;
        directAny_ = false;
        filling_.begin(field);
      }
    }
    return true;
  }

  struct DatePart {
    bool found = false;
    int depth = -1;         // the node's depth while its children pass, else -1
    bool any = false;       // it has had a child
    bool complete = false;  // its children have passed, and there was one
    std::string value;
    void reset() {
      found = any = complete = false;
      depth = -1;
      value.clear();
    }
  };
  static std::size_t dateIndex(AlbumField field) {
    return field == OVAlbumRecord::kMonth ? 0 : field == OVAlbumRecord::kDay ? 1 : 2;
  }
  static constexpr AlbumField kDateFields[3] = {OVAlbumRecord::kMonth, OVAlbumRecord::kDay,
                                                OVAlbumRecord::kYear};

  void endDirectField() {
    if (directAny_) filling_.end(directField_);
    directField_ = OVAlbumRecord::kFieldCount;
  }
  void endDate(DatePart& part) {
    part.depth = -1;
    part.complete = part.any;
  }

  void endAlbum() {
    if (albumDepth_ < 0) return;
    if (directField_ != OVAlbumRecord::kFieldCount) endDirectField();
    for (std::size_t i = 0; i < 3; ++i) {
      DatePart& part = dates_[i];
      if (part.depth >= 0) endDate(part);
      if (part.complete) {
        filling_.begin(kDateFields[i]);
        filling_.text.append(part.value);
        filling_.end(kDateFields[i]);
      }
      part.reset();
    }
    const uint32_t sample = 1u << OVAlbumRecord::kSample;
    const bool isSample =
        (filling_.present & sample) != 0 &&
        std::string_view(filling_.text).substr(filling_.start[OVAlbumRecord::kSample],
                                               filling_.length[OVAlbumRecord::kSample]) == "true";
    if (!isSample) albums_.push_back(OVAlbumRecord::adopt(filling_));
    filling_.reset();
    direct_ = 0;
    missingDates_ = 3;
    albumDepth_ = -1;
  }

  OVAlbumList albums_;
  int setDepth_ = -1;    // the album set's depth once found
  int albumDepth_ = -1;  // the album under way's depth, -1 for none
  OVAlbumRecord::Filling filling_;
  uint16_t direct_ = 0;  // the direct fields found so far, one bit each
  AlbumField directField_ = OVAlbumRecord::kFieldCount;  // whose children are passing
  int directDepth_ = -1;
  bool directAny_ = false;
  DatePart dates_[3];
  std::size_t missingDates_ = 3;
};

void readServiceLocator(const OVXMLNode* root, OVURLDictionary* urls) {
  const OVXMLNode* sites = findAnywhere<CopiedTree>(root, "sites");
  if (sites == nullptr) return;
  static constexpr std::pair<const char*, const char*> kXMI[] = {
      {"login", kPartnerLoginXMI_URLString},       {"query", kPartnerQueryXMI_URLString},
      {"upload", kPartnerUploadXMI_URLString},     {"config", kPartnerConfigXMI_URLString},
      {"purchase", kPartnerPurchaseXMI_URLString}, {"smart_transfer", kSmartCopyXMI_URLString}};
  static constexpr std::pair<const char*, const char*> kWeb[] = {
      {"home", kHome_URLStringKey},
      {"tos", kTOS_URLStringKey},
      {"premium_intro", kPremium_Intro_URLStringKey},
      {"forgot_pass", kForgotPasswordURL},
      {"nmi", kNMI_URLStringKey},
      {"gen_val_prop", kGeneric_Value_Prop_URLStringKey},
      {"email_val_prop", kEmail_Value_Prop_URLStringKey},
      {"pub_val_prop", kPublish_Value_Prop_URLStringKey},
      {"returning_member", kReturning_Member_URLStringKey}};
  for (const OVXMLNode* site : children<CopiedTree>(sites, "site")) {
    const auto siteAttributes = getXMLTreeAttributes(site);
    if (siteAttributes && !siteAttributes->empty()) {
      auto st = siteAttributes->find("status");
      if (st != siteAttributes->end() && (st->second == "not_deployed" || st->second == "unknown")) {
        continue;
      }
    }
    const OVXMLNode* services = findAnywhere<CopiedTree>(site, "services");
    if (services == nullptr) continue;
    const auto list = children<CopiedTree>(services, "service");
    auto usable = [](const std::optional<std::string>& status) {
      return status && (*status == "live" || *status == "down");
    };
    for (const OVXMLNode* service : list) {
      const auto uri = childValue<CopiedTree>(service, "uri");
      if (attribute(service, "family") == "xmi" && usable(attribute(service, "status")) &&
          attribute(service, "type") == "not_specified" && uri) {
        for (const auto& [type, key] : kXMI) (*urls)[key] = *uri;
      }
    }
    for (const OVXMLNode* service : list) {
      if (!usable(attribute(service, "status"))) continue;
      const auto type = attribute(service, "type");
      const auto uri = childValue<CopiedTree>(service, "uri");
      if (!type || !uri) continue;
      const auto family = attribute(service, "family");
      if (family == "xmi") {
        for (const auto& [t, key] : kXMI) {
          if (*type == t) (*urls)[key] = *uri;
        }
      } else if (family == "web") {
        for (const auto& [t, key] : kWeb) {
          if (*type == t) (*urls)[key] = *uri;
        }
      }
    }
  }
}

}  // namespace

void OVLumzaUpload::handleStreamComplete() {
  enterPhase(Phase::Interpreting, "reply complete");
  // 1. The HTTP status.
  Platform::HttpStream* stream = engine_.readStream.get();
  const bool haveHeader = stream && stream->responseHeaderReceived();
  const int statusCode = haveHeader ? stream->responseStatusCode() : 0;
  if (haveHeader) {
    debugf("in handleStreamComplete. statusCode = {}.\n", statusCode);
    debugf("in handleStreamComplete. statusLine = {}.\n", stream->responseStatusLine());
  } else {
    debugf("Nil responseHeader.");
  }
  if (statusCode == 407 && engine_.timesTriedToPost < engine_.repostLimit) {
    enterPhase(Phase::Reposting, "proxy authentication");
    const int32_t again = repostLastMessage(true);
    if (again == 0) return;
    debugf("Failed to retry the post with proxy info ({}).\n", again);
    endWithReport(again, "handleStreamComplete");
    return;
  }
  if (statusCode != 200) {
    logLine(fmt::format("-[OVLumzaUpload handleStreamComplete] statusCode = {}.", statusCode));
  }

  // 2. Transfer statistics. A duration that is not positive (a clock that stood still, or could
  // not be read) gives no rate rather than an infinite one.
  const double end = now();
  if (engine_.lastPostStartTime > 0 && end > engine_.lastPostStartTime) {
    engine_.lastPostSeconds = end - engine_.lastPostStartTime;
    engine_.lastPostBytesPerSecond = (static_cast<double>(engine_.lastPostSize) +
                                      static_cast<double>(reply_.responseString.size())) /
                                     engine_.lastPostSeconds;
  } else {
    engine_.lastPostSeconds = 0;
    engine_.lastPostBytesPerSecond = 0;
  }
  debugf("Last transaction took {:f} seconds for {} bytes for {:f} bytes/sec.\n",
         engine_.lastPostSeconds, engine_.lastPostSize, engine_.lastPostBytesPerSecond);

  bool handedOn = false;
  const int32_t status = interpretReply(&handedOn);
  if (handedOn) return;
  // 9. Stop, then report.
  endWithReport(status, "handleStreamComplete");
}

int32_t OVLumzaUpload::interpretReply(bool* handedOn) {
  // 3. A reply gathered as bytes goes to its file.
  if (engine_.postingState == ePostingStateXMI_Download_Photo) {
    const bool written =
        !reply_.getFilename.empty() &&
        Platform::writeFileAtomically(reply_.getFilename, reply_.responseBinaryData, 0644).ok();
    reply_.responseBinaryData.clear();
    reply_.responseBinaryData.shrink_to_fit();
    return written ? 0 : eUploadDownloadWriteFailed;
  }

  // 4. Parse (the reply bytes are UTF-8 as received).
  writeDump("ResponseXMLDump.txt", reply_.responseString);
  // The album list, the one large reply, is read in the pass that checks the parse.
  AlbumListReader albumReader;
  const bool readingAlbums = engine_.postingState == ePostingStateXMI_Get_albums && reply_.albumArray;
  const OVXMLReplyTree tree =
      OVXMLReplyTree::parse(reply_.responseString, readingAlbums ? &albumReader : nullptr);
  if (!tree.ok()) {
    debugf("Reply does not parse: {} at offset {}", tree.status().description,
           tree.status().offset);
    return eUploadBadReply;
  }
  const XMLView::Node root{*tree.parsedDocument()};

  // 6. A failed reply.
  if (!OVXMLSearch::succeeded<XMLView>(root)) {
    const XMLView::Node statusNode = findAnywhere<XMLView>(root, "status");
    int32_t status = eUploadBadReply;
    if (!XMLView::isNull(statusNode)) {
      const auto text = OVXMLSearch::value<XMLView>(statusNode);
      status = text ? convertStatusStringToEnum(std::string_view(*text)) : eUploadUnknownStatus;
    }
    reply_.latestMessageString.reset();
    reply_.latestMessageString = valueAnywhere<XMLView>(root, "message");
    if (isSessionEndedStatus(status)) reply_.lumzaSessionID.reset();
    if (engine_.postingState == ePostingStateXMI_Create_accounts && status == eServer_sub_error) {
      const XMLView::Node account = findAnywhere<XMLView>(root, "account_status");
      if (const XMLView::Node sub = findAnywhere<XMLView>(account, "status"); !XMLView::isNull(sub)) {
        const auto text = OVXMLSearch::value<XMLView>(sub);
        status = text ? convertStatusStringToEnum(std::string_view(*text)) : eUploadUnknownStatus;
      }
    }
    if (engine_.postingState == ePostingStateXMI_Locate_Service && status == eServer_locator_moved && reply_.latestMessageString) {
      // A secure locator never moves to a plain address: the request that followed would go out
      // in clear text and its answer could name any service. The move is reported, not followed.
      const std::string& moved = *reply_.latestMessageString;
      if (request_.lumzaXMIServerURLs) {
        const auto current = request_.lumzaXMIServerURLs->find(kPartnerServiceLocatorXMI_URLString_KEY);
        if (current != request_.lumzaXMIServerURLs->end() &&
            Platform::startsWithIgnoringAsciiCase(current->second, "https:") &&
            !Platform::startsWithIgnoringAsciiCase(moved, "https:")) {
          Platform::Logger::logf(Platform::LogLevel::Warning,
                                 "the secure service locator {} moved to {}, which is not secure: not followed",
                                 current->second, moved);
          return status;
        }
      }
      if (!request_.lumzaXMIServerURLs) request_.lumzaXMIServerURLs.emplace();
      (*request_.lumzaXMIServerURLs)[kPartnerServiceLocatorXMI_URLString_KEY] = *reply_.latestMessageString;
      if (engine_.readingOnly) return status;
      enterPhase(Phase::Idle, "locator moved");
      const std::string language = request_.locatorLanguage;
      const std::string country = request_.locatorCountry;
      if (locateServiceForLanguage(language, country) == 0) {
        *handedOn = true;
        return 0;
      }
    }
    return status;
  }

  // 7. Success: the tree dump for the debug file.
  if (debugLoggingEnabled()) {
    std::string dump;
    dumpXMLTree(tree.document(), &dump, "");
    writeDump("ResponseTreeDump.txt", dump);
  }

  // 8. Read by posting state.
  switch (engine_.postingState) {
    case ePostingStateXMI_Lumza_login:
    case ePostingStateXMI_anonymous_login: {
      const auto session = valueAnywhere<XMLView>(
          root, engine_.postingState == ePostingStateXMI_Lumza_login ? "sessionid" : "anon_sessionid");
      if (!session) return eUploadBadReply;
      reply_.lumzaSessionID = *session;
      return 0;
    }
    case ePostingStateXMI_Lumza_logout:
      reply_.lumzaSessionID.reset();
      return 0;
    case ePostingStateXMI_Upload_photo: {
      const auto collection = valueAnywhere<XMLView>(root, "collectionid");
      if (!collection) return eUploadBadReply;
      reply_.recentAlbumID = *collection;
      const auto photo = valueAnywhere<XMLView>(root, "photoid");
      if (!photo) return eUploadBadReply;
      reply_.recentPhotoID = *photo;
      if (reply_.photoIDArray) {
        OVPhotoIDRecord record{*photo, std::nullopt};
        if (!batch_.batchImageArray.empty() && batch_.batchImageArray.front() &&
            batch_.batchImageArray.front()->assetKey) {
          record.assetKey = batch_.batchImageArray.front()->assetKey;
        }
        reply_.photoIDArray->push_back(std::move(record));
      }
      return 0;
    }
    case ePostingStateXMI_create_album:
      if (auto collection = valueAnywhere<XMLView>(root, "collectionid")) reply_.recentAlbumID = *collection;
      return 0;
    case ePostingStateXMI_Get_albums:
      if (readingAlbums) albumReader.finish(reply_.albumArray.get());
      return 0;
    case ePostingStateXMI_Locate_Service:
      if (!request_.lumzaXMIServerURLs) request_.lumzaXMIServerURLs.emplace();
      readServiceLocator(tree.document(), &*request_.lumzaXMIServerURLs);
      return 0;
    case ePostingStateXMI_getUserURLs: {
      if (!reply_.userURLsDict) reply_.userURLsDict.emplace();
      const XMLView::Node urls = findAnywhere<XMLView>(root, "urls");
      for (const XMLView::Node& url : children<XMLView>(urls, "url")) {
        const auto type = childValue<XMLView>(url, "type");
        if (type) (*reply_.userURLsDict)[*type] = childValue<XMLView>(url, "value").value_or(std::string());
      }
      return 0;
    }
    case ePostingStateXMI_Get_Client_Config: {
      if (!reply_.clientConfigResultDict) reply_.clientConfigResultDict.emplace();
      for (const XMLView::Node& feature :
           children<XMLView>(findAnywhere<XMLView>(root, "feature_set"), "feature")) {
        const auto name = childValue<XMLView>(feature, "name");
        const auto level = childValue<XMLView>(feature, "support_level");
        if (name && level) (*reply_.clientConfigResultDict)[*name] = *level;
      }
      for (const XMLView::Node& property :
           children<XMLView>(findAnywhere<XMLView>(root, "property_set"), "property")) {
        const auto name = childValue<XMLView>(property, "name");
        const auto value = childValue<XMLView>(property, "value");
        if (name && value) (*reply_.clientConfigResultDict)[*name] = *value;
      }
      return 0;
    }
    default:
      return 0;
  }
}

int32_t OVLumzaUpload::interpretReplyText(int32_t state, std::string reply) {
  if (postIsPending()) return eUploadBusy;
  engine_.postingState = state;
  reply_.responseString = std::move(reply);
  engine_.readingOnly = true;
  bool handedOn = false;
  const int32_t status = interpretReply(&handedOn);
  engine_.readingOnly = false;
  reply_.responseString.clear();
  return status;
}
