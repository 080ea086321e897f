// A test double of EFI_IPSEC2_PROTOCOL: passes every datagram through unchanged, or runs a
// transform the test scripts (replace the payload, rewrite or zero the header, fail), records
// every call, and can be installed at any time (before or after the IPv4 driver started).
// Relies on the boot-services table it is given; host code for tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "uefi/protocol/ipsec2.h"
#include "uefi/system_table.h"

// One ProcessExt call as the double saw it, and what the transform wants done with it.
struct IpSecCall {
  EFI_HANDLE Nic = nullptr;
  UINT8 IpVersion = 0;
  UINT8 LastHead = 0;  // the protocol field (*LastHead) at the call
  EFI_IPSEC_TRAFFIC_DIR Direction = EfiIPsecOutBound;
  std::vector<UINT8> Header;   // the 20-byte IPv4 header, network order
  std::vector<UINT8> Options;  // the options the caller passed
  std::vector<UINT8> Payload;  // the fragments gathered
  UINT32 FragmentCount = 0;

  // Set by a transform. A new payload goes back as a one-fragment table that belongs to the
  // double until the caller signals the recycle event. Header edits are written back (Header
  // must stay 20 bytes); ZeroHeader says tunnel mode (the payload holds an inner datagram).
  std::optional<std::vector<UINT8>> NewPayload;
  bool ZeroHeader = false;
  std::optional<UINT8> NewLastHead;
};

class IpSecDouble {
 public:
  using Transform = std::function<EFI_STATUS(IpSecCall &)>;

  explicit IpSecDouble(EFI_BOOT_SERVICES *BootServices);
  // Uninstalls when installed and closes the recycle events.
  ~IpSecDouble();
  IpSecDouble(const IpSecDouble &) = delete;
  IpSecDouble &operator=(const IpSecDouble &) = delete;

  // Installs EFI_IPSEC2_PROTOCOL on a handle of its own; EFI_ALREADY_STARTED when installed.
  EFI_STATUS Install();
  EFI_STATUS Uninstall();
  EFI_HANDLE Handle() const { return Handle_; }
  EFI_IPSEC2_PROTOCOL *Protocol() { return &Record_.Protocol; }

  // No transform: every datagram bypasses IPsec (the table comes back unchanged).
  void PassThrough() { Transform_ = nullptr; }
  void SetTransform(Transform Fn) { Transform_ = std::move(Fn); }
  // DisabledFlag as the IPv4 driver reads it.
  void SetDisabled(bool Disabled) { Record_.Protocol.DisabledFlag = Disabled ? 1 : 0; }

  const std::vector<IpSecCall> &Calls() const { return Calls_; }
  // Payloads handed out and not yet recycled by the caller.
  size_t OutstandingBuffers() const;

 private:
  struct Replacement {
    IpSecDouble *Owner = nullptr;
    EFI_EVENT RecycleEvent = nullptr;
    bool Recycled = false;
    std::vector<UINT8> Bytes;
    EFI_IPSEC_FRAGMENT_DATA Table[1] = {};
  };
  struct ProtocolRecord {
    EFI_IPSEC2_PROTOCOL Protocol;
    IpSecDouble *Owner;
  };
  static EFI_STATUS EFIAPI ProcessExt(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE NicHandle, UINT8 IpVer,
                                      VOID *IpHead, UINT8 *LastHead, VOID **OptionsBuffer,
                                      UINT32 *OptionsLength,
                                      EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                      UINT32 *FragmentCount, EFI_IPSEC_TRAFFIC_DIR Direction,
                                      EFI_EVENT *RecycleSignal);
  static EFI_STATUS EFIAPI Process(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE NicHandle, UINT8 IpVer,
                                   EFI_IPSEC_FRAGMENT_DATA **FragmentTable, UINT32 *FragmentCount,
                                   EFI_IPSEC_TRAFFIC_DIR Direction, EFI_EVENT *RecycleSignal);
  static VOID EFIAPI RecycleNotify(EFI_EVENT Event, VOID *Context);

  EFI_BOOT_SERVICES *Bs_;
  ProtocolRecord Record_{};
  EFI_HANDLE Handle_ = nullptr;
  Transform Transform_;
  std::vector<IpSecCall> Calls_;
  std::vector<std::unique_ptr<Replacement>> Replacements_;
};
