// What a client learns through the feature request of PC/SC part 10: one feature, the reader's
// properties as tag-length-value.
#include "ifd_host.h"

namespace ifd {
namespace {

// Property tags of PC/SC part 10 (PCSC/reader.h names them; this file keeps plain types).
constexpr uint8_t kPropertyFirmwareId = 8;
constexpr uint8_t kPropertyMaxApduDataSize = 10;

void Property(std::vector<uint8_t> &out, uint8_t tag, const std::vector<uint8_t> &value) {
  out.push_back(tag);
  out.push_back(static_cast<uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

std::vector<uint8_t> FeatureList() {
  return {kFeatureGetTlvProperties,
          4,
          static_cast<uint8_t>(kGetTlvProperties >> 24),
          static_cast<uint8_t>(kGetTlvProperties >> 16),
          static_cast<uint8_t>(kGetTlvProperties >> 8),
          static_cast<uint8_t>(kGetTlvProperties)};
}

std::string FirmwareText(const std::vector<uint8_t> &firmwareVersion) {
  if (firmwareVersion.empty()) return "unknown";
  std::string text;
  for (uint8_t b : firmwareVersion) text += (text.empty() ? "" : ".") + std::to_string(b);
  return text;
}

std::vector<uint8_t> TlvProperties(const std::vector<uint8_t> &firmwareVersion) {
  std::vector<uint8_t> out;
  if (!firmwareVersion.empty()) {
    const std::string id = "slotrw " + FirmwareText(firmwareVersion);
    Property(out, kPropertyFirmwareId, std::vector<uint8_t>(id.begin(), id.end()));
  }
  // Little-endian, as part 10 sends its integers; 0 says the reader takes short APDUs only.
  Property(out, kPropertyMaxApduDataSize, {0, 0, 0, 0});
  return out;
}

}  // namespace ifd
