// A simulated network card: the EFI_SIMPLE_NETWORK_PROTOCOL instance with its mode record, the
// Stopped/Started/Initialized state machine, receive filters, statistics and the queues behind
// Transmit, Receive and GetStatus, installed with a MAC (and optional VLAN) device path on a
// handle of the firmware model. Where the frames go is a back-end's business (net_hub, tap_nic).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/wire/ethernet.h"
#include "platform/core/firmware_model.h"
#include "uefi/protocol/device_path.h"
#include "uefi/protocol/simple_network.h"

using MacBytes = std::array<UINT8, ETHERNET_ADDRESS_SIZE>;
using Frame = std::vector<UINT8>;

// Frames a card keeps before it drops what arrives; buffers it holds before Transmit answers
// EFI_NOT_READY (the caller has not collected the recycled ones through GetStatus).
constexpr size_t kNicReceiveQueueLimit = 256;
constexpr size_t kNicTransmitRecycleLimit = 64;
// The card pads shorter frames with zeros, as Ethernet hardware does.
constexpr size_t kEthernetMinimumFrame = ETHERNET_MIN_FRAME_SIZE;
constexpr size_t kEthernetHeaderSize = ETHERNET_HEADER_SIZE;
constexpr UINT32 kEthernetMtu = ETHERNET_MAX_PAYLOAD;

struct NicOptions {
  UINT16 VlanId = 0;  // non-zero: a VLAN node follows the MAC node in the device path
  bool MediaPresent = true;
  UINT32 MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
};

class SimulatedNic {
 public:
  // Installs EFI_DEVICE_PATH_PROTOCOL and EFI_SIMPLE_NETWORK_PROTOCOL on a new handle.
  // Transmitter receives every frame the card sends (already padded); Poller, when set, is
  // called before the card looks at its receive queue (a back-end that reads a device).
  SimulatedNic(FirmwareModel &Model, const MacBytes &Mac, const NicOptions &Options,
               std::function<void(const Frame &)> Transmitter,
               std::function<void()> Poller = nullptr);
  // Uninstalls the protocols (drivers holding them are disconnected first) when the model
  // that the card was made on is still alive.
  ~SimulatedNic();
  SimulatedNic(const SimulatedNic &) = delete;
  SimulatedNic &operator=(const SimulatedNic &) = delete;

  EFI_HANDLE Handle() const { return Handle_; }
  bool Installed() const { return Handle_ != nullptr; }
  EFI_SIMPLE_NETWORK_PROTOCOL *Protocol() { return &Instance_.Protocol; }
  EFI_SIMPLE_NETWORK_MODE &Mode() { return Mode_; }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath() {
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath_.data());
  }
  MacBytes Mac() const;

  // Called by the back-end for every frame that reaches the card's port. The card keeps it
  // when it is initialized, has media and its receive filters accept it; returns whether it did.
  bool Deliver(const Frame &Bytes);
  bool Accepts(const Frame &Bytes) const;

  void SetMediaPresent(bool Present) { Mode_.MediaPresent = Present ? 1 : 0; }
  size_t ReceiveQueueLength() const { return ReceiveQueue_.size(); }
  size_t TransmitRecycleLength() const { return Recycled_.size(); }
  const EFI_NETWORK_STATISTICS &Counters() const { return Stats_; }

  // The SNP member functions (reached through the protocol record).
  EFI_STATUS Start();
  EFI_STATUS Stop();
  EFI_STATUS Initialize(UINTN ExtraRx, UINTN ExtraTx);
  EFI_STATUS Reset(BOOLEAN Extended);
  EFI_STATUS Shutdown();
  EFI_STATUS ReceiveFilters(UINT32 Enable, UINT32 Disable, BOOLEAN ResetMCast, UINTN Count,
                            EFI_MAC_ADDRESS *Filter);
  EFI_STATUS StationAddress(BOOLEAN ResetAddress, EFI_MAC_ADDRESS *New);
  EFI_STATUS Statistics(BOOLEAN ResetCounters, UINTN *Size, EFI_NETWORK_STATISTICS *Table);
  EFI_STATUS McastIpToMac(BOOLEAN IPv6, EFI_IP_ADDRESS *Ip, EFI_MAC_ADDRESS *Mac);
  EFI_STATUS NvData(BOOLEAN ReadWrite, UINTN Offset, UINTN Size, VOID *Buffer);
  EFI_STATUS GetStatus(UINT32 *InterruptStatus, VOID **TxBuf);
  EFI_STATUS Transmit(UINTN HeaderSize, UINTN BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *Src,
                      EFI_MAC_ADDRESS *Dest, UINT16 *Protocol);
  EFI_STATUS Receive(UINTN *HeaderSize, UINTN *BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *Src,
                     EFI_MAC_ADDRESS *Dest, UINT16 *Protocol);

 private:
  // The protocol record first, so that This leads back to the card.
  struct InstanceRecord {
    EFI_SIMPLE_NETWORK_PROTOCOL Protocol;
    SimulatedNic *Owner;
  };
  EFI_STATUS RequireInitialized() const;
  void Poll();
  static void EFIAPI WaitForPacketNotify(EFI_EVENT Event, VOID *Context);

  FirmwareModel &Model_;
  InstanceRecord Instance_{};
  EFI_SIMPLE_NETWORK_MODE Mode_{};
  EFI_NETWORK_STATISTICS Stats_{};
  std::vector<UINT8> DevicePath_;
  EFI_HANDLE Handle_ = nullptr;
  std::function<void(const Frame &)> Transmitter_;
  std::function<void()> Poller_;
  std::deque<Frame> ReceiveQueue_;
  std::deque<VOID *> Recycled_;
  UINT32 InterruptStatus_ = 0;
};

// The card behind an SNP handle made by this library, or null.
SimulatedNic *FindSimulatedNic(EFI_HANDLE Handle);
void SetMediaPresent(EFI_HANDLE Nic, bool Present);
