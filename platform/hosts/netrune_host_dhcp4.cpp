// netrune-host's DHCP4 service: the service binding, the protocol members and the exchange,
// which a 100 ms timer drives at TPL_CALLBACK (never from inside a call of Netrune's, so that
// Netrune is not entered again while it asks for a lease). Relies on the model's boot services,
// Netrune's IPv4 protocol and netrune_host_dhcp_message.
#include "platform/hosts/netrune_host_dhcp4.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/wire/dhcp.h"
#include "platform/hosts/netrune_host_options.h"
#include "uefi/protocol/ip4.h"

namespace {

const UINT64 kTickPeriod = 1000000;  // 100 ms in 100 ns units
const UINT64 kSecondNs = 1000000000ull;
// Retries when the configuration gives none: four tries of each message, 1, 2, 4 and 8 seconds.
const UINT32 kDefaultTimeouts[] = {1, 2, 4, 8};
// Send asks for these options when the caller's configuration has no parameter request list of its
// own.
const UINT8 kDefaultWanted[] = {DHCP_OPTION_SUBNET_MASK, DHCP_OPTION_ROUTER,
                                DHCP_OPTION_DNS_SERVERS};
const EFI_IPv4_ADDRESS kUnset = {{0, 0, 0, 0}};
const EFI_IPv4_ADDRESS kBroadcast = {{255, 255, 255, 255}};

bool SameAddress(const EFI_IPv4_ADDRESS &A, const EFI_IPv4_ADDRESS &B) {
  return std::memcmp(A.Addr, B.Addr, 4) == 0;
}

std::string AddressText(const EFI_IPv4_ADDRESS &Address) {
  return Ipv4Text(HostOrderAddress(Address));
}

}  // namespace

// One DHCP client behind one protocol instance. Configure takes it from Stopped to Init, Start to
// Selecting, an offer to Requesting and an acknowledgement to Bound; giving up leads back to Init.
// Tick does the sending and the handling of answers, while the notifications of the two IPv4
// tokens only set flags for it to read.
struct HostDhcp4Service::Child {
  // Standard layout, so that a member's This leads back to the child.
  struct Record {
    // This has to stay the first field, because From casts the protocol's address straight to the
    // Record.
    EFI_DHCP4_PROTOCOL Protocol;
    Child *Self;
  };

  Record Entry{};
  HostDhcp4Service *Owner = nullptr;
  EFI_HANDLE Handle = nullptr;
  // Set while Destroy runs, so that a nested Destroy of the same child returns at once.
  bool Destroying = false;

  EFI_DHCP4_STATE State = Dhcp4Stopped;
  EFI_DHCP4_CONFIG_DATA Config{};
  // These four vectors own what the pointers inside Config refer to, so they may change only
  // together with Config.
  std::vector<UINT32> DiscoverTimeouts;
  std::vector<UINT32> RequestTimeouts;
  std::vector<std::vector<UINT8>> OptionBytes;
  std::vector<EFI_DHCP4_PACKET_OPTION *> Options;

  EFI_IPv4_ADDRESS ClientAddress{};
  EFI_IPv4_ADDRESS ServerAddress{};
  EFI_IPv4_ADDRESS RouterAddress{};
  EFI_IPv4_ADDRESS SubnetMask{};
  UINT32 LeaseTime = 0;
  std::vector<UINT64> Reply;  // an EFI_DHCP4_PACKET, 8-byte aligned

  // The exchange under way.
  EFI_EVENT Completion = nullptr;
  // The periodic timer exists only while an exchange runs; Abort closes it.
  EFI_EVENT Timer = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Ip4Binding = nullptr;
  EFI_HANDLE Ip4Child = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_IP4_COMPLETION_TOKEN RxToken{};
  EFI_IP4_COMPLETION_TOKEN TxToken{};
  bool RxPending = false;
  bool RxCompleted = false;
  bool TxPending = false;
  bool TxCompleted = false;
  // TxBytes and TxStorage back the transmit token and must stay unchanged while TxPending is set.
  // Tick keeps to this by not calling Send until the token has completed.
  std::vector<UINT8> TxBytes;
  std::vector<UINT8> TxStorage;
  UINT32 Xid = 0;
  // Counts the sends of the current message and is also the index of the next timeout; it goes
  // back to 0 when the exchange changes between discovering and requesting.
  UINT32 Tries = 0;
  // Model time before which nothing is sent again; 0 means the message is due at once.
  UINT64 NextSendNs = 0;
  DhcpReply Offer;

  static Child *From(EFI_DHCP4_PROTOCOL *This) {
    return This == nullptr ? nullptr : reinterpret_cast<Record *>(This)->Self;
  }
  EFI_BOOT_SERVICES *Bs() const { return Owner->Bs_; }
  void Say(const std::string &Line) const { Owner->Say_(Line); }

  static EFI_STATUS EFIAPI GetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode);
  static EFI_STATUS EFIAPI Configure(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_CONFIG_DATA *Config);
  static EFI_STATUS EFIAPI Start(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent);
  // Renewal is refused outright: the timer is closed when the exchange ends, and LeaseTime is only
  // reported.
  static EFI_STATUS EFIAPI RenewRebind(EFI_DHCP4_PROTOCOL *, BOOLEAN, EFI_EVENT) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Release(EFI_DHCP4_PROTOCOL *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Stop(EFI_DHCP4_PROTOCOL *This);
  static EFI_STATUS EFIAPI Build(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_PACKET *, UINT32, UINT8 *, UINT32,
                                 EFI_DHCP4_PACKET_OPTION *[], EFI_DHCP4_PACKET **) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI TransmitReceive(EFI_DHCP4_PROTOCOL *,
                                           EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Parse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet,
                                 UINT32 *OptionCount, EFI_DHCP4_PACKET_OPTION *OptionList[]);

  static VOID EFIAPI OnTick(EFI_EVENT, VOID *Context) { static_cast<Child *>(Context)->Tick(); }
  static VOID EFIAPI OnReceived(EFI_EVENT, VOID *Context) {
    static_cast<Child *>(Context)->RxCompleted = true;
  }
  static VOID EFIAPI OnSent(EFI_EVENT, VOID *Context) {
    static_cast<Child *>(Context)->TxCompleted = true;
  }

  // Configure calls this whether it sets or resets the client. Stop and Abort leave the lease
  // values as they are.
  void ClearLease() {
    ClientAddress = ServerAddress = RouterAddress = SubnetMask = kUnset;
    LeaseTime = 0;
    Reply.clear();
  }
  UINT64 Now() const { return Owner->Model_->NowNs(); }
  EFI_STATUS OpenIp4();
  void CloseIp4();
  void PostReceive();
  void Tick();
  void Send();
  void HandleDatagram();
  void Bind(const DhcpReply &Ack, const std::vector<UINT8> &Message);
  // Ends the exchange (bound or not) and signals the caller's event.
  void Finish(bool Bound);
  // Ends the exchange without a signal (Stop, Configure, DestroyChild).
  void Abort();
};

// Puts the service binding on the card and returns null when that fails. Installed_ is still false
// then, so the destructor of the discarded service does not try to uninstall anything. Model must
// outlive the service, which keeps a pointer to it.
std::unique_ptr<HostDhcp4Service> HostDhcp4Service::Install(
    FirmwareModel &Model, EFI_HANDLE Card, const MacBytes &Mac,
    std::function<void(const std::string &)> Say) {
  std::unique_ptr<HostDhcp4Service> Service(new HostDhcp4Service());
  Service->Model_ = &Model;
  Service->Bs_ = Model.BootServices();
  Service->Card_ = Card;
  Service->Mac_ = Mac;
  Service->Say_ = std::move(Say);
  // Transaction numbers that differ from run to run, as a server expects of its clients.
  UINT64 Clock = static_cast<UINT64>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The product is cut to its low 32 bits. As the multiplier is odd, two clock values that differ
  // in their low 32 bits give different numbers.
  Service->NextXid_ = static_cast<UINT32>(Clock * 2654435761u);
  Service->Binding_.Protocol = {CreateChild, DestroyChild};
  // CreateChild and DestroyChild find the service through this pointer, by casting the protocol
  // they are called with to the Binding around it.
  Service->Binding_.Owner = Service.get();
  EFI_HANDLE Handle = Card;
  if (Service->Bs_->InstallProtocolInterface(&Handle, &kEfiDhcp4ServiceBindingProtocolGuid,
                                             EFI_NATIVE_INTERFACE,
                                             &Service->Binding_.Protocol) != EFI_SUCCESS) {
    return nullptr;
  }
  Service->Installed_ = true;
  return Service;
}

HostDhcp4Service::~HostDhcp4Service() {
  Uninstall();
}

// Children go first, the newest one leading, and the binding last. If a child cannot be destroyed,
// the status is returned and the binding stays installed, so the call can be repeated. After a
// success a further call, such as the destructor's, finds nothing to do.
EFI_STATUS HostDhcp4Service::Uninstall() {
  while (!Children_.empty()) {
    EFI_STATUS Status = Destroy(Children_.back().get());
    if (Status != EFI_SUCCESS) {
      return Status;
    }
  }
  if (!Installed_) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = Bs_->UninstallProtocolInterface(Card_, &kEfiDhcp4ServiceBindingProtocolGuid,
                                                      &Binding_.Protocol);
  // Stays true when the uninstall was refused, so that a later call tries again.
  Installed_ = Status != EFI_SUCCESS;
  return Status;
}

EFI_STATUS EFIAPI HostDhcp4Service::CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                EFI_HANDLE *Handle) {
  if (This == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HostDhcp4Service *Self = reinterpret_cast<Binding *>(This)->Owner;
  // The child lives on the heap, so the addresses of its Entry and tokens hold when Children_
  // grows and moves its pointers.
  auto C = std::make_unique<Child>();
  C->Owner = Self;
  C->Entry.Self = C.get();
  C->Entry.Protocol = {Child::GetModeData, Child::Configure,       Child::Start,
                       Child::RenewRebind, Child::Release,         Child::Stop,
                       Child::Build,       Child::TransmitReceive, Child::Parse};
  // With *Handle null the boot services make a new handle; otherwise the protocol is added to the
  // handle given. On failure the child is freed on return and never enters Children_.
  EFI_STATUS Status = Self->Bs_->InstallProtocolInterface(Handle, &kEfiDhcp4ProtocolGuid,
                                                          EFI_NATIVE_INTERFACE, &C->Entry.Protocol);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  C->Handle = *Handle;
  Self->Children_.push_back(std::move(C));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostDhcp4Service::DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                 EFI_HANDLE Handle) {
  if (This == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HostDhcp4Service *Self = reinterpret_cast<Binding *>(This)->Owner;
  for (const std::unique_ptr<Child> &C : Self->Children_) {
    if (C->Handle == Handle) {
      // Destroy erases the element this loop stands on, so the loop must end here and not step on.
      return Self->Destroy(C.get());
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS HostDhcp4Service::Destroy(Child *C) {
  // The uninstall stops a driver that holds the child (Netrune's acquisition still under way),
  // and its Stop destroys the child again: that call has nothing left to do.
  if (C->Destroying) {
    return EFI_SUCCESS;
  }
  C->Destroying = true;
  // The exchange ends before the protocol goes, so no timer or token can call into the child once
  // it is freed. The caller's completion event is not signalled.
  C->Abort();
  EFI_STATUS Status =
      Bs_->UninstallProtocolInterface(C->Handle, &kEfiDhcp4ProtocolGuid, &C->Entry.Protocol);
  if (Status != EFI_SUCCESS) {
    // The child stays in the list, and clearing the mark lets a later Destroy try again.
    C->Destroying = false;
    return Status;
  }
  // The child is looked up by its address and freed by the erase, so C must not be used after it.
  Children_.erase(
      std::find_if(Children_.begin(), Children_.end(),
                   [C](const std::unique_ptr<Child> &Each) { return Each.get() == C; }));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostDhcp4Service::Child::GetModeData(EFI_DHCP4_PROTOCOL *This,
                                                       EFI_DHCP4_MODE_DATA *Mode) {
  Child *C = From(This);
  if (C == nullptr || Mode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Mode = EFI_DHCP4_MODE_DATA{};
  // The record is a copy, but the pointers in its ConfigData and its ReplyPacket lead into the
  // child's own memory. A later Configure replaces that memory, so the caller must not keep them
  // beyond it.
  Mode->State = C->State;
  Mode->ConfigData = C->Config;
  Mode->ClientAddress = C->ClientAddress;
  std::memcpy(Mode->ClientMacAddress.Addr, C->Owner->Mac_.data(), C->Owner->Mac_.size());
  Mode->ServerAddress = C->ServerAddress;
  Mode->RouterAddress = C->RouterAddress;
  Mode->SubnetMask = C->SubnetMask;
  Mode->LeaseTime = C->LeaseTime;
  // Null until an acknowledgement has been stored by Bind, and again after ClearLease.
  Mode->ReplyPacket =
      C->Reply.empty() ? nullptr : reinterpret_cast<EFI_DHCP4_PACKET *>(C->Reply.data());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostDhcp4Service::Child::Configure(EFI_DHCP4_PROTOCOL *This,
                                                     EFI_DHCP4_CONFIG_DATA *Config) {
  Child *C = From(This);
  if (C == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A null configuration is the reset: it ends any exchange without a signal, forgets the lease
  // and leaves the client stopped, so Start then answers EFI_NOT_STARTED.
  if (Config == nullptr) {
    C->Abort();
    C->Config = EFI_DHCP4_CONFIG_DATA{};
    C->State = Dhcp4Stopped;
    C->ClearLease();
    return EFI_SUCCESS;
  }
  if ((Config->DiscoverTryCount != 0 && Config->DiscoverTimeout == nullptr) ||
      (Config->RequestTryCount != 0 && Config->RequestTimeout == nullptr) ||
      (Config->OptionCount != 0 && Config->OptionList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // While an exchange is selecting or requesting, Tick reads the timeouts and options, so they
  // cannot be replaced under it. A bound client may be configured again, which drops its lease.
  if (C->State != Dhcp4Stopped && C->State != Dhcp4Init && C->State != Dhcp4Bound) {
    return EFI_ACCESS_DENIED;
  }
  // Everything the caller's record points to is copied: it may go once the call returns.
  C->DiscoverTimeouts.assign(Config->DiscoverTimeout,
                             Config->DiscoverTimeout + Config->DiscoverTryCount);
  C->RequestTimeouts.assign(Config->RequestTimeout,
                            Config->RequestTimeout + Config->RequestTryCount);
  C->OptionBytes.clear();
  C->Options.clear();
  for (UINT32 Index = 0; Index < Config->OptionCount; Index++) {
    const EFI_DHCP4_PACKET_OPTION *Option = Config->OptionList[Index];
    if (Option == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Option);
    // An option is its header followed by Length bytes of data, so one with a Length of 3 copies
    // the header and 3 bytes more.
    C->OptionBytes.emplace_back(Bytes, Bytes + DHCP_OPTION_HEADER_SIZE + Option->Length);
  }
  // The pointers are gathered once all the copies are in place, and Config.OptionList then refers
  // to this array.
  for (std::vector<UINT8> &Bytes : C->OptionBytes) {
    C->Options.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Bytes.data()));
  }
  // The plain copy still carries the caller's pointers; the next three lines turn them to the
  // child's own vectors, or to null for an empty one.
  C->Config = *Config;
  C->Config.DiscoverTimeout = C->DiscoverTimeouts.empty() ? nullptr : C->DiscoverTimeouts.data();
  C->Config.RequestTimeout = C->RequestTimeouts.empty() ? nullptr : C->RequestTimeouts.data();
  C->Config.OptionList = C->Options.empty() ? nullptr : C->Options.data();
  C->State = Dhcp4Init;
  C->ClearLease();
  return EFI_SUCCESS;
}

// Only arms the timer and sets up a new transaction; the IPv4 child is opened and the first
// discover sent by the first Tick. The caller learns of the end through its event, and reads from
// GetModeData whether the client is bound.
EFI_STATUS EFIAPI HostDhcp4Service::Child::Start(EFI_DHCP4_PROTOCOL *This,
                                                 EFI_EVENT CompletionEvent) {
  Child *C = From(This);
  if (C == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (CompletionEvent == nullptr) {
    return EFI_UNSUPPORTED;  // a waiting Start would have to run the model's clock itself
  }
  if (C->State == Dhcp4Stopped) {
    return EFI_NOT_STARTED;
  }
  // A bound client is refused here too: it needs a Configure, which brings it back to Init, before
  // it can start again.
  if (C->State != Dhcp4Init) {
    return EFI_ALREADY_STARTED;
  }
  EFI_STATUS Status =
      C->Bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTick, C, &C->Timer);
  if (Status != EFI_SUCCESS) {
    C->Timer = nullptr;
    return Status;
  }
  Status = C->Bs()->SetTimer(C->Timer, TimerPeriodic, kTickPeriod);
  if (Status != EFI_SUCCESS) {
    C->Bs()->CloseEvent(C->Timer);
    C->Timer = nullptr;
    return Status;
  }
  C->Completion = CompletionEvent;
  C->State = Dhcp4Selecting;
  C->Xid = C->Owner->NextXid_++;
  C->Tries = 0;
  // Zero makes the first discover due on the first tick, without a wait.
  C->NextSendNs = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostDhcp4Service::Child::Stop(EFI_DHCP4_PROTOCOL *This) {
  Child *C = From(This);
  if (C == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The caller's event is not signalled. The configuration and lease values stay readable, but
  // Start needs a new Configure first.
  C->Abort();
  C->State = Dhcp4Stopped;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HostDhcp4Service::Child::Parse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet,
                                                 UINT32 *OptionCount,
                                                 EFI_DHCP4_PACKET_OPTION *OptionList[]) {
  if (From(This) == nullptr || Packet == nullptr || OptionCount == nullptr ||
      (*OptionCount != 0 && OptionList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  const size_t Header = OFFSET_OF(EFI_DHCP4_PACKET, Dhcp4);
  UINT8 *Message = reinterpret_cast<UINT8 *>(&Packet->Dhcp4);
  // Size is compared with Header first, so the subtraction in the next test cannot wrap below
  // zero. The Length test comes before the magic value is read, so that read stays inside the
  // message.
  if (Packet->Size < Header || Packet->Length < DHCP_OPTIONS_OFFSET ||
      Packet->Length > Packet->Size - Header ||
      WireRead32(Message + DHCP_MAGIC_OFFSET) != DHCP_MAGIC_COOKIE) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<DhcpOptionSpan> Found;
  if (!ScanDhcpOptions(Message, DHCP_OPTIONS_OFFSET, Packet->Length, &Found)) {
    return EFI_INVALID_PARAMETER;
  }
  // The caller's room is saved before the count found replaces it. A call with a count of 0 can
  // thus ask how many options there are: for 5 it gets EFI_BUFFER_TOO_SMALL and 5, and calls again
  // with an array of that size.
  UINT32 Room = *OptionCount;
  *OptionCount = static_cast<UINT32>(Found.size());
  if (Room < Found.size()) {
    return EFI_BUFFER_TOO_SMALL;
  }
  for (size_t Index = 0; Index < Found.size(); Index++) {
    // DataOffset is where the data begins, so stepping back over the header gives the option
    // itself: with a 2-byte header, data at 242 gives the option at 240. The entries point into
    // the caller's packet and live only as long as it does.
    OptionList[Index] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(
        Message + Found[Index].DataOffset - DHCP_OPTION_HEADER_SIZE);
  }
  return EFI_SUCCESS;
}

// Makes an IPv4 child of the card for this exchange, with its two token events, and posts the
// first receive. A failure after the child is made goes through CloseIp4, which gives back
// whatever was created so far.
EFI_STATUS HostDhcp4Service::Child::OpenIp4() {
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      Bs()->HandleProtocol(Owner->Card_, &kEfiIp4ServiceBindingProtocolGuid, &Interface);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  Ip4Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
  Status = Ip4Binding->CreateChild(Ip4Binding, &Ip4Child);
  if (Status != EFI_SUCCESS) {
    Ip4Child = nullptr;
    return Status;
  }
  Status = Bs()->HandleProtocol(Ip4Child, &kEfiIp4ProtocolGuid, &Interface);
  Ip4 = static_cast<EFI_IP4_PROTOCOL *>(Interface);
  // UseDefaultAddress stays FALSE and the station address zero, since the exchange runs before
  // there is any address to use. Broadcasts are accepted because answers may come that way.
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = EFI_IP_PROTO_UDP;
  Config.AcceptBroadcast = TRUE;
  Config.TimeToLive = 64;
  if (Status == EFI_SUCCESS) {
    Status = Ip4->Configure(Ip4, &Config);
  }
  if (Status == EFI_SUCCESS) {
    Status = Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReceived, this, &RxToken.Event);
  }
  if (Status == EFI_SUCCESS) {
    Status = Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSent, this, &TxToken.Event);
  }
  if (Status != EFI_SUCCESS) {
    CloseIp4();
    return Status;
  }
  PostReceive();
  return RxPending ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The child goes before the events, because destroying it completes its tokens and that signals
// the events. Null checks let it run on a child that was partly opened or not opened at all.
void HostDhcp4Service::Child::CloseIp4() {
  if (Ip4Child != nullptr) {
    // Destroying the child completes its tokens.
    Ip4Binding->DestroyChild(Ip4Binding, Ip4Child);
    Ip4Child = nullptr;
    Ip4 = nullptr;
  }
  for (EFI_EVENT *Event : {&RxToken.Event, &TxToken.Event}) {
    if (*Event != nullptr) {
      Bs()->CloseEvent(*Event);
      *Event = nullptr;
    }
  }
  RxPending = TxPending = false;
  RxCompleted = TxCompleted = false;
}

// The token is reused for each receive, so its old status and data are cleared first. The flag is
// cleared before the call too, so that a completion during Receive is not lost.
void HostDhcp4Service::Child::PostReceive() {
  RxCompleted = false;
  RxToken.Status = EFI_NOT_READY;
  RxToken.Packet.RxData = nullptr;
  RxPending = Ip4->Receive(Ip4, &RxToken) == EFI_SUCCESS;
}

// One step of the exchange: open the IPv4 child if needed, note a finished transmit, handle a
// received datagram, then send if a message is due. An offer handled here sets NextSendNs to 0, so
// the request can leave in the same tick.
void HostDhcp4Service::Child::Tick() {
  if (Ip4 == nullptr) {
    EFI_STATUS Status = OpenIp4();
    if (Status != EFI_SUCCESS) {
      Say("event: DHCP cannot open an IPv4 child: " + StatusName(Status));
      // Failing to open ends the whole exchange: the caller's event is signalled and the client is
      // back in Init.
      Finish(false);
      return;
    }
  }
  if (TxPending && TxCompleted) {
    TxPending = false;
  }
  if (RxPending && RxCompleted) {
    HandleDatagram();
    // Finish clears Completion and closes the IPv4 child, so going on to Send would use a null
    // Ip4.
    if (Completion == nullptr) {
      return;  // the exchange ended with it
    }
  }
  // The wait also covers a transmit that has not completed, whose buffers Send would overwrite.
  if (Now() < NextSendNs || TxPending) {
    return;
  }
  bool Discovering = State == Dhcp4Selecting;
  UINT32 Count = Discovering ? Config.DiscoverTryCount : Config.RequestTryCount;
  const UINT32 *Timeouts = Discovering ? Config.DiscoverTimeout : Config.RequestTimeout;
  // A count of zero means the caller set no retries, and its timeout pointer may then be null, so
  // both are replaced together.
  if (Count == 0) {
    Count = sizeof(kDefaultTimeouts) / sizeof(kDefaultTimeouts[0]);
    Timeouts = kDefaultTimeouts;
  }
  // The last try still gets its full timeout before this is reached. With 1, 2, 4 and 8 seconds
  // the sends fall at about 0, 1, 3 and 7 seconds, and the client gives up at about 15.
  if (Tries >= Count) {
    Say(std::string("event: DHCP gave up: no ") + (Discovering ? "offer" : "acknowledgement") +
        " after " + std::to_string(Tries) + " tries");
    Finish(false);
    return;
  }
  // Set before Send, so a refused transmit also counts as a try and waits its timeout before the
  // next.
  NextSendNs = Now() + static_cast<UINT64>(Timeouts[Tries]) * kSecondNs;
  Tries++;
  Send();
}

// Builds the discover or the request, as State says, and hands it to the IPv4 child as a
// broadcast. Of the caller's options only the parameter request list is used here, and it replaces
// the default list.
void HostDhcp4Service::Child::Send() {
  std::vector<UINT8> Wanted(kDefaultWanted, kDefaultWanted + sizeof(kDefaultWanted));
  for (EFI_DHCP4_PACKET_OPTION *Option : Options) {
    if (Option->OpCode == DHCP_OPTION_PARAMETER_REQUEST_LIST) {
      Wanted.assign(Option->Data, Option->Data + Option->Length);
    }
  }
  bool Discovering = State == Dhcp4Selecting;
  TxBytes = BuildDhcpRequestDatagram(Discovering ? DHCP_MESSAGE_DISCOVER : DHCP_MESSAGE_REQUEST,
                                     Xid, Owner->Mac_, Discovering ? kUnset : Offer.YourAddress,
                                     Discovering ? kUnset : Offer.ServerId, Wanted);
  // The zero fill leaves the option and override fields empty; the record itself holds the one
  // fragment entry used.
  TxStorage.assign(sizeof(EFI_IP4_TRANSMIT_DATA), 0);
  auto *Tx = reinterpret_cast<EFI_IP4_TRANSMIT_DATA *>(TxStorage.data());
  Tx->DestinationAddress = kBroadcast;
  Tx->TotalDataLength = static_cast<UINT32>(TxBytes.size());
  Tx->FragmentCount = 1;
  Tx->FragmentTable[0] = {static_cast<UINT32>(TxBytes.size()), TxBytes.data()};
  TxToken.Status = EFI_NOT_READY;
  TxToken.Packet.TxData = Tx;
  TxCompleted = false;
  EFI_STATUS Status = Ip4->Transmit(Ip4, &TxToken);
  // Only an accepted token will complete. After a refusal nothing is pending, so the next try is
  // not held up.
  TxPending = Status == EFI_SUCCESS;
  Say(std::string("event: DHCP ") + (Discovering ? "discover" : "request") + " sent (try " +
      std::to_string(Tries) +
      (Status == EFI_SUCCESS ? ")" : ", refused: " + StatusName(Status) + ")"));
}

// Takes the completed receive, copies it out, gives the buffers back and moves the exchange on by
// what the message says. Except when Bind ends the exchange, it leaves by posting the next
// receive.
void HostDhcp4Service::Child::HandleDatagram() {
  RxPending = false;
  EFI_IP4_RECEIVE_DATA *Rx = RxToken.Packet.RxData;
  // A token that ended without data has nothing to recycle, so it is simply posted again.
  if (RxToken.Status != EFI_SUCCESS || Rx == nullptr) {
    PostReceive();
    return;
  }
  // The fragments are joined into a copy, as the reader wants one run of bytes and the driver's
  // buffers go back below.
  std::vector<UINT8> Datagram;
  for (UINT32 Index = 0; Index < Rx->FragmentCount; Index++) {
    const UINT8 *Bytes = static_cast<const UINT8 *>(Rx->FragmentTable[Index].FragmentBuffer);
    Datagram.insert(Datagram.end(), Bytes, Bytes + Rx->FragmentTable[Index].FragmentLength);
  }
  EFI_IPv4_ADDRESS Source = Rx->Header != nullptr ? Rx->Header->SourceAddress : kUnset;
  EFI_IPv4_ADDRESS Destination = Rx->Header != nullptr ? Rx->Header->DestinationAddress : kUnset;
  // The data and both addresses have been copied by now; nothing may read Rx after this signal.
  Bs()->SignalEvent(Rx->RecycleSignal);
  RxToken.Packet.RxData = nullptr;

  std::vector<UINT8> Message;
  DhcpReply Reply;
  DhcpDropReason Reason = DhcpDropReasonCount;
  // The datagram reader yields the DHCP message, and the reply reader then checks it against this
  // transaction and card. The first of them to fail gives the reason that is counted.
  bool Taken = ReadDhcpDatagram(Datagram, Source, Destination, &Message, &Reason) &&
               ReadDhcpReply(Message, Xid, Owner->Mac_, &Reply, &Reason);
  if (!Taken) {
    Owner->Drops_[Reason]++;
    Say(std::string("event: DHCP dropped a datagram: ") + DhcpDropReasonName(Reason) + " (" +
        std::to_string(Owner->Drops_[Reason]) + " in all)");
  } else if (State == Dhcp4Selecting && Reply.MessageType == DHCP_MESSAGE_OFFER &&
             !SameAddress(Reply.ServerId, kUnset) && !SameAddress(Reply.YourAddress, kUnset)) {
    Say("event: DHCP offer of " + AddressText(Reply.YourAddress) + " from " +
        AddressText(Reply.ServerId));
    // The offer is kept because the request names its address and server, and later answers are
    // compared with that server. An offer without a server or an address never gets this far.
    Offer = Reply;
    State = Dhcp4Requesting;
    Tries = 0;
    NextSendNs = 0;
  } else if (State == Dhcp4Requesting && SameAddress(Reply.ServerId, Offer.ServerId) &&
             Reply.MessageType == DHCP_MESSAGE_ACK) {
    Bind(Reply, Message);
    return;
  } else if (State == Dhcp4Requesting && SameAddress(Reply.ServerId, Offer.ServerId) &&
             Reply.MessageType == DHCP_MESSAGE_NAK) {
    Say("event: DHCP request refused by " + AddressText(Reply.ServerId) + ": discovering again");
    State = Dhcp4Selecting;
    // The new discover gets its own transaction number, so that it is told apart from the one
    // refused.
    Xid = Owner->NextXid_++;
    Tries = 0;
    NextSendNs = 0;
  }
  // Further offers and answers of other servers are not waited for: they are let be.
  PostReceive();
}

void HostDhcp4Service::Child::Bind(const DhcpReply &Ack, const std::vector<UINT8> &Message) {
  ClientAddress = Ack.YourAddress;
  ServerAddress = Ack.ServerId;
  // Without a mask in the answer the lease is taken as a /24, which is 255.255.255.0.
  SubnetMask = Ack.HasMask ? Ack.SubnetMask : EFI_IPv4_ADDRESS{{255, 255, 255, 0}};
  RouterAddress = Ack.HasRouter ? Ack.Router : kUnset;
  LeaseTime = Ack.LeaseTime;
  const size_t Header = OFFSET_OF(EFI_DHCP4_PACKET, Dhcp4);
  // The length is rounded up to whole 8-byte units. With an 8-byte header, a 300-byte message
  // gives (8 + 300 + 7) / 8 = 39 units, so Size is 312 while Length stays 300.
  Reply.assign((Header + Message.size() + sizeof(UINT64) - 1) / sizeof(UINT64), 0);
  auto *Packet = reinterpret_cast<EFI_DHCP4_PACKET *>(Reply.data());
  Packet->Size = static_cast<UINT32>(Reply.size() * sizeof(UINT64));
  Packet->Length = static_cast<UINT32>(Message.size());
  std::memcpy(&Packet->Dhcp4, Message.data(), Message.size());
  Say("event: DHCP lease of " + AddressText(ClientAddress) + "/" +
      std::to_string(PrefixLength(HostOrderAddress(SubnetMask))) + " from " +
      AddressText(ServerAddress) +
      (Ack.HasRouter ? ", router " + AddressText(RouterAddress) : std::string(", no router")) +
      ", for " + std::to_string(LeaseTime) + " s");
  // Comes last, since it signals the caller, who may read the lease and the reply at once.
  Finish(true);
}

void HostDhcp4Service::Child::Finish(bool Bound) {
  // Abort clears Completion, so the event is saved first. It is signalled only after the IPv4
  // child is closed and State is final, so whoever it wakes sees the finished result and may start
  // again.
  EFI_EVENT Done = Completion;
  Abort();
  State = Bound ? Dhcp4Bound : Dhcp4Init;
  if (Done != nullptr) {
    Bs()->SignalEvent(Done);
  }
}

// May be called at any time, with or without an exchange running, since each part is checked
// before it is released. A stopped or bound client keeps its state; only a running exchange falls
// back to Init.
void HostDhcp4Service::Child::Abort() {
  Completion = nullptr;
  if (Timer != nullptr) {
    Bs()->SetTimer(Timer, TimerCancel, 0);
    Bs()->CloseEvent(Timer);
    Timer = nullptr;
  }
  CloseIp4();
  if (State == Dhcp4Selecting || State == Dhcp4Requesting) {
    State = Dhcp4Init;
  }
}
