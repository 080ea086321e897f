// netrune-host's application instance: one EFI_IP4_PROTOCOL child of the card's service made
// through the service binding, on the default address (so that under DHCP its configuration is
// what asks for a lease), accepting every protocol and broadcasts, joined to the groups of the
// command line once the address is there, with one receive token always pending; each datagram
// it receives is reported and recycled at once. Relies on the stack and the event printer.
#pragma once

#include <vector>

#include "platform/hosts/netrune_host_events.h"
#include "platform/hosts/netrune_host_stack.h"
#include "uefi/protocol/ip4.h"

class NetruneHostApp {
 public:
  NetruneHostApp(NetruneStack &Stack, NetruneHostEvents &Events);
  ~NetruneHostApp();
  NetruneHostApp(const NetruneHostApp &) = delete;
  NetruneHostApp &operator=(const NetruneHostApp &) = delete;

  // Creates and configures the child; EFI_NO_MAPPING (no address yet) counts as success.
  EFI_STATUS Open(const std::vector<UINT32> &Groups);
  // Joins the groups still to join, reports what was received and posts the next receive.
  void Poll();
  // Destroys the child (its pending token completes aborted) and closes the token's event.
  EFI_STATUS Close();

  UINT64 Received() const { return Received_; }

 private:
  static VOID EFIAPI OnReceived(EFI_EVENT Event, VOID *Context);
  EFI_STATUS PostReceive();

  NetruneStack &Stack_;
  NetruneHostEvents &Events_;
  EFI_SERVICE_BINDING_PROTOCOL *Binding_ = nullptr;
  EFI_HANDLE Child_ = nullptr;
  EFI_IP4_PROTOCOL *Ip4_ = nullptr;
  EFI_IP4_COMPLETION_TOKEN Token_{};
  bool Pending_ = false;
  bool Completed_ = false;
  std::vector<UINT32> ToJoin_;
  UINT64 Received_ = 0;
};
