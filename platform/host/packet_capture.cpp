/*
 * Octets fed for either direction pass through that direction's own framer, which calls Record
 * with each packet, and Record appends it to the one file both share. The class takes no lock
 * itself, so callers must serialise their calls.
 */
#include "platform/host/packet_capture.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/host/capture_secrets.h"

namespace host {

// The framer callbacks hold this object's address, so it must never be copied or moved.
PacketCapture::PacketCapture(bool includeSecrets)
    : includeSecrets_(includeSecrets),
      sent_([this](std::vector<u8>& packet) { Record(packet, PacketDirection::Sent); }),
      received_([this](std::vector<u8>& packet) { Record(packet, PacketDirection::Received); }) {}

std::unique_ptr<PacketCapture> PacketCapture::Open(const std::string& path, bool includeSecrets,
                                                   std::error_code& error) {
  std::unique_ptr<PacketCapture> capture(new PacketCapture(includeSecrets));
  error = capture->file_.Open(path);
  if (error) return nullptr;
  return capture;
}

void PacketCapture::LineRestarted() {
  // Otherwise the start of a packet cut off on the old line would be joined to the new line's
  // first octets.
  sent_.Clear();
  received_.Clear();
}

void PacketCapture::Record(std::vector<u8>& packet, PacketDirection direction) {
  // Zeroes the framer's packet in place; the caller's octets, passed as const, stay intact.
  if (!includeSecrets_) WipeSecrets(packet.data(), packet.size());
  file_.Append(packet.data(), packet.size(), direction, std::chrono::system_clock::now());
}

std::string CaptureFileFromEnvironment(const std::string& name) {
  const char* folder = std::getenv(kCaptureFolderVariable);
  if (folder == nullptr || *folder == '\0') return {};
  std::string fileName;
  for (const char c : name) {
    // The cast matters because isalnum is undefined for negative char values. "A/B c" becomes
    // "A_B_c", so a name cannot add a subfolder, but "A/B" and "A_B" share one file.
    const bool kept = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    fileName += kept ? c : '_';
  }
  std::error_code ignored;  // a folder that cannot be made shows when the file cannot be opened
  std::filesystem::create_directories(folder, ignored);
  return (std::filesystem::path(folder) / (fileName + ".btsnoop")).string();
}

}  // namespace host
