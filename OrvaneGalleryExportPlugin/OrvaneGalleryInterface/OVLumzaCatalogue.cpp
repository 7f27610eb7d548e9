// The request catalogue as data: every XMI template the client carries (those that no builder
// fills included) and the names of the posting states.
#include <array>

#include "OVLumzaUpload.h"

namespace {

// A macro rather than a constant, because the compiler joins adjacent string literals but cannot
// join a literal to a variable. Each use below is followed directly by the raw literal of the
// request body, and the two become one text with nothing between them. The raw form lets the
// quotes of the XML attributes stand without backslashes. XML allows this declaration only at the
// very start of a document, so it belongs in front of a complete request and never in a fragment
// that is placed inside another template.
#define OV_DECL_UTF8 R"(<?xml version="1.0" encoding="UTF-8" ?>)"
// The same declaration without an encoding; XML then assumes UTF-8 unless a byte order mark or the
// transport says otherwise. The bodies joined to this form begin with a space, so the text reads
// "?> <partner_query", whereas most bodies after the other form follow without a gap. White space
// is allowed there, between the declaration and the root element, but not in front of the
// declaration. Both macros are undefined after the table, so their short names reach no further
// code.
#define OV_DECL R"(<?xml version="1.0" ?>)"

// Entries are of two kinds: complete requests, which open with an XML declaration, and fragments
// without one, shaped to fill a placeholder of another entry. For a new album, the month, day and
// year fragment fits COLLECTION_DATE_ARGUMENT in the collection info fragment, which in turn fits
// COLLECTION_NEW_COLLECTION_INFO_ARGUMENT in the upload request. Placeholders are bare words
// without delimiters, so one can lie inside another: CAPTION_ARGUMENT is also the end of
// OLD_CAPTION_ARGUMENT. Not all end in _ARGUMENT; USER_GET_NOTIFICATIONS is one that does not. The
// two photo upload requests end in a line break, written as an ordinary literal because a raw one
// would keep the backslashes.
const std::vector<OVXMITemplate> kCatalogue = {
    // ---- Requests the client builds ----
    {"lumza_login_XMLTemplate",
     OV_DECL_UTF8
     R"(<partner_login action="lumza_login" version="3.0"><sourceid>PARTNER_SOURCEID_ARGUMENT</sourceid> <userid>USER_ID_ARGUMENT</userid><password>USER_PASSWORD_ARGUMENT</password></partner_login>)"},
    {"lumza_logout_XMLTemplate",
     OV_DECL_UTF8
     R"(<partner_login action="lumza_logout" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid></partner_login>)"},
    {"anonymous_login_XMLTemplate",
     OV_DECL_UTF8
     R"(<partner_login action="anonymous_login" version="3.0"><sourceid>PARTNER_SOURCEID_ARGUMENT</sourceid></partner_login>)"},
    {"create_one_account_XMLTemplate",
     OV_DECL_UTF8
     R"(<partner_login action="create_accounts" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><account_set><account_info><email>USER_ID_ARGUMENT</email><first_name>USER_FIRSTNAME_ARGUMENT</first_name><password>USER_PASSWORD_ARGUMENT</password><get_notifications>USER_GET_NOTIFICATIONS</get_notifications></account_info></account_set></partner_login>)"},
    {"get_albums_XMLTemplate",
     OV_DECL_UTF8
     R"(<partner_query action="get_albums" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><include_empty>INCLUDE_EMPTY_ALBUMS_ARGUMENT</include_empty></partner_query>)"},
    {"upload_photo_XMLTemplate",
     OV_DECL_UTF8
     R"(<partner_upload action="upload_photo" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><auto_submit>AUTO_SUBMIT_ARGUMENT</auto_submit><upload_source>UPLOAD_SOURCE_ARGUMENT</upload_source><collectionid>COLLECTION_ID_ARGUMENT</collectionid><caption>CAPTION_ARGUMENT</caption><filetype>MIME_TYPE_ARGUMENT</filetype><tag_favorite>TAG_AS_FAVORITE_ARGUMENT</tag_favorite></partner_upload>)"
     "\r\n"},
    {"upload_photo_with_album_info_XMLTemplate",
     OV_DECL_UTF8
     R"(<partner_upload action="upload_photo" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><auto_submit>AUTO_SUBMIT_ARGUMENT</auto_submit><upload_source>UPLOAD_SOURCE_ARGUMENT</upload_source><collectionid>COLLECTION_ID_ARGUMENT</collectionid><caption>CAPTION_ARGUMENT</caption><filetype>MIME_TYPE_ARGUMENT</filetype><tag_favorite>TAG_AS_FAVORITE_ARGUMENT</tag_favorite>COLLECTION_NEW_COLLECTION_INFO_ARGUMENT</partner_upload>)"
     "\r\n"},
    {"upload_photo_new_collection_info_XMLTemplate",
     R"(<collection_name>COLLECTION_NAME_ARGUMENT</collection_name><collection_description>COLLECTION_DESCRIPTION_ARGUMENT</collection_description> COLLECTION_DATE_ARGUMENT)"},
    {"upload_photo_new_collection_date_info_XMLTemplate",
     R"(<collection_date><month>COLLECTION_MONTH_ARGUMENT</month><day>COLLECTION_DAY_ARGUMENT</day><year>COLLECTION_YEAR_ARGUMENT</year></collection_date>)"},
    {"create_album_XMLTemplate",
     OV_DECL
     R"( <partner_query action="create_album" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid> <album_name>ALBUM_NAME_ENTRY_ARGUMENT</album_name><album_description>ALBUM_DESCRIPTION_ENTRY_ARGUMENT</album_description><album_date><month>COLLECTION_MONTH_ARGUMENT</month ><day>COLLECTION_DAY_ARGUMENT</day><year>COLLECTION_YEAR_ARGUMENT</year></album_date></partner_query>)"},
    {"get_user_urls_XMLTemplate",
     OV_DECL_UTF8
     R"(<partner_config action="get_user_urls" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><sourceid>PARTNER_SOURCEID_ARGUMENT</sourceid><url_types>URL_TYPE_LIST_ARGUMENT</url_types></partner_config>)"},
    {"get_user_urls_type_list_personal_XMLTemplate",
     R"(<url_type>creative_landing</url_type><url_type>my_projects</url_type><url_type>gallery_home</url_type><url_type>my_account</url_type><url_type>favorite_landing</url_type><url_type>sych_val_prop</url_type><url_type>create_val_prop</url_type><url_type>friends_albums</url_type><url_type>creative_embed</url_type>)"},
    {"get_user_urls_type_list_generic_XMLTemplate",
     R"(<url_type>creative_landing</url_type><url_type>my_projects</url_type><url_type>gallery_home</url_type><url_type>my_account</url_type><url_type>favorite_landing</url_type><url_type>sych_val_prop</url_type><url_type>create_val_prop</url_type><url_type>friends_albums</url_type><url_type>creative_embed</url_type>)"},
    {"get_user_urls_type_entry_XMLTemplate",
     R"(<url_type>URL_TYPE_LIST_ENTRY_ARGUMENT</url_type>)"},
    {"get_client_config_XMLTemplate",
     OV_DECL
     R"( <partner_query action="get_client_config" version="3.0"><sourceid>PARTNER_SOURCEID_ARGUMENT</sourceid> <locale><language>LOCATOR_LANGUAGE_ARGUMENT</language><country>LOCATOR_COUNTRY_ARGUMENT</country><variant></variant> </locale></partner_query>)"},
    {"smartTransfer_service_locator_XMLTemplate",
     OV_DECL_UTF8
     R"(<service_locator action="list_services" version="3.0"><sourceid>PARTNER_SOURCEID_ARGUMENT</sourceid><families>all</families><locale><language>LOCATOR_LANGUAGE_ARGUMENT</language><country>LOCATOR_COUNTRY_ARGUMENT</country></locale></service_locator>)"},

    // ---- Request families that no operation of the client fills or posts ----
    {"single_sku_XMLTemplate",
     OV_DECL
     R"( <partner_query action="single_sku" version="3.0"><retailerid>RETAILER_SOURCEID_ARGUMENT</retailerid><locale><language>LOCATOR_LANGUAGE_ARGUMENT</language><country>LOCATOR_COUNTRY_ARGUMENT</country><variant></variant></locale></partner_query>)"},
    {"list_retailers_XMLTemplate",
     OV_DECL
     R"( <partner_query action="list_retailers" version="3.0"><type>1</type><locale><language>LOCATOR_LANGUAGE_ARGUMENT</language><country>LOCATOR_COUNTRY_ARGUMENT</country><variant></variant></locale></partner_query>)"},
    {"set_album_info_XMLTemplate",
     OV_DECL
     R"( <partner_query action="set_album_info" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><collectionid>COLLECTION_ID_ARGUMENT</collectionid><album_name>ALBUM_NAME_ENTRY_ARGUMENT</album_name><album_description>ALBUM_DESCRIPTION_ENTRY_ARGUMENT</album_description><album_date><month>COLLECTION_MONTH_ARGUMENT</month><day>COLLECTION_DAY_ARGUMENT</day><year>COLLECTION_YEAR_ARGUMENT</year></album_date><sync_status>COLLECTION_SYNC_STATUS</sync_status><create_fingerprint>COLLECTION_CREATE_FINGERPRINT</create_fingerprint></partner_query>)"},
    {"delete_album_XMLTemplate",
     OV_DECL
     R"( <partner_query action="delete_album" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><collectionid>COLLECTION_ID_ARGUMENT</collectionid></partner_query>)"},
    {"rearrange_photos_XMLTemplate",
     OV_DECL
     R"( <partner_query action="rearrange_photos" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><collectionid>COLLECTION_ID_ARGUMENT</collectionid><photo_set>REARRANGE_PHOTOS_LIST_ARGUMENT</photo_set></partner_query>)"},
    {"rearrange_photos_singleEntry_XMLTemplate",
     R"(<photo><photoid>PHOTO_ID_ARGUMENT</photoid><seq_no>SEQUENCE_NUMBER_ARGUMENT</seq_no></photo>)"},
    {"delete_photo_XMLTemplate",
     OV_DECL
     R"( <partner_query action="delete_photos" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><collectionid>COLLECTION_ID_ARGUMENT</collectionid><photo_set>PHOTO_SET_PHOTO_ID_LIST_ARGUMENT</photo_set></partner_query>)"},
    {"photoid_XMLTemplate", R"(<photoid>PHOTO_ID_ARGUMENT</photoid>)"},
    {"set_photo_info_XMLTemplate",
     OV_DECL
     R"( <partner_query action="set_photo_info" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><photoid>PHOTO_ID_ARGUMENT</photoid><caption>CAPTION_ARGUMENT</caption></partner_query>)"},
    {"getFriendPhotos_XMLTemplate",
     OV_DECL
     R"( <partner_query action="get_friend_photos" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><albumref>COLLECTION_ID_ARGUMENT</albumref></partner_query>)"},
    {"getFriendAlbums_XMLTemplate",
     OV_DECL
     R"( <partner_query action="get_friend_albums" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><include_empty>INCLUDE_EMPTY_ALBUMS_ARGUMENT</include_empty></partner_query>)"},
    {"copy_photos_XMLTemplate",
     OV_DECL
     R"( <partner_query action="copy_photos" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><collectionid>COLLECTION_ID_ARGUMENT</collectionid>COLLECTION_NEW_COLLECTION_INFO_ARGUMENT<photo_set>PHOTO_SET_PHOTO_ID_LIST_ARGUMENT</photo_set></partner_query>)"},
    {"get_photo_XMLTemplate",
     OV_DECL
     R"( <partner_query action="get_photo" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><photoid>PHOTO_ID_ARGUMENT</photoid><max_thumb>MAX_THUMBSIZE_ARGUMENT</max_thumb></partner_query>)"},
    {"get_photo_FATBOY_XMLTemplate",
     OV_DECL
     R"( <partner_query action="get_photo" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><photoid>PHOTO_ID_ARGUMENT</photoid><max_thumb>MAX_THUMBSIZE_ARGUMENT</max_thumb><size>FATBOY</size></partner_query>)"},
    {"get_photos_XMLTemplate",
     OV_DECL
     R"( <partner_query action="get_photos" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><collectionid>COLLECTION_ID_ARGUMENT</collectionid></partner_query>)"},
    {"get_photo_status_XMLTemplate",
     OV_DECL
     R"( <partner_query action="get_photo_status" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><photo_set>PHOTO_SET_ARGUMENT</photo_set></partner_query>)"},
    {"get_photo_status_single_XMLTemplate",
     OV_DECL
     R"( <partner_query action="get_photo_status" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><photo_set><id>PHOTO_ID_ARGUMENT</id></photo_set></partner_query>)"},
    {"onePhoto_XMLTemplate", R"(<id>PHOTO_ID_ARGUMENT</id>)"},
    {"get_favorites_album_XMLTemplate",
     OV_DECL
     R"( <partner_query action="get_albums" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><request_type>1</request_type><include_empty>true</include_empty></partner_query>)"},
    {"share_albums_XMLTemplate",
     OV_DECL
     R"( <partner_query action="share_albums" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><email_subject>EMAIL_SUBJECT_ARGUMENT</email_subject><email_body>EMAIL_BODY_ARGUMENT</email_body><allow_anonymous>ALLOW_ANONYMOUS_ARGUMENT</allow_anonymous><email_set>EMAIL_SET_ARGUMENT</email_set><album_set>ALBUM_SET_ARGUMENT</album_set></partner_query>)"},
    {"email_address_XMLTemplate", R"(<email>EMAIL_ADDRESS_ARGUMENT</email>)"},
    {"album_entry_XMLTemplate", R"(<album>COLLECTION_ID_ARGUMENT</album>)"},
    {"create_accounts_XMLTemplate",
     OV_DECL_UTF8
     R"(<partner_login action="create_accounts" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><account_set>ACCOUNT_SET_ARGUMENT</account_set></partner_login>)"},
    {"oneAccount_XMLTemplate",
     R"(<account_info><email>USER_ID_ARGUMENT</email><first_name>USER_FIRSTNAME_ARGUMENT</first_name><password>USER_PASSWORD_ARGUMENT</password><get_notifications>USER_GET_NOTIFICATIONS</get_notifications></account_info>)"},
    {"changePassword_XMLTemplate",
     OV_DECL_UTF8
     R"(<partner_login action="change_password" version="3.0"><sourceid>PARTNER_SOURCEID_ARGUMENT</sourceid><userid>USER_ID_ARGUMENT</userid><password>USER_PASSWORD_ARGUMENT</password><new_password>NEW_PASSWORD_ARGUMENT</new_password></partner_login>)"},
    {"partner_config_init_XMLTemplate",
     OV_DECL_UTF8
     R"(<partner_config action="init" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid></partner_config>)"},
    {"partner_purchase_get_inventory_XMLTemplate",
     OV_DECL_UTF8
     R"(<partner_purchase action="get_inventory" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid></partner_purchase>)"},
    {"chunky_begin_XMLTemplate",
     OV_DECL_UTF8
     R"(<partner_upload action="upload_xact" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><upload_source>UPLOAD_SOURCE_ARGUMENT</upload_source><xact_begin>0</xact_begin><caption>CAPTION_ARGUMENT</caption><sequence>0</sequence><collectionid>COLLECTION_ID_ARGUMENT</collectionid>COLLECTION_NEW_COLLECTION_INFO_ARGUMENT</partner_upload>)"},
    {"upload_chunk_XMLTemplate",
     OV_DECL_UTF8
     R"(<partner_upload action="upload_chunk" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><upload_source>PARTNER_SOURCEID_ARGUMENT</upload_source><serverid>CHUNKY_SERVERID_ARGUMENT</serverid><temp_partition>CHUNKY_TEMP_PARTITION_ARGUMENT</temp_partition><xactid>CHUNKY_XACTID_ARGUMENT</xactid><chunk><fileid>CHUNKY_FILEID_ARGUMENT</fileid><filetype>CHUNKY_FILETYPE_ARGUMENT</filetype><index>CHUNKY_INDEX_ARGUMENT</index><count>CHUNKY_COUNT_ARGUMENT</count><bytes>CHUNKY_BYTES_ARGUMENT</bytes><total>CHUNKY_TOTAL_ARGUMENT</total><offset>CHUNKY_OFFSET_ARGUMENT</offset><checksum>CHUNKY_CHECKSUM_ARGUMENT</checksum></chunk></partner_upload>)"},
    {"chunky_commit_XMLTemplate",
     OV_DECL_UTF8
     R"(<partner_upload action="upload_xact" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><upload_source>UPLOAD_SOURCE_ARGUMENT</upload_source><serverid>CHUNKY_SERVERID_ARGUMENT</serverid><temp_partition>CHUNKY_TEMP_PARTITION_ARGUMENT</temp_partition><xact_commit>CHUNKY_XACTID_ARGUMENT</xact_commit><caption>CAPTION_ARGUMENT</caption><sequence>CHUNKY_SEQUENCE_ARGUMENT</sequence><collectionid>COLLECTION_ID_ARGUMENT</collectionid>COLLECTION_NEW_COLLECTION_INFO_ARGUMENT</partner_upload>)"},
    {"chunky_complete_XMLTemplate",
     OV_DECL_UTF8
     R"(<partner_upload action="upload_xact" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid><upload_source>UPLOAD_SOURCE_ARGUMENT</upload_source><serverid>CHUNKY_SERVERID_ARGUMENT</serverid><xact_complete>CHUNKY_XACTID_ARGUMENT</xact_complete></partner_upload>)"},
    {"smartTransfer_inquire_XMLTemplate",
     OV_DECL_UTF8
     R"(<smart_transfer action="inquire" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid>ASSET_SECTION_ARGUMENT ALBUM_SECTION_ARGUMENT</smart_transfer>)"},
    {"smartTransfer_confirm_XMLTemplate",
     OV_DECL_UTF8
     R"(<smart_transfer action="confirm" version="3.0"><sessionid>SESSION_ID_ARGUMENT</sessionid>ASSET_SECTION_ARGUMENT ALBUM_SECTION_ARGUMENT<confirm>REMOVE_ASSETS_LIST_ARGUMENT MODIFY_ASSETS_LIST_ARGUMENT</confirm></smart_transfer>)"},
    {"smartTransfer_assetsSection_XMLTemplate", R"(<assets>ASSET_LIST_ARGUMENT</assets>)"},
    {"smartTransfer_asset_XMLTemplate",
     R"(<asset refid="ASSET_REFID_ARGUMENT" mime_type="MIME_TYPE_ARGUMENT"><filesize>ASSET_FILESIZE_ARGUMENT</filesize><digest alg="MD5" type="16K"><value>ASSET_DIGEST_ARGUMENT</value></digest><caption>CAPTION_ARGUMENT</caption></asset>)"},
    {"smartTransfer_albumSection_XMLTemplate",
     R"(<album><id type="guid"><value>ALBUM_GUID_ARGUMENT</value></id>ALBUM_NAME_ENTRY_ARGUMENT ALBUM_DESCRIPTION_ENTRY_ARGUMENT ALBUM_DATE_ARGUMENT<contents>ALBUM_ITEM_LIST_ARGUMENT</contents></album>)"},
    {"smartTransfer_albumItem_XMLTemplate",
     R"(<album_item><seqno>ALBUM_ITEM_SEQNO_ARGUMENT</seqno><asset_ref>ASSET_REFID_ARGUMENT</asset_ref></album_item>)"},
    {"smartTransfer_album_name_entry_XMLTemplate", R"(<name>ALBUM_NAME_ARGUMENT</name>)"},
    {"smartTransfer_album_description_entry_XMLTemplate",
     R"(<description>ALBUM_DESCRIPTION_ARGUMENT</description>)"},
    {"smartTransfer_albumDate_XMLTemplate",
     R"(<date><month>COLLECTION_MONTH_ARGUMENT</month><day>COLLECTION_DAY_ARGUMENT</day><year>COLLECTION_YEAR_ARGUMENT</year></date>)"},
    {"smartTransfer_removeAssetList_XMLTemplate", R"(<remove>REMOVE_ASSET_LIST_ARGUMENT</remove>)"},
    {"smartTransfer_removeAsset_XMLTemplate", R"(<asset_ref>ASSET_REFID_ARGUMENT</asset_ref>)"},
    {"smartTransfer_modifyAssetList_XMLTemplate", R"(<modify>MODIFY_ASSET_LIST_ARGUMENT</modify>)"},
    {"smartTransfer_modifyAsset_XMLTemplate",
     R"(<asset refid="ASSET_REFID_ARGUMENT">ASSET_MODIFICATION_LIST_ARGUMENT</asset>)"},
    {"smartTransfer_captionAsset_XMLTemplate", R"(<caption>CAPTION_ARGUMENT</caption>)"},
    {"smartTransfer_oldcaptionAsset_XMLTemplate",
     R"(<old_caption>OLD_CAPTION_ARGUMENT</old_caption>)"},
    {"smartTransfer_tnURLAsset_XMLTemplate", R"(<tn_url>THUMBNAIL_URL_ARGUMENT</tn_url>)"},
};

#undef OV_DECL_UTF8
#undef OV_DECL

// The position of a name is its state number, so the order is part of the meaning:
// ePostingStateXMI_Upload_photo stands at 8, and a name inserted before it would shift it and
// everything after it. The list has to change together with the state values used by callers. The
// size is written out as 34 for indices 0 to 33. One name too many does not compile, but one too
// few does: the last slot is then a null pointer, which postingStateName would return. Entries 7
// and 24 differ only by an underscore and are separate states.
constexpr std::array<const char*, 34> kPostingStateNames = {
    "ePostingStateUnknown",
    "ePostingStateXMI_Lumza_login",
    "ePostingStateXMI_Lumza_logout",
    "ePostingStateXMI_anonymous_login",
    "ePostingStateXMI_Create_accounts",
    "ePostingStateXMI_Recover_password",
    "ePostingStateXMI_Get_albums",
    "ePostingStateXMI_Get_photo_status",
    "ePostingStateXMI_Upload_photo",
    "ePostingStateXMI_Share_albums",
    "ePostingStateXMI_SmartCopy_Inquire",
    "ePostingStateXMI_SmartCopy_Confirm",
    "ePostingStateXMI_Locate_Service",
    "ePostingStateXMI_Get_photos",
    "ePostingStateXMI_Change_password",
    "ePostingStateXMI_config_init",
    "ePostingStateXMI_get_inventory",
    "ePostingStateXMI_getUserURLs",
    "ePostingStateXMI_Copy_photos",
    "ePostingStateXMI_Get_PhotoInfo",
    "ePostingStateXMI_Get_Friends_albums",
    "ePostingStateXMI_Set_PhotoInfo",
    "ePostingStateXMI_Delete_Photo",
    "ePostingStateXMI_Download_Photo",
    "ePostingStateXMI_Get_PhotoStatus",
    "ePostingStateXMI_Rearrange_Photos",
    "ePostingStateXMI_Get_friends_photos",
    "ePostingStateXMI_delete_album",
    "ePostingStateXMI_create_album",
    "ePostingStateXMI_setAlbumInfo",
    "ePostingStateXMI_Get_Client_Config",
    "ePostingStateXMI_List_Retailers",
    "ePostingStateXMI_Single_SKU",
    "ePostingStateXMI_EndingSentinel",
};

}  // namespace

// Turns a state number into its name by position in the table and accepts any int32_t, so a stray
// number can still be logged. The result points to a string literal that lives as long as the
// program; the caller neither frees it nor needs to copy it. State 0 and every number outside the
// table give the same name, so the text alone does not tell an unknown state from an invalid one.
// The closing sentinel counts as inside: 33 returns its own name.
const char* postingStateName(int32_t state) {
  // The table size is brought to the signed type of the state, so both comparisons are signed and
  // a negative state is caught as negative. With 34 names, 33 passes while 34 and -1 do not.
  if (state < 0 || state >= static_cast<int32_t>(kPostingStateNames.size())) {
    // The first entry doubles as the fallback, so the unknown state has to stay at index 0.
    return kPostingStateNames[0];
  }
  // The array's operator[] makes no bounds check of its own and relies on the test above. That
  // test has also ruled out negative values, which the cast to size_t would turn into huge
  // indices.
  return kPostingStateNames[static_cast<size_t>(state)];
}

// Hands out the table itself, not a copy, in the order it is written and with fragments mixed
// among complete requests; a caller that walks it can tell them apart only by the text. The
// reference stays valid until static objects are destroyed at exit. The vector is built at run
// time, before main, so a static initializer in another source file must not count on finding it
// filled. The personal and generic URL type lists are separate entries with the same nine
// elements, so a change to one does not reach the other.
const std::vector<OVXMITemplate>& xmiTemplateCatalogue() { return kCatalogue; }

// Finds a template by its full, case-sensitive name: "get_albums_XMLTemplate" gives the request,
// "get_albums" gives nothing. The name is a key of its own and need not match the action inside:
// get_favorites_album_XMLTemplate carries the action get_albums, and
// create_one_account_XMLTemplate and create_accounts_XMLTemplate both carry create_accounts. The
// text comes back with its placeholders unfilled, as a read-only view into the shared table, so
// filling them takes a copy and leaves the table as it was for the next request.
std::string_view xmiTemplate(std::string_view name) {
  // A plain scan from the front is enough for a table this small. The names have to stay unique,
  // because the first match wins and a second entry with the same name would never be found. The
  // loop variable must stay a reference: the returned view should refer to the entry in the table,
  // not to a copy that ends with the loop.
  for (const auto& t : kCatalogue) {
    // Since name is a string_view, this compares length and characters, not addresses, and the
    // argument needs no terminating zero. The returned view covers the whole text, including the
    // line break that closes the two photo upload requests.
    if (t.name == name) return t.text;
  }
  // An unknown name gives an empty view instead of an error. No entry has an empty text, so
  // empty() is a reliable test for a misspelt name, and a caller that skips it would go on with an
  // empty request. The data() pointer of this view is null, so it must not be handed to a function
  // that expects a C string.
  return {};
}
