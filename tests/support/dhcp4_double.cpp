// The DHCP4 double: its service binding, its children's members with the UEFI state rules, the
// scripted exchange on a timer of the model's clock, and the replies built byte by byte with the
// wire layout of common/wire/dhcp.h. Relies on the boot-services table it was given (protocol
// installation, events, the SNP of the controller for the client's MAC).
#include "tests/support/dhcp4_double.h"

#include <algorithm>
#include <cstring>

#include "common/wire/dhcp.h"
#include "tests/support/call_sequence.h"
#include "uefi/protocol/simple_network.h"

// Plays a DHCP4 service for tests: children are made and destroyed through the service binding,
// and each child answers the protocol's members from a scripted lease instead of a network. A
// member finds its child from the protocol pointer, records the call through Enter, may be cut
// short by a scripted failure, and stamps its status through Finish. Configure must come before
// Start, which runs the exchange at once or from a timer and leaves the child bound or back in the
// init state. Protocol, timer and reply pointers lead into the child's record, so it must stay at
// one address until dropped.
struct Dhcp4Double::Child {
  // The installed protocol and the way back from it to this record.
  struct ProtocolRecord {
    EFI_DHCP4_PROTOCOL Protocol;
    Child *Self;
  } Record;
  EFI_DHCP4_PROTOCOL &Protocol = Record.Protocol;
  Dhcp4Double *Owner = nullptr;
  size_t Index = 0;
  EFI_HANDLE Handle = nullptr;
  EFI_DHCP4_STATE State = Dhcp4Stopped;
  bool Destroying = false;
  EFI_MAC_ADDRESS Mac{};
  // The configuration as given to Configure, copied.
  EFI_DHCP4_CONFIG_DATA Config{};
  std::vector<UINT32> DiscoverTimeouts;
  std::vector<UINT32> RequestTimeouts;
  std::vector<std::vector<UINT8>> OptionBytes;
  std::vector<EFI_DHCP4_PACKET_OPTION *> OptionPointers;
  // The lease while bound.
  std::optional<Dhcp4Lease> Lease;
  std::vector<UINT8> Reply;  // an EFI_DHCP4_PACKET
  // An exchange started with an event.
  EFI_EVENT Timer = nullptr;
  EFI_EVENT Completion = nullptr;
};

namespace {

void PutAddress(std::vector<UINT8> &Bytes, size_t Offset, const EFI_IPv4_ADDRESS &Address) {
  std::memcpy(Bytes.data() + Offset, Address.Addr, 4);
}

// The length goes into one byte, so Data may hold at most 255 bytes. It counts the data alone: a
// four-byte address is stored with length 4.
void PutOption(std::vector<UINT8> &Bytes, UINT8 Code, const std::vector<UINT8> &Data) {
  Bytes.push_back(Code);
  Bytes.push_back(static_cast<UINT8>(Data.size()));
  Bytes.insert(Bytes.end(), Data.begin(), Data.end());
}

std::vector<UINT8> AddressBytes(const EFI_IPv4_ADDRESS &Address) {
  return {Address.Addr[0], Address.Addr[1], Address.Addr[2], Address.Addr[3]};
}

bool IsUnicastOrZero(const EFI_IPv4_ADDRESS &Address) {
  UINT8 First = Address.Addr[0];
  bool Zero = std::all_of(Address.Addr, Address.Addr + 4, [](UINT8 B) { return B == 0; });
  return Zero || First < 224;
}

// The options of one area (options field, file or sname): each entry points at its code byte.
// False when an option runs past the area.
bool ScanOptions(UINT8 *Area, size_t Size, std::vector<EFI_DHCP4_PACKET_OPTION *> *Found,
                 UINT8 *Overload) {
  size_t At = 0;
  while (At < Size) {
    UINT8 Code = Area[At];
    // A pad is a lone code byte with no length after it, so it must be stepped over before the
    // length is read.
    if (Code == DHCP_OPTION_PAD) {
      At++;
      continue;
    }
    if (Code == DHCP_OPTION_END) {
      return true;
    }
    // The first test keeps the read of the length byte inside the area, and the second keeps the
    // data inside it. An area that simply runs out without an end option is still accepted.
    if (At + DHCP_OPTION_HEADER_SIZE > Size || At + DHCP_OPTION_HEADER_SIZE + Area[At + 1] > Size) {
      return false;
    }
    auto *Option = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Area + At);
    // Parse passes a null Overload for the file and sname areas, so an overload option found there
    // is listed but cannot send the scan elsewhere.
    if (Code == DHCP_OPTION_OVERLOAD && Overload != nullptr && Option->Length >= 1) {
      *Overload = Option->Data[0];
    }
    Found->push_back(Option);
    At += DHCP_OPTION_HEADER_SIZE + Option->Length;
  }
  return true;
}

}  // namespace

Dhcp4Double::Dhcp4Double(EFI_BOOT_SERVICES *BootServices)
    : Bs_(BootServices),
      Slot_(BootServices, &kEfiDhcp4ServiceBindingProtocolGuid, &Service_.Binding) {
  Service_.Binding.CreateChild = CreateChild;
  Service_.Binding.DestroyChild = DestroyChild;
  Service_.Owner = this;
}

Dhcp4Double::~Dhcp4Double() {
  if (Installed()) {
    Uninstall();
  }
  // DropChild erases the entry it is given, so the loop shortens the list each time round and
  // closes the remaining timers before the records are freed.
  while (!Children_.empty()) {
    DropChild(*Children_.back());
  }
}

EFI_STATUS Dhcp4Double::InstallOn(EFI_HANDLE Controller) {
  return Slot_.InstallOn(Controller);
}

EFI_STATUS Dhcp4Double::Uninstall() {
  return Slot_.Uninstall(
      [this]() { return Children_.empty() ? nullptr : Children_.back()->Handle; });
}

// Calls that a scripted failure cut short are counted too, because Enter records before it looks
// for a failure. Calls turned away before Enter, such as those with a null This, are not.
size_t Dhcp4Double::CountOf(Dhcp4Member Member) const {
  return static_cast<size_t>(std::count_if(Calls_.begin(), Calls_.end(),
                                           [&](const Dhcp4Call &C) { return C.Member == Member; }));
}

// Index is the child's creation number, not its place in Children_, so it still fits after earlier
// children are gone. A destroyed or never created child gives nullopt.
std::optional<EFI_DHCP4_STATE> Dhcp4Double::StateOf(size_t Index) const {
  for (const std::unique_ptr<Child> &C : Children_) {
    if (C->Index == Index) {
      return C->State;
    }
  }
  return std::nullopt;
}

// Completion is set only between a Start with an event and its timer, so exchanges run inside
// Start are not counted.
size_t Dhcp4Double::PendingExchanges() const {
  return static_cast<size_t>(
      std::count_if(Children_.begin(), Children_.end(),
                    [](const std::unique_ptr<Child> &C) { return C->Completion != nullptr; }));
}

std::vector<UINT8> Dhcp4Double::BuildReply(const Dhcp4Lease &Lease, UINT8 MessageType, UINT32 Xid,
                                           const EFI_MAC_ADDRESS &ClientMac) {
  // The fixed part starts zeroed, so every header field not written below reads as zero.
  std::vector<UINT8> Message(DHCP_OPTIONS_OFFSET, 0);
  Message[DHCP_OP_OFFSET] = DHCP_OP_BOOTREPLY;
  Message[DHCP_HTYPE_OFFSET] = DHCP_HTYPE_ETHERNET;
  Message[DHCP_HLEN_OFFSET] = 6;
  WireWrite32(Message.data() + DHCP_XID_OFFSET, Xid);
  PutAddress(Message, DHCP_YIADDR_OFFSET, Lease.ClientAddress);
  PutAddress(Message, DHCP_SIADDR_OFFSET, Lease.NextServer);
  std::memcpy(Message.data() + DHCP_CHADDR_OFFSET, ClientMac.Addr, 6);
  // One byte is held back so that the name always ends in a zero; a longer name is cut to
  // DHCP_FILE_SIZE - 1 characters.
  size_t FileLength = std::min(Lease.BootFileName.size(), size_t{DHCP_FILE_SIZE - 1});
  std::memcpy(Message.data() + DHCP_FILE_OFFSET, Lease.BootFileName.data(), FileLength);
  WireWrite32(Message.data() + DHCP_MAGIC_OFFSET, DHCP_MAGIC_COOKIE);

  PutOption(Message, DHCP_OPTION_MESSAGE_TYPE, {MessageType});
  PutOption(Message, DHCP_OPTION_SERVER_ID, AddressBytes(Lease.ServerAddress));
  std::vector<UINT8> Time(4);
  WireWrite32(Time.data(), Lease.LeaseTime);
  PutOption(Message, DHCP_OPTION_LEASE_TIME, Time);
  PutOption(Message, DHCP_OPTION_SUBNET_MASK, AddressBytes(Lease.SubnetMask));
  if (Lease.Router) {
    PutOption(Message, DHCP_OPTION_ROUTER, AddressBytes(*Lease.Router));
  }
  // Each entry becomes an option of its own, so a test can script the same code several times in
  // one reply.
  for (const std::vector<UINT8> &Dns : Lease.DnsOptions) {
    PutOption(Message, DHCP_OPTION_DNS_SERVERS, Dns);
  }
  for (const auto &[Code, Data] : Lease.ExtraOptions) {
    PutOption(Message, Code, Data);
  }
  Message.push_back(DHCP_OPTION_END);

  // EFI_DHCP4_PACKET: Size (the whole buffer) and Length (the message), then the message.
  std::vector<UINT8> Packet(OFFSET_OF(EFI_DHCP4_PACKET, Dhcp4) + Message.size());
  UINT32 Length = static_cast<UINT32>(Message.size());
  UINT32 Size = static_cast<UINT32>(Packet.size());
  // Size and Length are plain UEFI structure fields, copied in the host's byte order. With a
  // message of 300 bytes and the 8 bytes of these two fields before it, Size is 308 and Length
  // 300, which just meets the bound that Parse checks.
  std::memcpy(Packet.data() + OFFSET_OF(EFI_DHCP4_PACKET, Size), &Size, 4);
  std::memcpy(Packet.data() + OFFSET_OF(EFI_DHCP4_PACKET, Length), &Length, 4);
  std::memcpy(Packet.data() + OFFSET_OF(EFI_DHCP4_PACKET, Dhcp4), Message.data(), Message.size());
  return Packet;
}

// The cast works only while Binding is the first member of ServiceRecord, since the binding's
// address is then the record's.
Dhcp4Double *Dhcp4Double::FromBinding(EFI_SERVICE_BINDING_PROTOCOL *This) {
  return This == nullptr ? nullptr : reinterpret_cast<ServiceRecord *>(This)->Owner;
}

// Protocol must stay the first member of ProtocolRecord for this cast; Self then leads to the
// child. This must not be null, which Begin checks beforehand.
Dhcp4Double::Child *Dhcp4Double::FromProtocol(EFI_DHCP4_PROTOCOL *This) {
  return reinterpret_cast<Child::ProtocolRecord *>(This)->Self;
}

// Records the call, then looks for a scripted failure. True means the caller must return *Result
// at once; on false *Result is left unset. A scripted failure is used up by the first call it
// hits, so the next call to that member goes through.
bool Dhcp4Double::Enter(Dhcp4Member Member, size_t ChildIndex, EFI_STATUS *Result) {
  Dhcp4Call Call;
  Call.Member = Member;
  Call.Child = ChildIndex;
  Call.Sequence = NextCallSequence();
  Calls_.push_back(Call);
  auto It = Failures_.find(Member);
  if (It == Failures_.end()) {
    return false;
  }
  *Result = It->second;
  Failures_.erase(It);
  Calls_.back().Result = *Result;
  return true;
}

// Stamps the newest record, so Enter must have run first: with no recorded call there is nothing
// for back() to refer to.
EFI_STATUS Dhcp4Double::Finish(EFI_STATUS Result) {
  Calls_.back().Result = Result;
  return Result;
}

// A null return means the member must return *Result without doing more, either for a null This,
// which has no owner to record the call, or for a scripted failure.
Dhcp4Double::Child *Dhcp4Double::Begin(EFI_DHCP4_PROTOCOL *This, Dhcp4Member Member,
                                       EFI_STATUS *Result) {
  if (This == nullptr) {
    *Result = EFI_INVALID_PARAMETER;
    return nullptr;
  }
  Child *C = FromProtocol(This);
  return C->Owner->Enter(Member, C->Index, Result) ? nullptr : C;
}

EFI_STATUS EFIAPI Dhcp4Double::CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle) {
  Dhcp4Double *Self = FromBinding(This);
  if (Self == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Failure;
  // The call is recorded under the index the new child would get. A failed creation does not raise
  // ChildrenMade_, so the next attempt carries the same index.
  if (Self->Enter(Dhcp4Member::CreateChild, Self->ChildrenMade_, &Failure)) {
    return Failure;
  }
  auto C = std::make_unique<Child>();
  // The members are filled by position, so their order must match the declaration of
  // EFI_DHCP4_PROTOCOL.
  C->Protocol = {GetModeData, Configure, Start,           RenewRebind, Release,
                 Stop,        Build,     TransmitReceive, Parse};
  C->Record.Self = C.get();
  C->Owner = Self;
  C->Index = Self->ChildrenMade_;
  // Without an SNP on the controller, or with one that has no mode data, the child keeps an
  // all-zero MAC and creation goes on.
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (Self->Bs_->HandleProtocol(Self->Slot_.Controller(), &kEfiSimpleNetworkProtocolGuid,
                                reinterpret_cast<VOID **>(&Snp)) == EFI_SUCCESS &&
      Snp->Mode != nullptr) {
    C->Mac = Snp->Mode->CurrentAddress;
  }
  EFI_STATUS Status = Self->Bs_->InstallProtocolInterface(Handle, &kEfiDhcp4ProtocolGuid,
                                                          EFI_NATIVE_INTERFACE, &C->Protocol);
  if (Status != EFI_SUCCESS) {
    return Self->Finish(Status);
  }
  C->Handle = *Handle;
  // Such a child has a lease before anyone calls Configure or Start. Bind dereferences Lease_,
  // hence the second condition.
  if (Self->StartBound_ && Self->Lease_) {
    Self->Bind(*C);
  }
  Self->ChildrenMade_++;
  Self->Children_.push_back(std::move(C));
  return Self->Finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI Dhcp4Double::DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
  Dhcp4Double *Self = FromBinding(This);
  if (Self == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = std::find_if(Self->Children_.begin(), Self->Children_.end(),
                         [&](const std::unique_ptr<Child> &C) { return C->Handle == Handle; });
  // An unknown handle is recorded under ChildrenMade_, a number no existing child has.
  size_t Index = It == Self->Children_.end() ? Self->ChildrenMade_ : (*It)->Index;
  EFI_STATUS Failure;
  if (Self->Enter(Dhcp4Member::DestroyChild, Index, &Failure)) {
    return Failure;
  }
  if (It == Self->Children_.end()) {
    return Self->Finish(EFI_UNSUPPORTED);
  }
  Child &C = **It;
  if (C.Destroying) {
    return Self->Finish(EFI_SUCCESS);  // the uninstall below asked its user to let go
  }
  // Set before the uninstall, because the driver being disconnected may call DestroyChild for this
  // same handle; the nested call then returns early instead of dropping the record still in use
  // here.
  C.Destroying = true;
  Self->Reset(C);
  // Whoever holds the protocol BY_DRIVER is asked to let go by the firmware.
  EFI_STATUS Status =
      Self->Bs_->UninstallProtocolInterface(C.Handle, &kEfiDhcp4ProtocolGuid, &C.Protocol);
  if (Status != EFI_SUCCESS) {
    // The child stays listed and can be destroyed again later, but Reset has already stopped it
    // and taken its lease.
    C.Destroying = false;
    return Self->Finish(Status);
  }
  Self->DropChild(C);
  return Self->Finish(EFI_SUCCESS);
}

// The timer's context is a bare pointer to C, so the event is closed before the record is freed. C
// is no longer valid once this returns.
void Dhcp4Double::DropChild(Child &C) {
  if (C.Timer != nullptr) {
    Bs_->CloseEvent(C.Timer);
  }
  auto It = std::find_if(Children_.begin(), Children_.end(),
                         [&](const std::unique_ptr<Child> &P) { return P.get() == &C; });
  Children_.erase(It);
}

void Dhcp4Double::Bind(Child &C) {
  C.Lease = Lease_;
  // The transaction number moves on only here. With NextXid_ at 5, the offer, the ack shown to the
  // callback and the kept reply all carry 5, and the next exchange uses 6.
  C.Reply = BuildReply(*Lease_, DHCP_MESSAGE_ACK, NextXid_++, C.Mac);
  C.State = Dhcp4Bound;
}

// Back to the stopped state: the exchange in flight is dropped (its event is not signalled), the
// lease forgotten.
void Dhcp4Double::Reset(Child &C) {
  if (C.Timer != nullptr) {
    Bs_->SetTimer(C.Timer, TimerCancel, 0);
  }
  // Also covers a timer notification that was already queued when the timer was cancelled:
  // ExchangeTimer returns when it finds no completion event.
  C.Completion = nullptr;
  C.Lease.reset();
  C.Reply.clear();
  C.State = Dhcp4Stopped;
}

EFI_STATUS EFIAPI Dhcp4Double::GetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode) {
  if (Mode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Failure;
  Child *Entered = Begin(This, Dhcp4Member::GetModeData, &Failure);
  if (Entered == nullptr) {
    return Failure;
  }
  Child &C = *Entered;
  std::memset(Mode, 0, sizeof(*Mode));
  Mode->State = C.State;
  // The timeout and option pointers inside lead to the child's own copies, which the next
  // successful Configure replaces.
  Mode->ConfigData = C.Config;
  Mode->ClientMacAddress = C.Mac;
  if (C.Lease) {
    Mode->ClientAddress = C.Lease->ClientAddress;
    Mode->ServerAddress = C.Lease->ServerAddress;
    Mode->RouterAddress = C.Lease->Router.value_or(EFI_IPv4_ADDRESS{{0, 0, 0, 0}});
    Mode->SubnetMask = C.Lease->SubnetMask;
    Mode->LeaseTime = C.Lease->LeaseTime;
    // Points into the child's record rather than to a copy, so it holds only until the lease is
    // dropped by Stop, Release, Configure or the child's end.
    Mode->ReplyPacket = reinterpret_cast<EFI_DHCP4_PACKET *>(C.Reply.data());
  }
  return C.Owner->Finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI Dhcp4Double::Configure(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_CONFIG_DATA *Config) {
  EFI_STATUS Failure;
  Child *Entered = Begin(This, Dhcp4Member::Configure, &Failure);
  if (Entered == nullptr) {
    return Failure;
  }
  Child &C = *Entered;
  Dhcp4Double *Self = C.Owner;
  Self->Calls_.back().NullConfig = Config == nullptr;
  // During an exchange the state is selecting or requesting, so neither a new configuration nor a
  // null one is taken until it ends or Stop is called.
  if (C.State != Dhcp4Stopped && C.State != Dhcp4Init && C.State != Dhcp4InitReboot &&
      C.State != Dhcp4Bound) {
    return Self->Finish(EFI_ACCESS_DENIED);
  }
  if (Config == nullptr) {
    Self->Reset(C);
    C.Config = {};
    C.OptionBytes.clear();
    C.OptionPointers.clear();
    return Self->Finish(EFI_SUCCESS);
  }
  // A count of zero may come with a null pointer. All checks come before anything is stored, so a
  // refused configuration leaves the previous one in place.
  if ((Config->DiscoverTryCount != 0 && Config->DiscoverTimeout == nullptr) ||
      (Config->RequestTryCount != 0 && Config->RequestTimeout == nullptr) ||
      (Config->OptionCount != 0 && Config->OptionList == nullptr) ||
      !IsUnicastOrZero(Config->ClientAddress)) {
    return Self->Finish(EFI_INVALID_PARAMETER);
  }
  for (UINT32 I = 0; I < Config->OptionCount; I++) {
    if (Config->OptionList[I] == nullptr) {
      return Self->Finish(EFI_INVALID_PARAMETER);
    }
  }
  // One configured child per service.
  for (const std::unique_ptr<Child> &Other : Self->Children_) {
    if (Other.get() != &C && Other->State != Dhcp4Stopped) {
      return Self->Finish(EFI_ACCESS_DENIED);
    }
  }

  // Copied before the old copy goes: the caller may pass back what GetModeData reported.
  std::vector<UINT32> Discover(Config->DiscoverTimeout,
                               Config->DiscoverTimeout + Config->DiscoverTryCount);
  std::vector<UINT32> Request(Config->RequestTimeout,
                              Config->RequestTimeout + Config->RequestTryCount);
  std::vector<std::vector<UINT8>> Options;
  for (UINT32 I = 0; I < Config->OptionCount; I++) {
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Config->OptionList[I]);
    Options.emplace_back(Bytes, Bytes + DHCP_OPTION_HEADER_SIZE + Config->OptionList[I]->Length);
  }
  Self->Calls_.back().Options = Options;
  // This brings over the caller's pointers as well; the three assignments further down turn them
  // to the child's copies, so the caller may free its arrays after the call.
  C.Config = *Config;
  C.DiscoverTimeouts = std::move(Discover);
  C.RequestTimeouts = std::move(Request);
  C.OptionBytes = std::move(Options);
  C.OptionPointers.clear();
  for (std::vector<UINT8> &Bytes : C.OptionBytes) {
    C.OptionPointers.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Bytes.data()));
  }
  C.Config.DiscoverTimeout = C.DiscoverTimeouts.empty() ? nullptr : C.DiscoverTimeouts.data();
  C.Config.RequestTimeout = C.RequestTimeouts.empty() ? nullptr : C.RequestTimeouts.data();
  C.Config.OptionList = C.OptionPointers.empty() ? nullptr : C.OptionPointers.data();
  bool Reboot = !std::all_of(Config->ClientAddress.Addr, Config->ClientAddress.Addr + 4,
                             [](UINT8 B) { return B == 0; });
  C.Lease.reset();
  C.Reply.clear();
  C.State = Reboot ? Dhcp4InitReboot : Dhcp4Init;
  return Self->Finish(EFI_SUCCESS);
}

// Walks the whole exchange in one go, moving from selecting through requesting to bound and
// telling the callback of each step. If the callback objects before the lease is bound, the child
// returns to the init state and can be started again.
EFI_STATUS Dhcp4Double::RunExchange(Child &C) {
  EFI_DHCP4_CALLBACK Callback = C.Config.Dhcp4Callback;
  // Tells the callback of one step; an error ends the exchange.
  auto Tell = [&](EFI_DHCP4_EVENT Event, std::vector<UINT8> *Packet) {
    // Without a callback every step counts as agreed.
    if (Callback == nullptr) {
      return true;
    }
    EFI_DHCP4_PACKET *NewPacket = nullptr;
    EFI_STATUS Status =
        Callback(&C.Protocol, C.Config.CallbackContext, C.State, Event,
                 Packet == nullptr ? nullptr : reinterpret_cast<EFI_DHCP4_PACKET *>(Packet->data()),
                 &NewPacket);
    if (NewPacket != nullptr) {
      Bs_->FreePool(NewPacket);  // a replacement for the packet to send belongs to us
    }
    return Status == EFI_SUCCESS;
  };
  C.State = Dhcp4Selecting;
  if (!Tell(Dhcp4SendDiscover, nullptr)) {
    C.State = Dhcp4Init;
    return EFI_ABORTED;
  }
  // With no lease scripted the exchange stands for a network where no server answers: the callback
  // hears of the failure and the scripted status is returned.
  if (!Lease_) {
    Tell(Dhcp4Fail, nullptr);
    C.State = Dhcp4Init;
    return FailureStatus_;
  }
  std::vector<UINT8> Offer = BuildReply(*Lease_, DHCP_MESSAGE_OFFER, NextXid_, C.Mac);
  if (!Tell(Dhcp4RcvdOffer, &Offer) || !Tell(Dhcp4SelectOffer, &Offer)) {
    C.State = Dhcp4Init;
    return EFI_ABORTED;
  }
  C.State = Dhcp4Requesting;
  std::vector<UINT8> Ack = BuildReply(*Lease_, DHCP_MESSAGE_ACK, NextXid_, C.Mac);
  if (!Tell(Dhcp4SendRequest, nullptr) || !Tell(Dhcp4RcvdAck, &Ack)) {
    C.State = Dhcp4Init;
    return EFI_ABORTED;
  }
  Bind(C);
  // The callback's answer is ignored here, as the lease is already in place.
  Tell(Dhcp4BoundCompleted, &C.Reply);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4Double::Start(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent) {
  EFI_STATUS Failure;
  Child *Entered = Begin(This, Dhcp4Member::Start, &Failure);
  // Set even when a scripted failure ends the call, so the record still shows how Start was
  // called.
  if (This != nullptr) {
    FromProtocol(This)->Owner->Calls_.back().WithEvent = CompletionEvent != nullptr;
  }
  if (Entered == nullptr) {
    return Failure;
  }
  Child &C = *Entered;
  Dhcp4Double *Self = C.Owner;
  if (C.State == Dhcp4Stopped) {
    return Self->Finish(EFI_NOT_STARTED);
  }
  if (C.State != Dhcp4Init && C.State != Dhcp4InitReboot) {
    return Self->Finish(EFI_ALREADY_STARTED);
  }
  // Without an event Start blocks. Stall takes microseconds, so a delay of 20 ms becomes 20000.
  if (CompletionEvent == nullptr) {
    if (Self->DelayMs_ != 0) {
      Self->Bs_->Stall(Self->DelayMs_ * 1000);
    }
    return Self->Finish(Self->RunExchange(C));
  }
  // The timer is made once per child and reused by later exchanges; Reset only cancels it.
  if (C.Timer == nullptr) {
    EFI_EVENT Timer = nullptr;
    EFI_STATUS Status = Self->Bs_->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                               ExchangeTimer, &C, &Timer);
    if (Status != EFI_SUCCESS) {
      return Self->Finish(EFI_OUT_OF_RESOURCES);
    }
    C.Timer = Timer;
  }
  // Timer periods are in units of 100 ns, so 20 ms becomes 200000. The completion event and state
  // change only after this succeeds, so a failure leaves the child ready for another Start.
  EFI_STATUS Status = Self->Bs_->SetTimer(C.Timer, TimerRelative, Self->DelayMs_ * 10000);
  if (Status != EFI_SUCCESS) {
    return Self->Finish(Status);
  }
  C.Completion = CompletionEvent;
  C.State = Dhcp4Selecting;
  return Self->Finish(EFI_SUCCESS);
}

VOID EFIAPI Dhcp4Double::ExchangeTimer(EFI_EVENT, VOID *Context) {
  Child &C = *static_cast<Child *>(Context);
  EFI_EVENT Completion = C.Completion;
  if (Completion == nullptr) {
    return;
  }
  // Cleared before the exchange runs, so it no longer counts as pending while the callback is
  // being told of the steps.
  C.Completion = nullptr;
  C.State = Dhcp4Init;
  C.Owner->RunExchange(C);
  // Signalled last and on failure too. The status of RunExchange goes nowhere, so the waiter
  // learns the outcome from the state: bound or init.
  C.Owner->Bs_->SignalEvent(Completion);
}

EFI_STATUS EFIAPI Dhcp4Double::RenewRebind(EFI_DHCP4_PROTOCOL *This, BOOLEAN, EFI_EVENT) {
  EFI_STATUS Failure;
  Child *Entered = Begin(This, Dhcp4Member::RenewRebind, &Failure);
  if (Entered == nullptr) {
    return Failure;
  }
  Child &C = *Entered;
  // A bound child passes the state check but has no renewal behind it; the other states are
  // refused as out of turn.
  return C.Owner->Finish(C.State == Dhcp4Bound ? EFI_UNSUPPORTED : EFI_ACCESS_DENIED);
}

EFI_STATUS EFIAPI Dhcp4Double::Release(EFI_DHCP4_PROTOCOL *This) {
  EFI_STATUS Failure;
  Child *Entered = Begin(This, Dhcp4Member::Release, &Failure);
  if (Entered == nullptr) {
    return Failure;
  }
  Child &C = *Entered;
  if (C.State != Dhcp4Bound && C.State != Dhcp4Renewing && C.State != Dhcp4Rebinding) {
    return C.Owner->Finish(EFI_ACCESS_DENIED);
  }
  // The configuration stays and the state is init rather than stopped, so Start can follow without
  // another Configure.
  C.Lease.reset();
  C.Reply.clear();
  C.State = Dhcp4Init;
  return C.Owner->Finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI Dhcp4Double::Stop(EFI_DHCP4_PROTOCOL *This) {
  EFI_STATUS Failure;
  Child *Entered = Begin(This, Dhcp4Member::Stop, &Failure);
  if (Entered == nullptr) {
    return Failure;
  }
  Child &C = *Entered;
  // Unlike Release, this is accepted in every state and ends in the stopped state, from which
  // Start is refused until Configure has run.
  C.Owner->Reset(C);
  return C.Owner->Finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI Dhcp4Double::Build(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *, UINT32, UINT8 *,
                                     UINT32, EFI_DHCP4_PACKET_OPTION *[], EFI_DHCP4_PACKET **) {
  EFI_STATUS Failure;
  Child *Entered = Begin(This, Dhcp4Member::Build, &Failure);
  if (Entered == nullptr) {
    return Failure;
  }
  Child &C = *Entered;
  return C.Owner->Finish(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI Dhcp4Double::TransmitReceive(EFI_DHCP4_PROTOCOL *This,
                                               EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *) {
  EFI_STATUS Failure;
  Child *Entered = Begin(This, Dhcp4Member::TransmitReceive, &Failure);
  if (Entered == nullptr) {
    return Failure;
  }
  Child &C = *Entered;
  return C.Owner->Finish(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI Dhcp4Double::Parse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet,
                                     UINT32 *OptionCount,
                                     EFI_DHCP4_PACKET_OPTION *PacketOptionList[]) {
  if (Packet == nullptr || OptionCount == nullptr ||
      (*OptionCount != 0 && PacketOptionList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Failure;
  Child *Entered = Begin(This, Dhcp4Member::Parse, &Failure);
  if (Entered == nullptr) {
    return Failure;
  }
  Child &C = *Entered;
  UINT8 *Message = reinterpret_cast<UINT8 *>(&Packet->Dhcp4);
  // The order matters: Size is checked before the subtraction, which would otherwise wrap round,
  // and Length is known to lie within the packet and reach past the cookie before the cookie is
  // read.
  if (Packet->Size < OFFSET_OF(EFI_DHCP4_PACKET, Dhcp4) || Packet->Length < DHCP_OPTIONS_OFFSET ||
      Packet->Length > Packet->Size - OFFSET_OF(EFI_DHCP4_PACKET, Dhcp4) ||
      WireRead32(Message + DHCP_MAGIC_OFFSET) != DHCP_MAGIC_COOKIE) {
    return C.Owner->Finish(EFI_INVALID_PARAMETER);
  }
  std::vector<EFI_DHCP4_PACKET_OPTION *> Found;
  UINT8 Overload = 0;
  bool Ok = ScanOptions(Message + DHCP_OPTIONS_OFFSET, Packet->Length - DHCP_OPTIONS_OFFSET, &Found,
                        &Overload);
  // Options continued in the file field, then the sname field (RFC 2131, section 4.1).
  if (Ok && (Overload & DHCP_OVERLOAD_FILE) != 0) {
    Ok = ScanOptions(Message + DHCP_FILE_OFFSET, DHCP_FILE_SIZE, &Found, nullptr);
  }
  if (Ok && (Overload & DHCP_OVERLOAD_SNAME) != 0) {
    Ok = ScanOptions(Message + DHCP_SNAME_OFFSET, DHCP_SNAME_SIZE, &Found, nullptr);
  }
  if (!Ok) {
    return C.Owner->Finish(EFI_INVALID_PARAMETER);
  }
  // The caller's room is saved before the count is overwritten. With 7 options found and room for
  // 4, the caller gets EFI_BUFFER_TOO_SMALL and a count of 7, and can call again with a list that
  // size.
  UINT32 Room = *OptionCount;
  *OptionCount = static_cast<UINT32>(Found.size());
  if (PacketOptionList == nullptr || Room < Found.size()) {
    return C.Owner->Finish(EFI_BUFFER_TOO_SMALL);
  }
  // The entries point into the caller's packet, so they last only as long as it does.
  std::copy(Found.begin(), Found.end(), PacketOptionList);
  return C.Owner->Finish(EFI_SUCCESS);
}
