// IP4_CONFIG2_STATE, the per-service record of the IPv4 configuration policy that the service
// embeds (its Config2State field): the installed EFI_IP4_CONFIG2_PROTOCOL, the five
// configuration items with their watchers, the policy in force, the DHCP acquisition handles and
// the form's share. Relies on netlib's item map, common/lib's lists and the UEFI Config2, DHCP4
// and HII declarations; the operations are in config2.h.
#pragma once

#include "common/lib/list.h"
#include "netrune/config/config2_form.h"
#include "netrune/netlib/item_map.h"
#include "uefi/protocol/dhcp4.h"
#include "uefi/protocol/ip4_config2.h"

#define IP4_CONFIG2_STATE_SIGNATURE SIGNATURE_32('I', 'P', 'C', '2')
static_assert(IP4_CONFIG2_STATE_SIGNATURE == 0x32435049,
              "IPC2, first character in the lowest byte");

// Flags of an item.
#define IP4_CONFIG2_ITEM_FIXED 0x01u  // Data points into the state record: never freed or resized
#define IP4_CONFIG2_ITEM_TRANSIENT 0x02u  // never saved

struct IP4_CONFIG2_STATE;

// Validates and applies new data for an item.
typedef EFI_STATUS (*IP4_CONFIG2_ITEM_SETTER)(IP4_CONFIG2_STATE *Instance, UINTN DataSize,
                                              VOID *Data);
// Produces an item's data on demand (*DataSize in: room, out: as for GetData).
typedef EFI_STATUS (*IP4_CONFIG2_ITEM_GETTER)(IP4_CONFIG2_STATE *Instance, UINTN *DataSize,
                                              VOID *Data);

// One configuration item, indexed by EFI_IP4_CONFIG2_DATA_TYPE.
struct IP4_CONFIG2_ITEM {
  IP4_CONFIG2_ITEM_SETTER SetHandler;  // or none (read-only item)
  IP4_CONFIG2_ITEM_GETTER GetHandler;  // or none (Data is handed out as it is)
  // EFI_SUCCESS: holds data; EFI_NOT_FOUND: none; EFI_NOT_READY: a manual address being applied.
  EFI_STATUS Status;
  UINT8 Flags;            // IP4_CONFIG2_ITEM_FIXED, IP4_CONFIG2_ITEM_TRANSIENT
  NET_ITEM_MAP Watchers;  // events of RegisterDataNotify; key: the event, no value
  VOID *Data;             // owned by the item unless FIXED
  UINTN DataSize;
};

// Outside input this state refused or left out, by reason (the saved variable and DHCP leases).
struct IP4_CONFIG2_DROP_COUNTS {
  UINT32 VariableDamaged;    // bad sum or a layout that contradicts its size: deleted
  UINT32 RecordUnknownType;  // a record of a data type this driver does not know: skipped
  UINT32 RecordMisfit;       // a record the fixed item it names cannot take: skipped
  UINT32 RecordNoMemory;     // no memory for a record's data: skipped
  UINT32 LeaseUnusable;      // a lease whose address or mask no interface can take
  UINT32 LeaseDnsIgnored;    // a lease's reply unparsed, or its DNS option no whole unicast list
};

struct IP4_CONFIG2_STATE {
  UINT32 Signature;       // IP4_CONFIG2_STATE_SIGNATURE
  BOOLEAN Ready;          // items initialised; clean-up does nothing before
  LIST_ENTRY StateLink;   // in Ip4Config2StateList, ascending InterfaceIndex
  UINT16 InterfaceIndex;  // smallest index no other state holds; names the interface
  EFI_IP4_CONFIG2_PROTOCOL Config2Protocol;
  EFI_IP4_CONFIG2_INTERFACE_INFO IfInfo;  // static part, filled at set-up
  EFI_IP4_CONFIG2_POLICY CurrentPolicy;
  IP4_CONFIG2_ITEM DataItem[Ip4Config2DataTypeMaximum];
  EFI_EVENT DhcpServiceWatch;     // notification of DHCP4 service installations, or none
  VOID *DhcpServiceRegistration;  // its registration key
  EFI_HANDLE Dhcp4Child;          // made for address acquisition, or none
  EFI_DHCP4_PROTOCOL *Dhcp4;      // of Dhcp4Child, opened BY_DRIVER, or none
  EFI_EVENT DhcpDoneEvent;        // completion event given to DHCP Start, or none
  IP4_CONFIG2_FORM_STATE FormState;
  IP4_CONFIG2_FORM_VALUES FormValues;
  IP4_CONFIG2_DROP_COUNTS Drops;
};
static_assert(OFFSET_OF(IP4_CONFIG2_STATE, Signature) == 0, "signature first");
