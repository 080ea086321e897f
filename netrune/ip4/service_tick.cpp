// The service's one-second tick: completions the DPC queue could not take, the ageing of
// reassembly entries, queued datagrams and transmit tokens, the IGMP timers, and the media
// watch whose disconnected-to-connected edge asks for an address again. Relies on the link
// interface, the receive path's ageing, IGMP and the DPC wrapper.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "netrune/ip4/driver.h"
#include "netrune/ip4/igmp.h"
#include "netrune/ip4/link_interface.h"
#include "netrune/ip4/receive.h"
#include "netrune/netlib/deferred.h"

VOID EFIAPI Ip4ServiceTick(EFI_EVENT Event, VOID *Context) {
  IP4_SERVICE_BLOCK *IpSb = (IP4_SERVICE_BLOCK *)Context;
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);
  BOOLEAN WasConnected = IpSb->MediaConnected;

  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Link, Next, &IpSb->InterfaceList) {
    Ip4LinkRunMissedCompletions(
        CR(Link, IP4_LINK_INTERFACE, ServiceLink, IP4_LINK_INTERFACE_SIGNATURE));
  }
  Ip4PacketAgeTick(IpSb);
  Ip4IgmpTick(IpSb);

  EFI_SIMPLE_NETWORK_MODE Mode;
  EFI_STATUS Status = IpSb->ManagedNetwork->GetModeData(IpSb->ManagedNetwork, nullptr, &Mode);
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) {
    return;
  }
  IpSb->MediaConnected = Mode.MediaPresent;
  if (!WasConnected && IpSb->MediaConnected && IpSb->ReconfigureEvent != nullptr) {
    DEBUG_MSG(DEBUG_LEVEL_NET, "Ip4: media back, asking for an address again\n");
    gBS->SignalEvent(IpSb->ReconfigureEvent);
    NetDispatchDeferred();
  }
}
