// netrune-host's application instance: the child's life, its groups and its receive token.
// Relies on the IPv4 protocol of the child and the model's boot services.
#include "platform/hosts/netrune_host_app.h"

#include "platform/hosts/netrune_host_options.h"

// It keeps references only, so the stack and the event printer must outlive this object.
NetruneHostApp::NetruneHostApp(NetruneStack &Stack, NetruneHostEvents &Events)
    : Stack_(Stack), Events_(Events) {}

NetruneHostApp::~NetruneHostApp() {
  Close();
}

// The notification only raises a flag. Poll does the reporting, the recycling and the next Receive
// from the host's own loop, so no driver call is made from inside the notification.
VOID EFIAPI NetruneHostApp::OnReceived(EFI_EVENT, VOID *Context) {
  static_cast<NetruneHostApp *>(Context)->Completed_ = true;
}

EFI_STATUS NetruneHostApp::Open(const std::vector<UINT32> &Groups) {
  EFI_BOOT_SERVICES *Bs = Stack_.Model().BootServices();
  Binding_ = Stack_.Ip4ServiceBinding();
  if (Binding_ == nullptr) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status = Binding_->CreateChild(Binding_, &Child_);
  if (Status != EFI_SUCCESS) {
    Child_ = nullptr;
    return Status;
  }
  Status = Bs->HandleProtocol(Child_, &kEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4_));
  if (Status != EFI_SUCCESS) {
    Close();
    return Status;
  }
  // UseDefaultAddress leaves the station address to the driver's policy, which is why Configure
  // may answer EFI_NO_MAPPING: the instance is set up but has no address yet.
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = EFI_IP_PROTO_UDP;
  Config.AcceptAnyProtocol = TRUE;
  Config.AcceptBroadcast = TRUE;
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = 64;
  Status = Ip4_->Configure(Ip4_, &Config);
  if (Status != EFI_SUCCESS && Status != EFI_NO_MAPPING) {
    Close();
    return Status;
  }
  Status = Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReceived, this, &Token_.Event);
  if (Status != EFI_SUCCESS) {
    // A null event tells Close that there is none to close.
    Token_.Event = nullptr;
    Close();
    return Status;
  }
  // The joins wait for Poll, since Groups can answer EFI_NO_MAPPING until the address is there.
  ToJoin_ = Groups;
  Status = PostReceive();
  if (Status != EFI_SUCCESS) {
    Close();
  }
  return Status;
}

EFI_STATUS NetruneHostApp::PostReceive() {
  Completed_ = false;
  Token_.Status = EFI_NOT_READY;
  Token_.Packet.RxData = nullptr;
  EFI_STATUS Status = Ip4_->Receive(Ip4_, &Token_);
  Pending_ = Status == EFI_SUCCESS;
  return Status;
}

void NetruneHostApp::Poll() {
  if (Ip4_ == nullptr) {
    return;
  }
  for (auto It = ToJoin_.begin(); It != ToJoin_.end();) {
    // The group is in host order and goes out highest byte first: 0xE0000001 becomes 224.0.0.1.
    EFI_IPv4_ADDRESS Group = {{static_cast<UINT8>(*It >> 24), static_cast<UINT8>(*It >> 16),
                               static_cast<UINT8>(*It >> 8), static_cast<UINT8>(*It)}};
    EFI_STATUS Status = Ip4_->Groups(Ip4_, TRUE, &Group);
    if (Status == EFI_NO_MAPPING) {
      break;  // no address yet: the next poll tries again
    }
    if (Status != EFI_SUCCESS) {
      Events_.Say("netrune-host: cannot join " + Ipv4Text(*It) + ": status " + StatusName(Status),
                  0);
    }
    // A refused group is dropped like a joined one, so its failure is reported once and not at
    // each poll.
    It = ToJoin_.erase(It);
  }
  if (!Completed_) {
    return;
  }
  Pending_ = false;
  EFI_IP4_RECEIVE_DATA *Rx = Token_.Packet.RxData;
  if (Token_.Status == EFI_SUCCESS && Rx != nullptr) {
    Received_++;
    if (Rx->Header != nullptr) {
      Events_.Say("event: datagram from " + Ipv4Text(HostOrderAddress(Rx->Header->SourceAddress)) +
                  " to " + Ipv4Text(HostOrderAddress(Rx->Header->DestinationAddress)) +
                  ", protocol " + std::to_string(Rx->Header->Protocol) + ", " +
                  std::to_string(Rx->DataLength) + " bytes");
    }
    // Signalling gives the buffers back to the driver, so Rx must not be read after this line.
    Stack_.Model().BootServices()->SignalEvent(Rx->RecycleSignal);
  } else if (Token_.Status != EFI_SUCCESS) {
    Events_.Say("event: receive ended with status " + StatusName(Token_.Status));
  }
  EFI_STATUS Status = PostReceive();
  if (Status != EFI_SUCCESS) {
    Events_.Say("netrune-host: the application's receive was refused: status " + StatusName(Status),
                0);
  }
}

// With no child and no event this does nothing and returns success, so the destructor may follow
// an explicit Close. When DestroyChild fails, the child and its pointers are kept for another try.
EFI_STATUS NetruneHostApp::Close() {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Child_ != nullptr && Binding_ != nullptr) {
    // Destroying the child cancels the pending token.
    Status = Binding_->DestroyChild(Binding_, Child_);
    if (Status == EFI_SUCCESS) {
      Child_ = nullptr;
      Ip4_ = nullptr;
      Pending_ = false;
    }
  }
  // While a token is still pending the driver may signal its event, so the event is closed only
  // once nothing is pending.
  if (Token_.Event != nullptr && !Pending_) {
    Stack_.Model().BootServices()->CloseEvent(Token_.Event);
    Token_.Event = nullptr;
  }
  return Status;
}
