// The protocol database's open information: HandleProtocol, OpenProtocol with every attribute
// (BY_DRIVER and EXCLUSIVE pushing other users out), CloseProtocol, OpenProtocolInformation and
// ProtocolsPerHandle, and the views of the open lists the model and tests use. Relies on
// protocol_records.h and the model's pool for the buffers callers free.
#include <algorithm>
#include <optional>

#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"
#include "platform/core/protocol_records.h"

// Keeps, for each interface, a list of who uses it and how, and decides from that list whether a
// new user may join. HandleProtocol is an open in the name of the firmware image; OpenProtocol
// validates the request, resolves conflicts with present holders and leaves the bookkeeping to
// RecordOpen. CloseProtocol and CloseAllOpensBy remove entries together with their records. The
// remaining methods read the lists: some copy them into pool buffers for callers, others derive
// the parent, child and driver relations from the attributes of the entries.
EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE UserHandle, const EFI_GUID *Protocol,
                                            void **Pointer) {
  return OpenProtocol(UserHandle, Protocol, Pointer, Model_.FirmwareImageHandle(), nullptr,
                      EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

// Arguments are checked first, then the open list is scanned for conflicts, and only an admitted
// request reaches RecordOpen. The interface is returned in two cases: a successful open other than
// TEST_PROTOCOL, and EFI_ALREADY_STARTED.
EFI_STATUS ProtocolDatabase::OpenProtocol(EFI_HANDLE UserHandle, const EFI_GUID *Protocol,
                                          void **Pointer, EFI_HANDLE Agent, EFI_HANDLE Controller,
                                          UINT32 Attributes) {
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // TEST_PROTOCOL only asks whether the protocol is there, so its Pointer may be null and is never
  // written. For other values the output is cleared first and stays null on a refusal.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Pointer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Pointer = nullptr;
  }
  if (FindHandle(UserHandle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The whole value is matched, not single bits, so a combination such as GET_PROTOCOL with
  // TEST_PROTOCOL ends in the default case. BY_DRIVER with EXCLUSIVE is the one pair accepted.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child open ties a different controller to this handle, so a handle cannot be recorded as
      // its own child.
      if (!IsHandle(Agent) || !IsHandle(Controller) || UserHandle == Controller) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(Agent) || !IsHandle(Controller)) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(Agent)) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    // These opens take Agent and Controller as given, without a handle check; HandleProtocol
    // relies on this when it passes a null controller.
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }

  DatabaseLock Lock(Model_.Events());
  Interface *I = FindInterface(FindHandle(UserHandle), *Protocol);
  if (I == nullptr) {
    return EFI_UNSUPPORTED;
  }
  bool ByDriver = false;
  bool Exclusive = false;
  for (auto &O : I->Opens) {
    // A driver repeating its own open gets EFI_ALREADY_STARTED with the interface and no new
    // entry. The same request from another agent or for another controller goes on to the conflict
    // rules below.
    bool ExactMatch = O.Agent == Agent && O.Attributes == Attributes && O.Controller == Controller;
    if ((O.Attributes & kByDriver) != 0) {
      ByDriver = true;
      if (ExactMatch) {
        *Pointer = I->Pointer;
        return EFI_ALREADY_STARTED;
      }
    }
    if ((O.Attributes & kExclusive) != 0) {
      Exclusive = true;
    }
  }

  if ((Attributes & kExclusive) != 0) {
    // An exclusive holder is not asked to leave, even when it is also a driver; only drivers
    // without EXCLUSIVE are pushed out.
    if (Exclusive) {
      return EFI_ACCESS_DENIED;
    }
    if (ByDriver) {
      // An exclusive user pushes the drivers out: each is asked to stop, the database lock
      // being released while it runs.
      Lock.Release();
      std::vector<EFI_HANDLE> Disconnected;
      DisconnectAgentsOf(UserHandle, *Protocol, Disconnected);
      DatabaseLock Again(Model_.Events());
      // The stopping drivers may have removed the interface or its handle, so the pointer found
      // before the lock was released must not be used again.
      I = FindInterface(FindHandle(UserHandle), *Protocol);
      if (I == nullptr) {
        return EFI_UNSUPPORTED;
      }
      // A driver may have refused to stop, or a new one may have come in meanwhile, so the list is
      // judged afresh. Plain and child opens do not stand in the way.
      for (auto &O : I->Opens) {
        if ((O.Attributes & (kByDriver | kExclusive)) != 0) {
          return EFI_ACCESS_DENIED;
        }
      }
      return RecordOpen(I, Pointer, Agent, Controller, Attributes);
    }
  } else if ((Attributes & kByDriver) != 0) {
    if (Exclusive || ByDriver) {
      return EFI_ACCESS_DENIED;
    }
  }
  return RecordOpen(I, Pointer, Agent, Controller, Attributes);
}

// Repeated identical opens share one entry: three HandleProtocol calls on an interface leave a
// single entry with OpenCount 3. The caller must hold the database lock and have settled conflicts
// already, since nothing is refused here except for lack of memory.
EFI_STATUS ProtocolDatabase::RecordOpen(Interface *I, void **Pointer, EFI_HANDLE Agent,
                                        EFI_HANDLE Controller, UINT32 Attributes) {
  bool Counted = false;
  if ((Attributes & kExclusive) == 0) {
    for (auto &O : I->Opens) {
      if (O.Agent == Agent && O.Attributes == Attributes && O.Controller == Controller) {
        O.OpenCount++;
        Counted = true;
        break;
      }
    }
  }
  if (!Counted) {
    // HandleProtocol, GET_PROTOCOL and TEST_PROTOCOL opens have no close a caller is expected to
    // make, so their records are the firmware's own and never show as a caller's leak.
    bool Plain =
        (Attributes & (EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL |
                       EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) != 0;
    // The guard is optional so that it exists only for plain opens; declared in this block, it
    // covers the allocation below and ends with it.
    std::optional<FirmwareModel::InternalWork> Internal;
    if (Plain) {
      Internal.emplace(Model_);
    }
    void *Record = Model_.AllocateRecord(sizeof(UINT64) * 4);
    if (Record == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    I->Opens.push_back({Agent, Controller, Attributes, 1, Record});
  }
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    *Pointer = I->Pointer;
  }
  return EFI_SUCCESS;
}

// Entries are matched by agent and controller alone, so one call removes them whatever their
// attributes or OpenCount: an entry opened three times is gone after a single close. A null
// Controller matches only entries recorded with a null controller.
EFI_STATUS ProtocolDatabase::CloseProtocol(EFI_HANDLE UserHandle, const EFI_GUID *Protocol,
                                           EFI_HANDLE Agent, EFI_HANDLE Controller) {
  if (Protocol == nullptr || FindHandle(UserHandle) == nullptr || !IsHandle(Agent) ||
      (Controller != nullptr && !IsHandle(Controller))) {
    return EFI_INVALID_PARAMETER;
  }
  DatabaseLock Lock(Model_.Events());
  Interface *I = FindInterface(FindHandle(UserHandle), *Protocol);
  if (I == nullptr) {
    return EFI_NOT_FOUND;
  }
  bool Closed = false;
  for (auto It = I->Opens.begin(); It != I->Opens.end();) {
    if (It->Agent == Agent && It->Controller == Controller) {
      Model_.FreeRecord(It->Record);
      It = I->Opens.erase(It);
      Closed = true;
    } else {
      ++It;
    }
  }
  return Closed ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::OpenProtocolInformation(
    EFI_HANDLE UserHandle, const EFI_GUID *Protocol,
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount) {
  if (Protocol == nullptr || EntryBuffer == nullptr || EntryCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DatabaseLock Lock(Model_.Events());
  Interface *I = FindInterface(FindHandle(UserHandle), *Protocol);
  if (I == nullptr) {
    return EFI_NOT_FOUND;
  }
  size_t Count = I->Opens.size();
  void *Buffer = nullptr;
  // An interface that nobody has open still yields a buffer, sized for one entry so that the pool
  // is not asked for 0 bytes; the count returned is 0.
  EFI_STATUS Status = Model_.Memory().AllocatePool(
      EfiBootServicesData, std::max<size_t>(Count, 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY),
      &Buffer);
  if (EFI_ERROR(Status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Entries = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(Buffer);
  for (size_t N = 0; N < Count; N++) {
    const Interface::Open &O = I->Opens[N];
    Entries[N] = {O.Agent, O.Controller, O.Attributes, O.OpenCount};
  }
  *EntryBuffer = Entries;
  *EntryCount = Count;
  return EFI_SUCCESS;
}

// Returns the same address for equal GUIDs. The store is a list because its elements stay in place
// as it grows; a vector could move them and break pointers already handed out.
const EFI_GUID *ProtocolDatabase::StableGuid(const EFI_GUID &Guid) {
  for (const EFI_GUID &Known : GuidStore_) {
    if (GuidEqual(Known, Guid)) {
      return &Known;
    }
  }
  GuidStore_.push_back(Guid);
  return &GuidStore_.back();
}

EFI_STATUS ProtocolDatabase::ProtocolsPerHandle(EFI_HANDLE UserHandle, EFI_GUID ***ProtocolBuffer,
                                                UINTN *ProtocolBufferCount) {
  Handle *H = FindHandle(UserHandle);
  if (H == nullptr || ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The count is at least 1, because a handle is removed together with its last protocol.
  size_t Count = H->Interfaces.size();
  void *Buffer = nullptr;
  if (EFI_ERROR(
          Model_.Memory().AllocatePool(EfiBootServicesData, Count * sizeof(EFI_GUID *), &Buffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto **Guids = static_cast<EFI_GUID **>(Buffer);
  for (size_t N = 0; N < Count; N++) {
    // The array points into the GUID store rather than the interfaces, so its entries stay valid
    // after a protocol is uninstalled. The caller owns the array but not the GUIDs.
    Guids[N] = const_cast<EFI_GUID *>(StableGuid(H->Interfaces[N]->Protocol));
  }
  *ProtocolBuffer = Guids;
  *ProtocolBufferCount = Count;
  return EFI_SUCCESS;
}

std::vector<OpenInfo> ProtocolDatabase::OpenInformation(EFI_HANDLE H,
                                                        const EFI_GUID &Protocol) const {
  std::vector<OpenInfo> Entries;
  if (Interface *I = FindInterface(FindHandle(H), Protocol)) {
    for (auto &O : I->Opens) {
      Entries.push_back({O.Agent, O.Controller, O.Attributes, O.OpenCount});
    }
  }
  return Entries;
}

// In a BY_CHILD_CONTROLLER entry the Controller field names the child, while the handle carrying
// the interface is the parent.
std::vector<EFI_HANDLE> ProtocolDatabase::ChildrenOf(EFI_HANDLE Controller,
                                                     EFI_HANDLE Agent) const {
  std::vector<EFI_HANDLE> Children;
  if (Handle *H = FindHandle(Controller)) {
    for (auto &I : H->Interfaces) {
      for (auto &O : I->Opens) {
        if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0) {
          continue;
        }
        if (Agent != nullptr && O.Agent != Agent) {
          continue;
        }
        // A child that opened several of the parent's protocols, or was opened by several agents,
        // is listed once, at its first appearance.
        if (std::find(Children.begin(), Children.end(), O.Controller) == Children.end()) {
          Children.push_back(O.Controller);
        }
      }
    }
  }
  return Children;
}

// Goes through the handle's interfaces in install order and each open list from the front, naming
// a driver once even when it holds several protocols. BY_DRIVER opens that also carry EXCLUSIVE
// count too.
std::vector<EFI_HANDLE> ProtocolDatabase::DriversOf(EFI_HANDLE Controller) const {
  std::vector<EFI_HANDLE> Drivers;
  if (Handle *H = FindHandle(Controller)) {
    for (auto &I : H->Interfaces) {
      for (auto &O : I->Opens) {
        if ((O.Attributes & kByDriver) != 0 &&
            std::find(Drivers.begin(), Drivers.end(), O.Agent) == Drivers.end()) {
          Drivers.push_back(O.Agent);
        }
      }
    }
  }
  return Drivers;
}

bool ProtocolDatabase::ManagedBy(EFI_HANDLE Controller, EFI_HANDLE Agent) const {
  std::vector<EFI_HANDLE> Drivers = DriversOf(Controller);
  return std::find(Drivers.begin(), Drivers.end(), Agent) != Drivers.end();
}

// Compares the agent only: entries that name this handle as Controller under another agent remain.
// Interfaces and handles stay in place, so the walk over the map is not disturbed.
void ProtocolDatabase::CloseAllOpensBy(EFI_HANDLE Agent) {
  for (auto &Entry : Handles_) {
    for (auto &I : Entry.second->Interfaces) {
      for (auto It = I->Opens.begin(); It != I->Opens.end();) {
        if (It->Agent == Agent) {
          Model_.FreeRecord(It->Record);
          // Erasing invalidates the iterator, so the walk goes on from the one that erase returns.
          It = I->Opens.erase(It);
        } else {
          ++It;
        }
      }
    }
  }
}
