// A scripted DHCP4 service for tests: EFI_DHCP4_SERVICE_BINDING_PROTOCOL on a controller handle
// and EFI_DHCP4_PROTOCOL on each child it makes, with the UEFI semantics of GetModeData,
// Configure, Start (with a completion event or waiting), Stop, Release and Parse. There is no
// network: an exchange ends as the test describes it, with a lease (the reply a real server
// would send, built with common/wire/dhcp.h) or without one, after a delay on the model's
// clock. It can be installed at any time, so that "the DHCP service arrives later" can be
// tested, records every call, and can fail any member once. Host code for tests, written
// against the boot-services table it is given.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/service_binding_slot.h"
#include "uefi/protocol/dhcp4.h"
#include "uefi/system_table.h"

// What the server grants. Addresses in network order, as the protocol reports them.
struct Dhcp4Lease {
  EFI_IPv4_ADDRESS ClientAddress = {{0, 0, 0, 0}};
  EFI_IPv4_ADDRESS SubnetMask = {{255, 255, 255, 0}};
  EFI_IPv4_ADDRESS ServerAddress = {{0, 0, 0, 0}};
  std::optional<EFI_IPv4_ADDRESS> Router;  // none: the reply carries no router option
  UINT32 LeaseTime = 86400;
  // Each entry is one DNS-servers option of the reply with exactly these bytes (any length, so
  // that malformed options can be served); none: no such option.
  std::vector<std::vector<UINT8>> DnsOptions;
  // Further options, in order after the standard ones: code, then the data bytes.
  std::vector<std::pair<UINT8, std::vector<UINT8>>> ExtraOptions;
  EFI_IPv4_ADDRESS NextServer = {{0, 0, 0, 0}};  // siaddr
  std::string BootFileName;                      // the file field (at most 127 characters)
};

enum class Dhcp4Member {
  CreateChild,
  DestroyChild,
  GetModeData,
  Configure,
  Start,
  RenewRebind,
  Release,
  Stop,
  Build,
  TransmitReceive,
  Parse,
};

// One call as the double saw it.
struct Dhcp4Call {
  Dhcp4Member Member;
  size_t Child = 0;  // index of the child in creation order (service calls: the child made
                     // or destroyed, when known)
  EFI_STATUS Result = EFI_SUCCESS;
  uint64_t Sequence = 0;    // place among the calls of every double (call_sequence.h)
  bool WithEvent = false;   // Start: a completion event was given
  bool NullConfig = false;  // Configure: no configuration (reset)
  // Configure: each option of the list as bytes (code, length, data).
  std::vector<std::vector<UINT8>> Options;
};

class Dhcp4Double {
 public:
  explicit Dhcp4Double(EFI_BOOT_SERVICES *BootServices);
  // Uninstalls when installed (destroying the children left) and closes its events.
  ~Dhcp4Double();
  Dhcp4Double(const Dhcp4Double &) = delete;
  Dhcp4Double &operator=(const Dhcp4Double &) = delete;

  // Installs the service binding on Controller; EFI_ALREADY_STARTED when installed.
  EFI_STATUS InstallOn(EFI_HANDLE Controller);
  // Destroys the children and uninstalls the service binding.
  EFI_STATUS Uninstall();
  bool Installed() const { return Slot_.Installed(); }

  // How exchanges end from now on: with this lease, or (none) with no answer at all.
  void SetLease(std::optional<Dhcp4Lease> Lease) { Lease_ = std::move(Lease); }
  // What Start reports for an exchange without an answer (EFI_TIMEOUT).
  void SetFailureStatus(EFI_STATUS Status) { FailureStatus_ = Status; }
  // Time an exchange takes on the model's clock; 0: it ends at the next timer tick.
  void SetDelayMs(UINT64 Milliseconds) { DelayMs_ = Milliseconds; }
  // Children made from now on hold the lease already (in the bound state), as a child would
  // whose lease another user obtained.
  void SetChildrenStartBound(bool Bound) { StartBound_ = Bound; }
  // The next call of Member fails with Status and does nothing else.
  void FailNext(Dhcp4Member Member, EFI_STATUS Status) { Failures_[Member] = Status; }

  const std::vector<Dhcp4Call> &Calls() const { return Calls_; }
  size_t CountOf(Dhcp4Member Member) const;
  size_t LiveChildren() const { return Children_.size(); }
  size_t ChildrenMade() const { return ChildrenMade_; }
  // The state of the live child made Index-th, if it is still there.
  std::optional<EFI_DHCP4_STATE> StateOf(size_t Index) const;
  // Exchanges started with an event whose end is still to come.
  size_t PendingExchanges() const;

  // The reply a server would send for Lease (an ACK, or an OFFER), as an EFI_DHCP4_PACKET:
  // Size and Length first, then the message. Also useful for tests of a parser.
  static std::vector<UINT8> BuildReply(const Dhcp4Lease &Lease, UINT8 MessageType, UINT32 Xid,
                                       const EFI_MAC_ADDRESS &ClientMac);

 private:
  struct Child;
  struct ServiceRecord {
    EFI_SERVICE_BINDING_PROTOCOL Binding;
    Dhcp4Double *Owner;
  };

  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle);
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle);
  static EFI_STATUS EFIAPI GetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode);
  static EFI_STATUS EFIAPI Configure(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_CONFIG_DATA *Config);
  static EFI_STATUS EFIAPI Start(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent);
  static EFI_STATUS EFIAPI RenewRebind(EFI_DHCP4_PROTOCOL *This, BOOLEAN RebindRequest,
                                       EFI_EVENT CompletionEvent);
  static EFI_STATUS EFIAPI Release(EFI_DHCP4_PROTOCOL *This);
  static EFI_STATUS EFIAPI Stop(EFI_DHCP4_PROTOCOL *This);
  static EFI_STATUS EFIAPI Build(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *SeedPacket,
                                 UINT32 DeleteCount, UINT8 *DeleteList, UINT32 AppendCount,
                                 EFI_DHCP4_PACKET_OPTION *AppendList[],
                                 EFI_DHCP4_PACKET **NewPacket);
  static EFI_STATUS EFIAPI TransmitReceive(EFI_DHCP4_PROTOCOL *This,
                                           EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token);
  static EFI_STATUS EFIAPI Parse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet,
                                 UINT32 *OptionCount, EFI_DHCP4_PACKET_OPTION *PacketOptionList[]);
  static VOID EFIAPI ExchangeTimer(EFI_EVENT Event, VOID *Context);

  static Dhcp4Double *FromBinding(EFI_SERVICE_BINDING_PROTOCOL *This);
  static Child *FromProtocol(EFI_DHCP4_PROTOCOL *This);
  // Records the call; true (with *Result set) when a scripted failure takes it.
  bool Enter(Dhcp4Member Member, size_t ChildIndex, EFI_STATUS *Result);
  EFI_STATUS Finish(EFI_STATUS Result);
  // The child behind This with the call recorded; none, with *Result set, when This is missing
  // or a scripted failure takes the call.
  static Child *Begin(EFI_DHCP4_PROTOCOL *This, Dhcp4Member Member, EFI_STATUS *Result);
  // Runs a whole exchange on the child: the callback's events, then the bound state with the
  // reply, or the init state without a lease. Returns what a waiting Start returns.
  EFI_STATUS RunExchange(Child &C);
  void Bind(Child &C);
  void Reset(Child &C);
  void DropChild(Child &C);

  EFI_BOOT_SERVICES *Bs_;
  ServiceRecord Service_{};
  ServiceBindingSlot Slot_;
  std::vector<std::unique_ptr<Child>> Children_;
  size_t ChildrenMade_ = 0;
  std::optional<Dhcp4Lease> Lease_;
  EFI_STATUS FailureStatus_ = EFI_TIMEOUT;
  UINT64 DelayMs_ = 0;
  bool StartBound_ = false;
  std::map<Dhcp4Member, EFI_STATUS> Failures_;
  std::vector<Dhcp4Call> Calls_;
  UINT32 NextXid_ = 0x3903F326;
};
