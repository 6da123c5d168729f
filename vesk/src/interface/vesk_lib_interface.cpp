// The exported facade: every member forwards to the implementation, which lives and
// dies with the interface object.
#include "vesk/vesk_lib_interface.h"

#include "core/crash_handler.h"
#include "interface/vesk_lib_interface_impl.h"

namespace vesk {

VeskLibInterface::VeskLibInterface(unsigned log_location, unsigned log_level) : impl_(new VeskLibInterfaceImpl()) {
  // Installed ahead of Initialize so that a crash during the start sequence is already covered.
  InstallCrashHandlers();
  try {
    impl_->Initialize(log_location, log_level);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the implementation
    // has to be deleted here.
    delete impl_;
    throw;
  }
}

// The moved-from object is left with a null pointer. Its destructor then deletes nothing, and its
// calls do nothing or answer null.
VeskLibInterface::VeskLibInterface(VeskLibInterface&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

VeskLibInterface& VeskLibInterface::operator=(VeskLibInterface&& other) noexcept {
  // Without this check a self-move would null the pointer and then delete the engine still in use.
  if (this == &other) return *this;
  // The old implementation is deleted last, when this object already holds the new one.
  VeskLibInterfaceImpl* previous = impl_;
  impl_ = other.impl_;
  other.impl_ = nullptr;
  delete previous;  // its release sequence
  return *this;
}

VeskLibInterface::~VeskLibInterface() { delete impl_; }

std::unique_ptr<SubscriberInterface> VeskLibInterface::Request(ServiceType type, ServiceID service,
                                                               std::string_view channel_id,
                                                               std::string_view location) {
  // After a move there is no implementation, and the caller gets a null subscriber instead of a
  // crash.
  return impl_ ? impl_->Request(type, service, channel_id, location) : nullptr;
}

void VeskLibInterface::AddMetadata(std::string_view channel_id, std::string_view metadata, bool forward) {
  if (impl_) impl_->AddMetadata(channel_id, metadata, forward);
}

void VeskLibInterface::AddContext(std::string_view channel_id, unsigned index, std::string_view name,
                                  std::string_view checksum, std::string_view origin, unsigned size,
                                  unsigned duration_us, bool server_download_only) {
  if (impl_) impl_->AddContext(channel_id, index, name, checksum, origin, size, duration_us, server_download_only);
}

void VeskLibInterface::InitializeStartIndex(std::string_view channel_id, unsigned index) {
  if (impl_) impl_->InitializeStartIndex(channel_id, index);
}

}  // namespace vesk
