// Setting up and cleaning up the Config2 state of a service: the interface index chosen from the
// module-wide list of states, the five items as they start, the interface name and link data,
// the saved variable loaded and replayed, the protocol members and the form. Relies on the rest
// of the configuration policy through config2_internal.h.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "netrune/config/config2_internal.h"

LIST_ENTRY Ip4Config2StateList = INITIALIZE_LIST_HEAD_VARIABLE(Ip4Config2StateList);

namespace {

// Takes the smallest index no other state holds and links the state where that keeps the list
// sorted, so that the index of a released controller is the next one handed out.
VOID Ip4Config2TakeInterfaceIndex(IP4_CONFIG2_STATE *Instance) {
  UINT16 Candidate = 0;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Ip4Config2StateList) {
    const IP4_CONFIG2_STATE *Other = BASE_CR(Entry, IP4_CONFIG2_STATE, StateLink);
    if (Candidate < Other->InterfaceIndex) {
      break;
    }
    Candidate++;
  }
  Instance->InterfaceIndex = Candidate;
  // In front of the state where the walk stopped, or at the tail when it ran to the end.
  InsertTailList(Entry, &Instance->StateLink);
}

VOID Ip4Config2InitItem(IP4_CONFIG2_ITEM *Item, IP4_CONFIG2_ITEM_SETTER SetHandler,
                        IP4_CONFIG2_ITEM_GETTER GetHandler, EFI_STATUS Status, UINT8 Flags,
                        VOID *Data, UINTN DataSize) {
  Item->SetHandler = SetHandler;
  Item->GetHandler = GetHandler;
  Item->Status = Status;
  Item->Flags = Flags;
  NetItemMapInit(&Item->Watchers);
  Item->Data = Data;
  Item->DataSize = DataSize;
}

VOID Ip4Config2FillInterfaceInfo(IP4_CONFIG2_STATE *Instance, const EFI_SIMPLE_NETWORK_MODE *Mode) {
  EFI_IP4_CONFIG2_INTERFACE_INFO *Info = &Instance->IfInfo;
  ZeroMem(Info, sizeof(*Info));
  const CHAR16 Prefix[] = u"eth";
  CopyMem(Info->Name, Prefix, sizeof(Prefix) - sizeof(CHAR16));
  Info->Name[3] = (CHAR16)(u'0' + Instance->InterfaceIndex);
  Info->Name[4] = 0;
  Info->IfType = Mode->IfType;
  Info->HwAddressSize = Mode->HwAddressSize;
  UINTN Copy =
      Mode->HwAddressSize < sizeof(Info->HwAddress) ? Mode->HwAddressSize : sizeof(Info->HwAddress);
  CopyMem(&Info->HwAddress, &Mode->CurrentAddress, Copy);
}

}  // namespace

EFI_STATUS Ip4Config2StateInit(IP4_CONFIG2_STATE *Instance) {
  ASSERT(Instance != nullptr);
  IP4_SERVICE_BLOCK *IpSb = IP4_SERVICE_FROM_CONFIG2(Instance);

  Instance->Signature = IP4_CONFIG2_STATE_SIGNATURE;
  Ip4Config2TakeInterfaceIndex(Instance);

  IP4_CONFIG2_ITEM *Items = Instance->DataItem;
  Instance->CurrentPolicy = Ip4Config2PolicyDhcp;
  Ip4Config2InitItem(&Items[Ip4Config2DataTypeInterfaceInfo], nullptr, Ip4Config2GetInterfaceInfo,
                     EFI_SUCCESS, IP4_CONFIG2_ITEM_FIXED | IP4_CONFIG2_ITEM_TRANSIENT,
                     &Instance->IfInfo, sizeof(Instance->IfInfo));
  Ip4Config2InitItem(&Items[Ip4Config2DataTypePolicy], Ip4Config2SetPolicy, nullptr, EFI_SUCCESS,
                     IP4_CONFIG2_ITEM_FIXED, &Instance->CurrentPolicy,
                     sizeof(Instance->CurrentPolicy));
  Ip4Config2InitItem(&Items[Ip4Config2DataTypeManualAddress], Ip4Config2SetManualAddress, nullptr,
                     EFI_NOT_FOUND, 0, nullptr, 0);
  Ip4Config2InitItem(&Items[Ip4Config2DataTypeGateway], Ip4Config2SetGateway, nullptr,
                     EFI_NOT_FOUND, 0, nullptr, 0);
  Ip4Config2InitItem(&Items[Ip4Config2DataTypeDnsServer], Ip4Config2SetDnsServer, nullptr,
                     EFI_NOT_FOUND, 0, nullptr, 0);
  Ip4Config2FillInterfaceInfo(Instance, &IpSb->LinkMode);
  Instance->Ready = TRUE;

  EFI_STATUS Status = Ip4Config2LoadVariable(Instance);
  if (Status == EFI_NOT_FOUND) {
    // A controller without a usable variable gets one holding the defaults.
    Status = Ip4Config2SaveVariable(Instance);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Replay what was loaded, as if it had just been set: the loaded policy is already in force
  // (its setter answers EFI_ABORTED); under a saved static policy the address and lists are
  // applied now. Nothing is saved and nobody is told.
  static const EFI_IP4_CONFIG2_DATA_TYPE kReplayed[] = {
      Ip4Config2DataTypePolicy, Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway,
      Ip4Config2DataTypeDnsServer};
  for (EFI_IP4_CONFIG2_DATA_TYPE Type : kReplayed) {
    IP4_CONFIG2_ITEM *Item = &Items[Type];
    if (Item->Data != nullptr) {
      Item->SetHandler(Instance, Item->DataSize, Item->Data);
    }
  }

  Instance->Config2Protocol.SetData = Ip4Config2SetData;
  Instance->Config2Protocol.GetData = Ip4Config2GetData;
  Instance->Config2Protocol.RegisterDataNotify = Ip4Config2RegisterDataNotify;
  Instance->Config2Protocol.UnregisterDataNotify = Ip4Config2UnregisterDataNotify;

  return Ip4Config2FormInstall(Instance);
}

VOID Ip4Config2StateCleanup(IP4_CONFIG2_STATE *Instance) {
  ASSERT(Instance != nullptr);
  if (!Instance->Ready) {
    return;
  }
  if (Instance->Dhcp4Child != nullptr) {
    Ip4Config2DestroyDhcpChild(Instance);
  }
  if (Instance->DhcpDoneEvent != nullptr) {
    gBS->CloseEvent(Instance->DhcpDoneEvent);
    Instance->DhcpDoneEvent = nullptr;
  }
  if (Instance->DhcpServiceWatch != nullptr) {
    gBS->CloseEvent(Instance->DhcpServiceWatch);
    Instance->DhcpServiceWatch = nullptr;
  }
  for (IP4_CONFIG2_ITEM &Item : Instance->DataItem) {
    if ((Item.Flags & IP4_CONFIG2_ITEM_FIXED) == 0) {
      FreePool(Item.Data);
      Item.Data = nullptr;
      Item.DataSize = 0;
    }
    NetItemMapClean(&Item.Watchers);
  }
  Ip4Config2FormUninstall(Instance);
  RemoveEntryList(&Instance->StateLink);
  InitializeListHead(&Instance->StateLink);
  Instance->Ready = FALSE;
}
