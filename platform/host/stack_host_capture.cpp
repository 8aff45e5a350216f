// StackHost: starting and ending the packet capture. The capture itself is fed by the port's
// completions (stack_host_port.cpp); both sides touch it under the stack lock.
#include "platform/host/packet_capture.h"
#include "platform/host/stack_host.h"

namespace host {

std::error_code StackHost::StartCapture(const std::string& path, bool includeSecrets) {
  std::error_code error;
  std::unique_ptr<PacketCapture> capture = PacketCapture::Open(path, includeSecrets, error);
  if (!capture) return error;
  std::unique_ptr<PacketCapture> previous;
  {
    Entry entry(*this);
    previous = std::move(capture_);
    capture_ = std::move(capture);
  }
  if (previous) previous->Close();
  return {};
}

std::error_code StackHost::StopCapture() {
  std::unique_ptr<PacketCapture> capture;
  {
    Entry entry(*this);
    capture = std::move(capture_);
  }
  return capture ? capture->Close() : std::error_code{};
}

bool StackHost::Capturing() {
  Entry entry(*this);
  return capture_ != nullptr;
}

}  // namespace host
