// The IPsec double's ProcessExt: records the call, runs the scripted transform and hands back
// either the caller's own table (bypass) or a replacement it keeps until the recycle event.
// Relies on the boot-services table it was given (events, protocol installation).
#include "tests/support/ipsec_double.h"

#include <cstring>

namespace {
// Stands in for an IPsec protocol whose answer to each packet is scripted by a test. ProcessExt
// copies the packet into a call record, lets the transform edit that record, and writes the edits
// back through the caller's pointers. A new payload lives in a heap-held replacement whose recycle
// event the caller signals when done; the replacements are kept until destruction, so their count
// of unsignalled events shows what the caller still holds.
constexpr size_t kIp4HeaderSize = 20;
}  // namespace

// The record stores this object's address, through which the static entry points find their
// double, so the object must stay in place while installed.
IpSecDouble::IpSecDouble(EFI_BOOT_SERVICES *BootServices) : Bs_(BootServices) {
  Record_.Protocol.ProcessExt = ProcessExt;
  Record_.Protocol.Process = Process;
  Record_.Protocol.DisabledEvent = nullptr;
  Record_.Protocol.DisabledFlag = 0;
  Record_.Owner = this;
}

IpSecDouble::~IpSecDouble() {
  if (Handle_ != nullptr) {
    Uninstall();
  }
  // The events are closed before the replacements are freed, because each event carries a raw
  // pointer to its replacement as context.
  for (std::unique_ptr<Replacement> &R : Replacements_) {
    if (R->RecycleEvent != nullptr) {
      Bs_->CloseEvent(R->RecycleEvent);
    }
  }
}

EFI_STATUS IpSecDouble::Install() {
  if (Handle_ != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Bs_->InstallProtocolInterface(&Handle, &kEfiIpsec2ProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &Record_.Protocol);
  if (!EFI_ERROR(Status)) {
    // The handle is kept only on success, so a failed install leaves the double uninstalled and
    // free to try again.
    Handle_ = Handle;
  }
  return Status;
}

EFI_STATUS IpSecDouble::Uninstall() {
  if (Handle_ == nullptr) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status =
      Bs_->UninstallProtocolInterface(Handle_, &kEfiIpsec2ProtocolGuid, &Record_.Protocol);
  if (!EFI_ERROR(Status)) {
    Handle_ = nullptr;
  }
  return Status;
}

size_t IpSecDouble::OutstandingBuffers() const {
  size_t Count = 0;
  for (const std::unique_ptr<Replacement> &R : Replacements_) {
    Count += R->Recycled ? 0 : 1;
  }
  return Count;
}

VOID EFIAPI IpSecDouble::RecycleNotify(EFI_EVENT, VOID *Context) {
  Replacement *R = static_cast<Replacement *>(Context);
  R->Recycled = true;
  // The bytes stay until the double goes, so a late reader shows up under ASan as a test
  // failure of its own rather than as a use of freed memory here.
}

EFI_STATUS EFIAPI IpSecDouble::ProcessExt(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE NicHandle,
                                          UINT8 IpVer, VOID *IpHead, UINT8 *LastHead,
                                          VOID **OptionsBuffer, UINT32 *OptionsLength,
                                          EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                          UINT32 *FragmentCount, EFI_IPSEC_TRAFFIC_DIR Direction,
                                          EFI_EVENT *RecycleSignal) {
  if (This == nullptr || IpHead == nullptr || FragmentTable == nullptr ||
      FragmentCount == nullptr || RecycleSignal == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The cast works only while Protocol is the first member of the record, since the caller holds
  // the address of Protocol.
  IpSecDouble *Self = reinterpret_cast<ProtocolRecord *>(This)->Owner;
  *RecycleSignal = nullptr;
  IpSecCall Call;
  Call.Nic = NicHandle;
  Call.IpVersion = IpVer;
  Call.LastHead = LastHead != nullptr ? *LastHead : 0;
  Call.Direction = Direction;
  const UINT8 *Head = static_cast<const UINT8 *>(IpHead);
  // IpHead must have 20 readable bytes; IP options arrive in their own buffer and are recorded
  // apart.
  Call.Header.assign(Head, Head + kIp4HeaderSize);
  if (OptionsBuffer != nullptr && *OptionsBuffer != nullptr && OptionsLength != nullptr) {
    const UINT8 *Options = static_cast<const UINT8 *>(*OptionsBuffer);
    Call.Options.assign(Options, Options + *OptionsLength);
  }
  Call.FragmentCount = *FragmentCount;
  // Fragments are joined in table order, so pieces of 8 and 4 bytes are recorded as one 12-byte
  // payload.
  for (UINT32 I = 0; I < *FragmentCount; I++) {
    const UINT8 *Bytes = static_cast<const UINT8 *>((*FragmentTable)[I].FragmentBuffer);
    Call.Payload.insert(Call.Payload.end(), Bytes, Bytes + (*FragmentTable)[I].FragmentLength);
  }
  // The transform may edit Call, and the edits are applied below only if it succeeds. With no
  // transform set the packet passes unchanged.
  EFI_STATUS Status = Self->Transform_ ? Self->Transform_(Call) : EFI_SUCCESS;
  if (!EFI_ERROR(Status)) {
    // ZeroHeader wins over an edited header, and a header whose size is no longer 20 bytes is
    // ignored. An untouched one is written back with the same bytes.
    if (Call.ZeroHeader) {
      std::memset(IpHead, 0, kIp4HeaderSize);
    } else if (Call.Header.size() == kIp4HeaderSize) {
      std::memcpy(IpHead, Call.Header.data(), kIp4HeaderSize);
    }
    if (Call.NewLastHead.has_value() && LastHead != nullptr) {
      *LastHead = *Call.NewLastHead;
    }
    // An empty but present payload still replaces the table, with one fragment of length 0; only
    // an absent one leaves the caller's table in place and the recycle signal null.
    if (Call.NewPayload.has_value()) {
      auto R = std::make_unique<Replacement>();
      R->Owner = Self;
      R->Bytes = *Call.NewPayload;
      EFI_STATUS EventStatus = Self->Bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecycleNotify,
                                                      R.get(), &R->RecycleEvent);
      if (EFI_ERROR(EventStatus)) {
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        // The table points into Bytes, so Bytes must not be resized from here on.
        R->Table[0].FragmentLength = static_cast<UINT32>(R->Bytes.size());
        R->Table[0].FragmentBuffer = R->Bytes.data();
        *FragmentTable = R->Table;
        *FragmentCount = 1;
        *RecycleSignal = R->RecycleEvent;
        // Moving the unique_ptr leaves the replacement at its address, so the event context and
        // the pointers already handed out stay valid as the vector grows.
        Self->Replacements_.push_back(std::move(R));
      }
    }
  }
  // Recorded after the transform, so the entry shows its edits, and failed calls are included;
  // calls rejected for a missing parameter are not.
  Self->Calls_.push_back(std::move(Call));
  return Status;
}

EFI_STATUS EFIAPI IpSecDouble::Process(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE, UINT8,
                                       EFI_IPSEC_FRAGMENT_DATA **, UINT32 *, EFI_IPSEC_TRAFFIC_DIR,
                                       EFI_EVENT *) {
  // The IPv4 driver only calls ProcessExt.
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
