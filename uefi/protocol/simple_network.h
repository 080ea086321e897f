// EFI_SIMPLE_NETWORK_PROTOCOL: raw frame access to a network controller, with its mode record,
// receive filters, interrupt status bits and statistics. Relies on uefi/base.h only.
#pragma once

#include "uefi/base.h"

// Declares the binary interface to a network controller at the level of whole frames. The
// controller moves through states: Start takes it from stopped to started, Initialize makes it
// able to carry traffic, and Shutdown and Stop undo those steps in reverse order. Transmit queues
// a caller's buffer and GetStatus later hands it back, while Receive copies out a waiting frame.
// The mode record reached through the protocol's Mode pointer shows the current state, addresses
// and filter settings, which callers read but change through the member functions.
#define EFI_SIMPLE_NETWORK_PROTOCOL_GUID \
  EFI_GUID_INIT(0xa19832b9, 0xac25, 0x11d3, 0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
inline constexpr EFI_GUID kEfiSimpleNetworkProtocolGuid = EFI_SIMPLE_NETWORK_PROTOCOL_GUID;

#define EFI_SIMPLE_NETWORK_PROTOCOL_REVISION 0x00010000

// The fixed UINT32 base matches the type of EFI_SIMPLE_NETWORK_MODE::State.
// EfiSimpleNetworkMaxState is an upper bound, not a state a controller can be in.
enum EFI_SIMPLE_NETWORK_STATE : UINT32 {
  EfiSimpleNetworkStopped,
  EfiSimpleNetworkStarted,
  EfiSimpleNetworkInitialized,
  EfiSimpleNetworkMaxState
};

// Capacity of the MCastFilter array in the mode record. Changing it would move each member behind
// that array and trip the offset checks.
#define MAX_MCAST_FILTER_CNT 16

// Receive filter bits, used in the Enable and Disable arguments of ReceiveFilters and in the mode
// record's ReceiveFilterMask and ReceiveFilterSetting.
#define EFI_SIMPLE_NETWORK_RECEIVE_UNICAST 0x01u
#define EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST 0x02u
#define EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST 0x04u
#define EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS 0x08u
#define EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST 0x10u

// Bits returned through GetStatus. They reuse the values of the receive filter bits, so the two
// sets must not be mixed: 0x02 is multicast there and a transmit interrupt here.
#define EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT 0x01u
#define EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT 0x02u
#define EFI_SIMPLE_NETWORK_COMMAND_INTERRUPT 0x04u
#define EFI_SIMPLE_NETWORK_SOFTWARE_INTERRUPT 0x08u

struct EFI_SIMPLE_NETWORK_MODE {
  UINT32 State;  // an EFI_SIMPLE_NETWORK_STATE
  UINT32 HwAddressSize;
  // Length in bytes of the link-layer header. A Transmit call with non-zero HeaderSize must pass
  // exactly this value.
  UINT32 MediaHeaderSize;
  UINT32 MaxPacketSize;  // without the media header
  UINT32 NvRamSize;
  UINT32 NvRamAccessSize;
  // ReceiveFilterMask holds the filter bits the controller supports, ReceiveFilterSetting the ones
  // now in force.
  UINT32 ReceiveFilterMask;
  UINT32 ReceiveFilterSetting;
  UINT32 MaxMCastFilterCount;
  // Number of valid entries in MCastFilter; it cannot exceed MaxMCastFilterCount, and entries
  // beyond it carry no meaning.
  UINT32 MCastFilterCount;
  EFI_MAC_ADDRESS MCastFilter[MAX_MCAST_FILTER_CNT];
  EFI_MAC_ADDRESS CurrentAddress;
  EFI_MAC_ADDRESS BroadcastAddress;
  EFI_MAC_ADDRESS PermanentAddress;
  UINT8 IfType;
  BOOLEAN MacAddressChangeable;
  BOOLEAN MultipleTxSupported;
  // Says whether MediaPresent can be relied on. When this is FALSE, a FALSE MediaPresent does not
  // prove that the cable is unplugged.
  BOOLEAN MediaPresentSupported;
  BOOLEAN MediaPresent;
};
static_assert(OFFSET_OF(EFI_SIMPLE_NETWORK_MODE, MCastFilter) == 40, "MCastFilter");
// The ten UINT32 members take 40 bytes and sixteen 32-byte addresses take 512, giving 552. Three
// more addresses then lead to IfType at 648.
static_assert(OFFSET_OF(EFI_SIMPLE_NETWORK_MODE, CurrentAddress) == 552, "CurrentAddress");
static_assert(OFFSET_OF(EFI_SIMPLE_NETWORK_MODE, IfType) == 648, "IfType");
static_assert(OFFSET_OF(EFI_SIMPLE_NETWORK_MODE, MediaPresent) == 652, "MediaPresent");
// MediaPresent ends at 653, and the 4-byte alignment of the UINT32 members rounds the size up to
// 656.
static_assert(sizeof(EFI_SIMPLE_NETWORK_MODE) == 656, "EFI_SIMPLE_NETWORK_MODE");

// A driver that does not keep a counter reports it as all ones.
struct EFI_NETWORK_STATISTICS {
  UINT64 RxTotalFrames;
  UINT64 RxGoodFrames;
  UINT64 RxUndersizeFrames;
  UINT64 RxOversizeFrames;
  UINT64 RxDroppedFrames;
  UINT64 RxUnicastFrames;
  UINT64 RxBroadcastFrames;
  UINT64 RxMulticastFrames;
  UINT64 RxCrcErrorFrames;
  UINT64 RxTotalBytes;
  // The transmit counters repeat the ten receive counters in the same order; the six members from
  // Collisions on follow no such pairing.
  UINT64 TxTotalFrames;
  UINT64 TxGoodFrames;
  UINT64 TxUndersizeFrames;
  UINT64 TxOversizeFrames;
  UINT64 TxDroppedFrames;
  UINT64 TxUnicastFrames;
  UINT64 TxBroadcastFrames;
  UINT64 TxMulticastFrames;
  UINT64 TxCrcErrorFrames;
  UINT64 TxTotalBytes;
  UINT64 Collisions;
  UINT64 UnsupportedProtocol;
  UINT64 RxDuplicatedFrames;
  UINT64 RxDecryptErrorFrames;
  UINT64 TxErrorFrames;
  UINT64 TxRetryFrames;
};
static_assert(sizeof(EFI_NETWORK_STATISTICS) == 26 * 8, "EFI_NETWORK_STATISTICS");

struct EFI_SIMPLE_NETWORK_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_START)(EFI_SIMPLE_NETWORK_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STOP)(EFI_SIMPLE_NETWORK_PROTOCOL *This);
// Needs a started controller. The two sizes ask for buffer space beyond the driver's default, and
// zero asks for none.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_INITIALIZE)(EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                          UINTN ExtraRxBufferSize OPTIONAL,
                                                          UINTN ExtraTxBufferSize OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RESET)(EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                     BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_SHUTDOWN)(EFI_SIMPLE_NETWORK_PROTOCOL *This);
// Disable wins over Enable for a bit set in both. With setting 0x05, Enable 0x02 and Disable 0x04
// the result is 0x03: unicast and multicast on, broadcast off. ResetMCastFilter clears the
// multicast list, in which case MCastFilter is not used.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RECEIVE_FILTERS)(
    EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable, UINT32 Disable, BOOLEAN ResetMCastFilter,
    UINTN MCastFilterCnt OPTIONAL, EFI_MAC_ADDRESS *MCastFilter OPTIONAL);
// Reset TRUE returns to the permanent address and New is not used; otherwise New becomes the
// current address.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STATION_ADDRESS)(EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                               BOOLEAN Reset,
                                                               EFI_MAC_ADDRESS *New OPTIONAL);
// *StatisticsSize is the table size in bytes on input and the size available on output, so a
// driver may fill fewer counters than the struct declares.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STATISTICS)(
    EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset, UINTN *StatisticsSize OPTIONAL,
    EFI_NETWORK_STATISTICS *StatisticsTable OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_MCAST_IP_TO_MAC)(EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                               BOOLEAN IPv6, EFI_IP_ADDRESS *IP,
                                                               EFI_MAC_ADDRESS *MAC);
// ReadWrite is TRUE for a read and FALSE for a write. Offset and BufferSize must be multiples of
// the mode record's NvRamAccessSize.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_NVDATA)(EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                      BOOLEAN ReadWrite, UINTN Offset,
                                                      UINTN BufferSize, VOID *Buffer);
// *TxBuf gets the buffer of one completed transmission, or none when there is none.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_GET_STATUS)(EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                          UINT32 *InterruptStatus OPTIONAL,
                                                          VOID **TxBuf OPTIONAL);
// HeaderSize non-zero: the driver fills the media header from SrcAddr, DestAddr and Protocol.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_TRANSMIT)(EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                        UINTN HeaderSize, UINTN BufferSize,
                                                        VOID *Buffer,
                                                        EFI_MAC_ADDRESS *SrcAddr OPTIONAL,
                                                        EFI_MAC_ADDRESS *DestAddr OPTIONAL,
                                                        UINT16 *Protocol OPTIONAL);
// Does not wait: EFI_NOT_READY means no frame has arrived. *BufferSize is the capacity going in
// and the frame length, media header included, coming out; if the buffer is too small it reports
// the size needed.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RECEIVE)(EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                                       UINTN *HeaderSize OPTIONAL,
                                                       UINTN *BufferSize, VOID *Buffer,
                                                       EFI_MAC_ADDRESS *SrcAddr OPTIONAL,
                                                       EFI_MAC_ADDRESS *DestAddr OPTIONAL,
                                                       UINT16 *Protocol OPTIONAL);

// Revision, thirteen functions, one event and the mode pointer make the 16 eight-byte slots
// checked below. Transmit returns before the frame is sent, so its buffer must stay untouched
// until GetStatus reports it through TxBuf.
struct EFI_SIMPLE_NETWORK_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_NETWORK_START Start;
  EFI_SIMPLE_NETWORK_STOP Stop;
  EFI_SIMPLE_NETWORK_INITIALIZE Initialize;
  EFI_SIMPLE_NETWORK_RESET Reset;
  EFI_SIMPLE_NETWORK_SHUTDOWN Shutdown;
  EFI_SIMPLE_NETWORK_RECEIVE_FILTERS ReceiveFilters;
  EFI_SIMPLE_NETWORK_STATION_ADDRESS StationAddress;
  EFI_SIMPLE_NETWORK_STATISTICS Statistics;
  EFI_SIMPLE_NETWORK_MCAST_IP_TO_MAC MCastIpToMac;
  EFI_SIMPLE_NETWORK_NVDATA NvData;
  EFI_SIMPLE_NETWORK_GET_STATUS GetStatus;
  EFI_SIMPLE_NETWORK_TRANSMIT Transmit;
  EFI_SIMPLE_NETWORK_RECEIVE Receive;
  // An event to wait on for an incoming frame, as an alternative to calling Receive in a loop.
  EFI_EVENT WaitForPacket;
  EFI_SIMPLE_NETWORK_MODE *Mode;
};
static_assert(sizeof(EFI_SIMPLE_NETWORK_PROTOCOL) == 16 * 8, "EFI_SIMPLE_NETWORK_PROTOCOL");

typedef EFI_SIMPLE_NETWORK_PROTOCOL EFI_SIMPLE_NETWORK;
