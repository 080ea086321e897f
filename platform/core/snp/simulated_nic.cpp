// The simulated card's SNP members, mode record and state machine, and its installation on a
// model handle. Relies on the firmware model (protocol database, events) and a back-end that
// carries the frames it transmits and feeds it the frames it receives.
#include "platform/core/snp/simulated_nic.h"

#include <cstring>
#include <map>

#include "platform/core/events.h"
#include "platform/core/protocol_db.h"

namespace {

// Firmware callers reach a card through the function pointers in its protocol record, and the
// thunks turn the record's address back into the card object and its state machine. Arriving
// frames take the path Poll, back-end, Deliver, Accepts, receive queue, and leave through Receive.
// Sent frames are copied, padded and handed to the back-end, while the caller's buffer waits in a
// recycle queue until GetStatus returns it. Start and then Initialize must succeed before the
// other operations work, and the receive filters begin empty. Installed cards are also listed by
// handle in a process-wide map, which the lookup functions at the end use.
std::map<EFI_HANDLE, SimulatedNic *> &NicRegistry() {
  static std::map<EFI_HANDLE, SimulatedNic *> Registry;
  return Registry;
}

// Which models are alive is tracked by address: a card outliving its model must not touch it.
bool ModelAlive(FirmwareModel *Model) {
  // The existence test comes first, so Current() is asked only when there is a model.
  return FirmwareModel::Exists() && &FirmwareModel::Current() == Model;
}

// The filter bits a caller may enable or disable; ReceiveFilters refuses a request with a bit
// outside this set.
constexpr UINT32 kFilterMask =
    EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
    EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
    EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;

// Fills the record with ones and then zeroes the counters that are kept. A counter that is newly
// maintained must be zeroed here too: left at all ones, its first increment would wrap to 0.
void ResetCounters(EFI_NETWORK_STATISTICS &Stats) {
  // Counters the card does not keep read as all ones.
  std::memset(&Stats, 0xFF, sizeof(Stats));
  Stats.RxTotalFrames = 0;
  Stats.RxGoodFrames = 0;
  Stats.RxUndersizeFrames = 0;
  Stats.RxOversizeFrames = 0;
  Stats.RxDroppedFrames = 0;
  Stats.RxUnicastFrames = 0;
  Stats.RxBroadcastFrames = 0;
  Stats.RxMulticastFrames = 0;
  Stats.RxTotalBytes = 0;
  Stats.TxTotalFrames = 0;
  Stats.TxGoodFrames = 0;
  Stats.TxUndersizeFrames = 0;
  Stats.TxOversizeFrames = 0;
  Stats.TxDroppedFrames = 0;
  Stats.TxUnicastFrames = 0;
  Stats.TxBroadcastFrames = 0;
  Stats.TxMulticastFrames = 0;
  Stats.TxTotalBytes = 0;
}

bool IsBroadcast(const UINT8 *Mac) {
  for (size_t I = 0; I < ETHERNET_ADDRESS_SIZE; I++) {
    if (Mac[I] != 0xFF) {
      return false;
    }
  }
  return true;
}

// Broadcast also has the group bit set, so it is excluded here; the filters and the counters treat
// it as a class of its own.
bool IsMulticast(const UINT8 *Mac) {
  return EthernetIsGroupAddress(Mac) && !IsBroadcast(Mac);
}

// The thunks: the protocol record is the first member of the card's instance record.
SimulatedNic *Card(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  // Repeats the layout of SimulatedNic::InstanceRecord, which is private to the class, so the two
  // must be changed together. This must point at the record inside a card: a copy of the protocol
  // structure alone has no Owner behind it.
  struct Shape {
    EFI_SIMPLE_NETWORK_PROTOCOL Protocol;
    SimulatedNic *Owner;
  };
  return reinterpret_cast<Shape *>(This)->Owner;
}

// The thunks give the firmware plain functions with the EFI calling convention. Each answers a
// null This itself, because Card would read through it, and leaves state and argument checks to
// the member it forwards to.
EFI_STATUS EFIAPI SnpStart(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return This == nullptr ? EFI_INVALID_PARAMETER : Card(This)->Start();
}
EFI_STATUS EFIAPI SnpStop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return This == nullptr ? EFI_INVALID_PARAMETER : Card(This)->Stop();
}
EFI_STATUS EFIAPI SnpInitialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN ExtraRx, UINTN ExtraTx) {
  return This == nullptr ? EFI_INVALID_PARAMETER : Card(This)->Initialize(ExtraRx, ExtraTx);
}
EFI_STATUS EFIAPI SnpReset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Extended) {
  return This == nullptr ? EFI_INVALID_PARAMETER : Card(This)->Reset(Extended);
}
EFI_STATUS EFIAPI SnpShutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return This == nullptr ? EFI_INVALID_PARAMETER : Card(This)->Shutdown();
}
EFI_STATUS EFIAPI SnpReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable,
                                    UINT32 Disable, BOOLEAN ResetMCast, UINTN Count,
                                    EFI_MAC_ADDRESS *Filter) {
  return This == nullptr ? EFI_INVALID_PARAMETER
                         : Card(This)->ReceiveFilters(Enable, Disable, ResetMCast, Count, Filter);
}
EFI_STATUS EFIAPI SnpStationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                    EFI_MAC_ADDRESS *New) {
  return This == nullptr ? EFI_INVALID_PARAMETER : Card(This)->StationAddress(Reset, New);
}
EFI_STATUS EFIAPI SnpStatistics(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset, UINTN *Size,
                                EFI_NETWORK_STATISTICS *Table) {
  return This == nullptr ? EFI_INVALID_PARAMETER : Card(This)->Statistics(Reset, Size, Table);
}
EFI_STATUS EFIAPI SnpMcastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6,
                                  EFI_IP_ADDRESS *Ip, EFI_MAC_ADDRESS *Mac) {
  return This == nullptr ? EFI_INVALID_PARAMETER : Card(This)->McastIpToMac(IPv6, Ip, Mac);
}
EFI_STATUS EFIAPI SnpNvData(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ReadWrite, UINTN Offset,
                            UINTN Size, VOID *Buffer) {
  return This == nullptr ? EFI_INVALID_PARAMETER
                         : Card(This)->NvData(ReadWrite, Offset, Size, Buffer);
}
EFI_STATUS EFIAPI SnpGetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus,
                               VOID **TxBuf) {
  return This == nullptr ? EFI_INVALID_PARAMETER : Card(This)->GetStatus(InterruptStatus, TxBuf);
}
EFI_STATUS EFIAPI SnpTransmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize, UINTN BufferSize,
                              VOID *Buffer, EFI_MAC_ADDRESS *Src, EFI_MAC_ADDRESS *Dest,
                              UINT16 *Protocol) {
  return This == nullptr
             ? EFI_INVALID_PARAMETER
             : Card(This)->Transmit(HeaderSize, BufferSize, Buffer, Src, Dest, Protocol);
}
EFI_STATUS EFIAPI SnpReceive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize,
                             UINTN *BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *Src,
                             EFI_MAC_ADDRESS *Dest, UINT16 *Protocol) {
  return This == nullptr ? EFI_INVALID_PARAMETER
                         : Card(This)->Receive(HeaderSize, BufferSize, Buffer, Src, Dest, Protocol);
}

// Appends one device path node: type, subtype, a 16-bit little-endian length and the body. Bytes
// are written one at a time, so a node may start at any offset in the vector.
void AppendNode(std::vector<UINT8> &Path, UINT8 Type, UINT8 SubType, const void *Body,
                size_t BodySize) {
  // The length counts the 4-byte node header as well. A VLAN body of 2 bytes gives 6, stored as 06
  // 00; the end node has no body and gives 4, stored as 04 00.
  size_t Length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + BodySize;
  Path.push_back(Type);
  Path.push_back(SubType);
  Path.push_back(static_cast<UINT8>(Length & 0xFF));
  Path.push_back(static_cast<UINT8>(Length >> 8));
  const UINT8 *Bytes = static_cast<const UINT8 *>(Body);
  Path.insert(Path.end(), Bytes, Bytes + BodySize);
}

}  // namespace

SimulatedNic::SimulatedNic(FirmwareModel &Model, const MacBytes &Mac, const NicOptions &Options,
                           std::function<void(const Frame &)> Transmitter,
                           std::function<void()> Poller)
    : Model_(Model), Transmitter_(std::move(Transmitter)), Poller_(std::move(Poller)) {
  EFI_SIMPLE_NETWORK_PROTOCOL &P = Instance_.Protocol;
  // Set before the protocol is published, since every call through the record finds the card by
  // this pointer.
  Instance_.Owner = this;
  P.Revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
  P.Start = SnpStart;
  P.Stop = SnpStop;
  P.Initialize = SnpInitialize;
  P.Reset = SnpReset;
  P.Shutdown = SnpShutdown;
  P.ReceiveFilters = SnpReceiveFilters;
  P.StationAddress = SnpStationAddress;
  P.Statistics = SnpStatistics;
  P.MCastIpToMac = SnpMcastIpToMac;
  P.NvData = SnpNvData;
  P.GetStatus = SnpGetStatus;
  P.Transmit = SnpTransmit;
  P.Receive = SnpReceive;
  // Callers read the card's live mode record through this pointer, so a change of state, filter,
  // address or media shows at once without a call.
  P.Mode = &Mode_;

  Mode_.State = EfiSimpleNetworkStopped;
  Mode_.HwAddressSize = ETHERNET_ADDRESS_SIZE;
  Mode_.MediaHeaderSize = kEthernetHeaderSize;
  Mode_.MaxPacketSize = kEthernetMtu;
  Mode_.NvRamSize = 0;
  Mode_.NvRamAccessSize = 0;
  Mode_.ReceiveFilterMask = kFilterMask;
  Mode_.ReceiveFilterSetting = 0;
  // Capped at the size of the MCastFilter array in the mode record. ReceiveFilters checks a list
  // against this value alone before copying it, so the cap keeps that copy inside the array.
  Mode_.MaxMCastFilterCount = Options.MaxMCastFilterCount > MAX_MCAST_FILTER_CNT
                                  ? MAX_MCAST_FILTER_CNT
                                  : Options.MaxMCastFilterCount;
  Mode_.MCastFilterCount = 0;
  std::memcpy(Mode_.CurrentAddress.Addr, Mac.data(), ETHERNET_ADDRESS_SIZE);
  std::memcpy(Mode_.PermanentAddress.Addr, Mac.data(), ETHERNET_ADDRESS_SIZE);
  std::memset(Mode_.BroadcastAddress.Addr, 0xFF, ETHERNET_ADDRESS_SIZE);
  Mode_.IfType = ETHERNET_IF_TYPE;
  Mode_.MacAddressChangeable = 1;
  Mode_.MultipleTxSupported = 1;
  Mode_.MediaPresentSupported = 1;
  Mode_.MediaPresent = Options.MediaPresent ? 1 : 0;
  ResetCounters(Stats_);

  // The header fields of this structure stay zero, because AppendNode writes its own header; only
  // the part after the header is passed on as the body.
  MAC_ADDR_DEVICE_PATH MacNode{};
  std::memcpy(MacNode.MacAddress.Addr, Mac.data(), ETHERNET_ADDRESS_SIZE);
  MacNode.IfType = ETHERNET_IF_TYPE;
  AppendNode(DevicePath_, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP,
             reinterpret_cast<UINT8 *>(&MacNode) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
             sizeof(MacNode) - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  // VLAN id 0 means no VLAN, so the path is then just the MAC node and the end node.
  if (Options.VlanId != 0) {
    UINT16 Vlan = Options.VlanId;
    AppendNode(DevicePath_, MESSAGING_DEVICE_PATH, MSG_VLAN_DP, &Vlan, sizeof(Vlan));
  }
  AppendNode(DevicePath_, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);

  // The card is the firmware's: its records are not the leaks of the code under test.
  FirmwareModel::InternalWork Internal(Model_);
  // The event is created before the protocols are installed, so that whoever finds the card finds
  // a usable WaitForPacket in it.
  EFI_STATUS Status = Model_.Events().CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForPacketNotify,
                                                  this, nullptr, &P.WaitForPacket);
  if (EFI_ERROR(Status)) {
    Model_.ReportRunFailure("simulated NIC: no WaitForPacket event");
    return;
  }
  // A null handle asks for a new one to be made.
  EFI_HANDLE Handle = nullptr;
  // The database is given addresses inside this object. DevicePath_ must therefore not grow from
  // here on, and the destructor must pass the same two pointers to take the protocols off again.
  Status = Model_.Protocols().InstallMultiple(
      &Handle, {{&kEfiDevicePathProtocolGuid, DevicePath_.data()},
                {&kEfiSimpleNetworkProtocolGuid, &Instance_.Protocol}});
  if (EFI_ERROR(Status)) {
    Model_.ReportRunFailure("simulated NIC: protocols not installed");
    return;
  }
  // Set only after full success. Installed() reports false after either early return, which is how
  // a back-end such as TapNic::Open learns that the card is unusable.
  Handle_ = Handle;
  NicRegistry()[Handle_] = this;
}

SimulatedNic::~SimulatedNic() {
  // Taken out of the registry first, even if the model is gone, so that FindSimulatedNic no longer
  // returns this card while drivers are being disconnected.
  if (Handle_ != nullptr) {
    NicRegistry().erase(Handle_);
  }
  if (!ModelAlive(&Model_)) {
    return;
  }
  if (Handle_ != nullptr) {
    // Outside the internal scope: the disconnect runs the drivers' Stop, which is their code.
    EFI_STATUS Status = Model_.Protocols().UninstallMultiple(
        Handle_, {{&kEfiDevicePathProtocolGuid, DevicePath_.data()},
                  {&kEfiSimpleNetworkProtocolGuid, &Instance_.Protocol}});
    if (EFI_ERROR(Status)) {
      Model_.ReportRunFailure("simulated NIC: a driver kept the card's protocols");
    }
  }
  // Closed after the uninstall, because a driver being stopped may still use the event. It is null
  // when its creation failed in the constructor.
  if (Instance_.Protocol.WaitForPacket != nullptr) {
    FirmwareModel::InternalWork Internal(Model_);
    Model_.Events().CloseEvent(Instance_.Protocol.WaitForPacket);
  }
}

// Gives the address in use, which StationAddress can change, not the permanent one. Only the first
// six bytes of the wider EFI address field count.
MacBytes SimulatedNic::Mac() const {
  MacBytes Mac;
  std::memcpy(Mac.data(), Mode_.CurrentAddress.Addr, Mac.size());
  return Mac;
}

// Decides by destination address alone, in the order promiscuous, broadcast, multicast, unicast.
// With a filter setting of 0, as Initialize leaves it, every frame is refused.
bool SimulatedNic::Accepts(const Frame &Bytes) const {
  // Guarantees a complete header, on which the address tests here, the counters in Deliver and the
  // header fields read by Receive depend.
  if (Bytes.size() < kEthernetHeaderSize) {
    return false;
  }
  UINT32 Filter = Mode_.ReceiveFilterSetting;
  if ((Filter & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS) != 0) {
    return true;
  }
  const UINT8 *Dest = Bytes.data() + ETHERNET_DESTINATION_OFFSET;
  if (IsBroadcast(Dest)) {
    return (Filter & EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST) != 0;
  }
  if (IsMulticast(Dest)) {
    if ((Filter & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) != 0) {
      return true;
    }
    if ((Filter & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) == 0) {
      return false;
    }
    // Plain multicast needs an exact match in the list, so an enabled bit with an empty list lets
    // no group through.
    for (UINT32 I = 0; I < Mode_.MCastFilterCount; I++) {
      if (std::memcmp(Mode_.MCastFilter[I].Addr, Dest, ETHERNET_ADDRESS_SIZE) == 0) {
        return true;
      }
    }
    return false;
  }
  return (Filter & EFI_SIMPLE_NETWORK_RECEIVE_UNICAST) != 0 &&
         std::memcmp(Dest, Mode_.CurrentAddress.Addr, ETHERNET_ADDRESS_SIZE) == 0;
}

// Frames refused by state, media or filter are not counted at all. RxTotalFrames counts those past
// that point, including the ones then dropped as oversize or for lack of room, while RxGoodFrames
// counts only those queued.
bool SimulatedNic::Deliver(const Frame &Bytes) {
  if (Mode_.State != EfiSimpleNetworkInitialized || !Mode_.MediaPresent || !Accepts(Bytes)) {
    return false;
  }
  Stats_.RxTotalFrames++;
  // A frame longer than the link (a TAP peer with a larger MTU) would never fit a caller's
  // buffer and hold up the queue behind it: the card drops it, as hardware does.
  if (Bytes.size() > static_cast<size_t>(Mode_.MaxPacketSize) + Mode_.MediaHeaderSize) {
    Stats_.RxOversizeFrames++;
    return false;
  }
  // With 256 frames waiting the new arrival is dropped and the older ones keep their place and
  // order.
  if (ReceiveQueue_.size() >= kNicReceiveQueueLimit) {
    Stats_.RxDroppedFrames++;
    return false;
  }
  Stats_.RxGoodFrames++;
  Stats_.RxTotalBytes += Bytes.size();
  if (IsBroadcast(Bytes.data())) {
    Stats_.RxBroadcastFrames++;
  } else if (IsMulticast(Bytes.data())) {
    Stats_.RxMulticastFrames++;
  } else {
    Stats_.RxUnicastFrames++;
  }
  ReceiveQueue_.push_back(Bytes);
  InterruptStatus_ |= EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT;
  return true;
}

// Lets the back-end fetch what has arrived. It may call Deliver before it returns, so callers look
// at the queue only after this call.
void SimulatedNic::Poll() {
  if (Poller_) {
    Poller_();
  }
}

// Runs when someone waits on or checks the WaitForPacket event. It signals the event only if a
// frame is queued, so a wait goes on until there is something for Receive to return.
void EFIAPI SimulatedNic::WaitForPacketNotify(EFI_EVENT Event, VOID *Context) {
  SimulatedNic *Nic = static_cast<SimulatedNic *>(Context);
  Nic->Poll();
  if (!Nic->ReceiveQueue_.empty()) {
    Nic->Model_.BootServices()->SignalEvent(Event);
  }
}

// The common gate of the operations that need a running card: a stopped card answers
// EFI_NOT_STARTED, one that is started but not initialized EFI_DEVICE_ERROR.
EFI_STATUS SimulatedNic::RequireInitialized() const {
  switch (Mode_.State) {
    case EfiSimpleNetworkStopped:
      return EFI_NOT_STARTED;
    case EfiSimpleNetworkStarted:
      return EFI_DEVICE_ERROR;
    default:
      return EFI_SUCCESS;
  }
}

EFI_STATUS SimulatedNic::Start() {
  if (Mode_.State != EfiSimpleNetworkStopped) {
    return EFI_ALREADY_STARTED;
  }
  Mode_.State = EfiSimpleNetworkStarted;
  return EFI_SUCCESS;
}

EFI_STATUS SimulatedNic::Stop() {
  if (Mode_.State == EfiSimpleNetworkStopped) {
    return EFI_NOT_STARTED;
  }
  if (Mode_.State == EfiSimpleNetworkInitialized) {
    // A card stopped while initialized is shut down first; nothing a caller queued survives.
    Shutdown();
  }
  // Needed after Shutdown as well, since that only brings the card back to the started state.
  Mode_.State = EfiSimpleNetworkStopped;
  return EFI_SUCCESS;
}

// Also accepted on a card that is already initialized, which then loses its filters, queued frames
// and interrupt bits. The extra buffer sizes are ignored because the queue limits are fixed. The
// station address and the buffers waiting for GetStatus are kept.
EFI_STATUS SimulatedNic::Initialize(UINTN /*ExtraRx*/, UINTN /*ExtraTx*/) {
  if (Mode_.State == EfiSimpleNetworkStopped) {
    return EFI_NOT_STARTED;
  }
  Mode_.State = EfiSimpleNetworkInitialized;
  Mode_.ReceiveFilterSetting = 0;
  Mode_.MCastFilterCount = 0;
  ReceiveQueue_.clear();
  InterruptStatus_ = 0;
  return EFI_SUCCESS;
}

EFI_STATUS SimulatedNic::Reset(BOOLEAN /*Extended*/) {
  EFI_STATUS Status = RequireInitialized();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Frames the card held are lost; filters and transmit buffers not yet collected stay.
  ReceiveQueue_.clear();
  // Only the receive bit goes, as its frames are gone; a pending transmit bit stays along with the
  // buffers it announces.
  InterruptStatus_ &= ~EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT;
  return EFI_SUCCESS;
}

EFI_STATUS SimulatedNic::Shutdown() {
  EFI_STATUS Status = RequireInitialized();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Mode_.State = EfiSimpleNetworkStarted;
  Mode_.ReceiveFilterSetting = 0;
  Mode_.MCastFilterCount = 0;
  // Transmit buffers not yet collected stay listed for GetStatus after the next Initialize.
  ReceiveQueue_.clear();
  InterruptStatus_ = 0;
  return EFI_SUCCESS;
}

// All checks come before the first change, so a refused request leaves both the filter setting and
// the group list as they were.
EFI_STATUS SimulatedNic::ReceiveFilters(UINT32 Enable, UINT32 Disable, BOOLEAN ResetMCast,
                                        UINTN Count, EFI_MAC_ADDRESS *Filter) {
  EFI_STATUS Status = RequireInitialized();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Refuses unsupported bits, and a bit that is asked to be turned on and off in the same call.
  if ((Enable & ~Mode_.ReceiveFilterMask) != 0 || (Disable & ~Mode_.ReceiveFilterMask) != 0 ||
      (Enable & Disable) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Multicast being turned on takes the groups given with it; an empty list would leave the
  // card listening to whatever list it had.
  if ((Enable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) != 0 && !ResetMCast && Count == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // With ResetMCast set, Count and Filter are ignored, so even a null Filter is accepted.
  if (!ResetMCast && Count != 0) {
    if (Count > Mode_.MaxMCastFilterCount || Filter == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (UINTN I = 0; I < Count; I++) {
      if (!IsMulticast(Filter[I].Addr)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  // Bits named in neither argument keep their value. With unicast and broadcast on (0x05),
  // enabling multicast (0x02) and disabling broadcast (0x04) gives 0x03.
  Mode_.ReceiveFilterSetting = (Mode_.ReceiveFilterSetting | Enable) & ~Disable;
  if (ResetMCast) {
    Mode_.MCastFilterCount = 0;
  } else if (Count != 0) {
    // The new list replaces the old one rather than adding to it. Each entry is cleared first so
    // that the bytes beyond the six address bytes are zero.
    for (UINTN I = 0; I < Count; I++) {
      std::memset(Mode_.MCastFilter[I].Addr, 0, sizeof(EFI_MAC_ADDRESS));
      std::memcpy(Mode_.MCastFilter[I].Addr, Filter[I].Addr, ETHERNET_ADDRESS_SIZE);
    }
    Mode_.MCastFilterCount = static_cast<UINT32>(Count);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SimulatedNic::StationAddress(BOOLEAN ResetAddress, EFI_MAC_ADDRESS *New) {
  EFI_STATUS Status = RequireInitialized();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (ResetAddress) {
    Mode_.CurrentAddress = Mode_.PermanentAddress;
    return EFI_SUCCESS;
  }
  // The group bit is set in broadcast as well as multicast addresses, so neither can become the
  // station address.
  if (New == nullptr || EthernetIsGroupAddress(New->Addr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::memset(Mode_.CurrentAddress.Addr, 0, sizeof(EFI_MAC_ADDRESS));
  std::memcpy(Mode_.CurrentAddress.Addr, New->Addr, ETHERNET_ADDRESS_SIZE);
  return EFI_SUCCESS;
}

EFI_STATUS SimulatedNic::Statistics(BOOLEAN ResetStats, UINTN *Size,
                                    EFI_NETWORK_STATISTICS *Table) {
  EFI_STATUS Status = RequireInitialized();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A table without a size is refused, since its capacity would be unknown. A size without a table
  // asks how much room is needed, and with neither the call can still reset the counters.
  if (Table != nullptr && Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Status = EFI_SUCCESS;
  if (Size != nullptr) {
    UINTN Wanted = sizeof(EFI_NETWORK_STATISTICS);
    if (Table != nullptr) {
      // A short table gets as many leading bytes as fit: with a size of 16 it receives the first
      // two 64-bit counters, and the call returns EFI_BUFFER_TOO_SMALL with the full size in Size.
      std::memcpy(Table, &Stats_, *Size < Wanted ? *Size : Wanted);
    }
    if (*Size < Wanted) {
      Status = EFI_BUFFER_TOO_SMALL;
    }
    *Size = Wanted;
  }
  if (ResetStats) {
    ResetCounters(Stats_);
  }
  return Status;
}

EFI_STATUS SimulatedNic::McastIpToMac(BOOLEAN IPv6, EFI_IP_ADDRESS *Ip, EFI_MAC_ADDRESS *Mac) {
  EFI_STATUS Status = RequireInitialized();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Ip == nullptr || Mac == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Clears the whole field before the group is checked, so Mac reads as zeros after a refused
  // address.
  std::memset(Mac->Addr, 0, sizeof(EFI_MAC_ADDRESS));
  if (!IPv6) {
    const UINT8 *A = Ip->v4.Addr;
    // IPv4 groups have 1110 as their top four bits, which is 224 to 239 in the first byte.
    if ((A[0] & 0xF0) != 0xE0) {
      return EFI_INVALID_PARAMETER;
    }
    // RFC 1112: 01-00-5E followed by the low 23 bits of the group.
    const UINT8 Mapped[ETHERNET_ADDRESS_SIZE] = {
        ETHERNET_IPV4_MULTICAST_PREFIX0,
        ETHERNET_IPV4_MULTICAST_PREFIX1,
        ETHERNET_IPV4_MULTICAST_PREFIX2,
        static_cast<UINT8>(A[1] & ETHERNET_IPV4_MULTICAST_LOW_MASK),
        A[2],
        A[3]};
    std::memcpy(Mac->Addr, Mapped, sizeof(Mapped));
    return EFI_SUCCESS;
  }
  const UINT8 *A = Ip->v6.Addr;
  if (A[0] != 0xFF) {
    return EFI_INVALID_PARAMETER;
  }
  // RFC 2464: 33-33 followed by the last four bytes of the group.
  const UINT8 Mapped[ETHERNET_ADDRESS_SIZE] = {
      ETHERNET_IPV6_MULTICAST_PREFIX, ETHERNET_IPV6_MULTICAST_PREFIX, A[12], A[13], A[14], A[15]};
  std::memcpy(Mac->Addr, Mapped, sizeof(Mapped));
  return EFI_SUCCESS;
}

EFI_STATUS SimulatedNic::NvData(BOOLEAN, UINTN, UINTN, VOID *) {
  // The state is checked first, so a stopped card answers EFI_NOT_STARTED here too; the arguments
  // are not looked at.
  EFI_STATUS Status = RequireInitialized();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The card has no non-volatile storage (NvRamSize 0).
  return EFI_UNSUPPORTED;
}

EFI_STATUS SimulatedNic::GetStatus(UINT32 *InterruptStatus, VOID **TxBuf) {
  EFI_STATUS Status = RequireInitialized();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (InterruptStatus == nullptr && TxBuf == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Poll();
  // An earlier read may have cleared the bit while frames were still queued. Raising it again
  // keeps it reported until the queue is empty.
  if (!ReceiveQueue_.empty()) {
    InterruptStatus_ |= EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT;
  }
  if (InterruptStatus != nullptr) {
    *InterruptStatus = InterruptStatus_;
    // Reading acknowledges all bits. A caller that asks only for TxBuf leaves them pending.
    InterruptStatus_ = 0;
  }
  if (TxBuf != nullptr) {
    // Hands back one buffer per call, oldest first, so a caller with several outstanding must call
    // until it gets null.
    if (Recycled_.empty()) {
      *TxBuf = nullptr;
    } else {
      *TxBuf = Recycled_.front();
      Recycled_.pop_front();
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS SimulatedNic::Transmit(UINTN HeaderSize, UINTN BufferSize, VOID *Buffer,
                                  EFI_MAC_ADDRESS *Src, EFI_MAC_ADDRESS *Dest, UINT16 *Protocol) {
  EFI_STATUS Status = RequireInitialized();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A header size of 0 means the caller has already built the header, and Src, Dest and Protocol
  // are then ignored. Otherwise it must be exactly the media header size, with a destination and a
  // type to fill in.
  if (HeaderSize != 0 &&
      (HeaderSize != Mode_.MediaHeaderSize || Dest == nullptr || Protocol == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // BufferSize counts the header too. With a 1500-byte payload limit and a 14-byte header, 1514 is
  // accepted and 1515 is not.
  if (BufferSize < Mode_.MediaHeaderSize) {
    return EFI_BUFFER_TOO_SMALL;
  }
  if (BufferSize > Mode_.MaxPacketSize + Mode_.MediaHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  // Tested before the header is written, so a refused buffer is untouched and can be sent again
  // once GetStatus has collected one.
  if (Recycled_.size() >= kNicTransmitRecycleLimit) {
    return EFI_NOT_READY;
  }
  UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
  if (HeaderSize != 0) {
    // The caller left room for the media header; the card writes it into the caller's buffer.
    std::memcpy(Bytes + ETHERNET_DESTINATION_OFFSET, Dest->Addr, ETHERNET_ADDRESS_SIZE);
    std::memcpy(Bytes + ETHERNET_SOURCE_OFFSET,
                (Src != nullptr ? Src : &Mode_.CurrentAddress)->Addr, ETHERNET_ADDRESS_SIZE);
    EthernetSetTypeField(Bytes, *Protocol);
  }
  // A copy, so the padding never touches memory past the caller's BufferSize. The byte counter
  // below includes the padding.
  Frame Out(Bytes, Bytes + BufferSize);
  if (Out.size() < kEthernetMinimumFrame) {
    Out.resize(kEthernetMinimumFrame, 0);
  }
  Stats_.TxTotalFrames++;
  if (Mode_.MediaPresent) {
    Stats_.TxGoodFrames++;
    Stats_.TxTotalBytes += Out.size();
    if (IsBroadcast(Out.data())) {
      Stats_.TxBroadcastFrames++;
    } else if (IsMulticast(Out.data())) {
      Stats_.TxMulticastFrames++;
    } else {
      Stats_.TxUnicastFrames++;
    }
  } else {
    // No carrier: the card takes the frame and it is lost, as on a cable that is unplugged.
    Stats_.TxDroppedFrames++;
  }
  // The caller's own pointer is queued for return, with or without media; the card does not free
  // it.
  Recycled_.push_back(Buffer);
  InterruptStatus_ |= EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT;
  // Done last, with counters, recycle queue and interrupt bit already settled, because the
  // back-end runs inside this call and may lead back into a card.
  if (Mode_.MediaPresent && Transmitter_) {
    Transmitter_(Out);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SimulatedNic::Receive(UINTN *HeaderSize, UINTN *BufferSize, VOID *Buffer,
                                 EFI_MAC_ADDRESS *Src, EFI_MAC_ADDRESS *Dest, UINT16 *Protocol) {
  EFI_STATUS Status = RequireInitialized();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (BufferSize == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Poll();
  if (ReceiveQueue_.empty()) {
    InterruptStatus_ &= ~EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT;
    return EFI_NOT_READY;
  }
  const Frame &Next = ReceiveQueue_.front();
  // The frame stays at the head of the queue and the needed size is reported, so the caller can
  // retry with a larger buffer and lose nothing.
  if (*BufferSize < Next.size()) {
    *BufferSize = Next.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // The whole frame is copied, header included; the optional outputs below only repeat parts of
  // that header.
  std::memcpy(Buffer, Next.data(), Next.size());
  *BufferSize = Next.size();
  if (HeaderSize != nullptr) {
    *HeaderSize = Mode_.MediaHeaderSize;
  }
  if (Dest != nullptr) {
    std::memset(Dest->Addr, 0, sizeof(EFI_MAC_ADDRESS));
    std::memcpy(Dest->Addr, Next.data() + ETHERNET_DESTINATION_OFFSET, ETHERNET_ADDRESS_SIZE);
  }
  if (Src != nullptr) {
    std::memset(Src->Addr, 0, sizeof(EFI_MAC_ADDRESS));
    std::memcpy(Src->Addr, Next.data() + ETHERNET_SOURCE_OFFSET, ETHERNET_ADDRESS_SIZE);
  }
  // Every queued frame holds a whole header (Accepts checked it).
  if (Protocol != nullptr) {
    *Protocol = EthernetTypeField(Next.data());
  }
  // Ends the life of the frame Next refers to, so everything read from it must come before this
  // line.
  ReceiveQueue_.pop_front();
  if (ReceiveQueue_.empty()) {
    InterruptStatus_ &= ~EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT;
  }
  return EFI_SUCCESS;
}

// Gives null for a handle that is not a card's, and for a card that has been destroyed.
SimulatedNic *FindSimulatedNic(EFI_HANDLE Handle) {
  auto It = NicRegistry().find(Handle);
  return It == NicRegistry().end() ? nullptr : It->second;
}

// Does nothing for an unknown handle. Frames already queued stay readable after the media goes;
// Deliver just refuses new ones.
void SetMediaPresent(EFI_HANDLE Nic, bool Present) {
  SimulatedNic *Card = FindSimulatedNic(Nic);
  if (Card != nullptr) {
    Card->SetMediaPresent(Present);
  }
}
