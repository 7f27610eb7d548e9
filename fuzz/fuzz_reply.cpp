// Fuzz target: arbitrary reply bytes through the protocol client's reply reading, for every
// posting state that reads something from a reply. The first byte picks the state.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "OVLumzaUpload.h"

namespace {

constexpr int32_t kStates[] = {
    ePostingStateXMI_Lumza_login,      ePostingStateXMI_Lumza_logout,
    ePostingStateXMI_anonymous_login,  ePostingStateXMI_Create_accounts,
    ePostingStateXMI_Get_albums,       ePostingStateXMI_Upload_photo,
    ePostingStateXMI_Locate_Service,   ePostingStateXMI_getUserURLs,
    ePostingStateXMI_create_album,     ePostingStateXMI_Get_Client_Config,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (4u << 20)) return 0;
  const int32_t state = kStates[data[0] % (sizeof kStates / sizeof kStates[0])];
  OVLumzaUpload client;
  // The album list a get-albums reply fills; without URLs the request itself is refused.
  auto albums = std::make_shared<OVAlbumList>();
  (void)client.getAlbums(albums, true);
  (void)client.interpretReplyText(state,
                                  std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
