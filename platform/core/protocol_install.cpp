// The protocol database's handles and interfaces: install, uninstall and reinstall (one and
// several at a time), with the disconnect of the BY_DRIVER agents holding an interface that goes.
// Relies on protocol_records.h, the model for record memory and the driver model for disconnects.
#include <algorithm>
#include <cstring>

#include "platform/core/firmware_model.h"
#include "platform/core/protocol_records.h"

ProtocolDatabase::ProtocolDatabase(FirmwareModel &Model) : Model_(Model) {}

ProtocolDatabase::~ProtocolDatabase() {
  for (auto &Entry : Handles_) {
    for (auto &I : Entry.second->Interfaces) {
      for (auto &O : I->Opens) {
        Model_.FreeRecord(O.Record);
      }
      Model_.FreeRecord(I->Record);
    }
    Model_.FreeRecord(Entry.first);
  }
  for (auto &R : Registrations_) {
    Model_.FreeRecord(R->Record);
  }
}

ProtocolDatabase::Handle *ProtocolDatabase::FindHandle(EFI_HANDLE H) const {
  if (H == nullptr) {
    return nullptr;
  }
  auto It = Handles_.find(H);
  return It == Handles_.end() ? nullptr : It->second.get();
}

ProtocolDatabase::Interface *ProtocolDatabase::FindInterface(Handle *H,
                                                             const EFI_GUID &Protocol) const {
  if (H == nullptr) {
    return nullptr;
  }
  for (auto &I : H->Interfaces) {
    if (GuidEqual(I->Protocol, Protocol)) {
      return I.get();
    }
  }
  return nullptr;
}

std::vector<ProtocolDatabase::Interface *> ProtocolDatabase::InterfacesOf(
    const EFI_GUID &Protocol) const {
  auto It = ByProtocol_.find(KeyOf(Protocol));
  return It == ByProtocol_.end() ? std::vector<Interface *>{} : It->second;
}

void ProtocolDatabase::IndexAdd(Interface *I) {
  ByProtocol_[KeyOf(I->Protocol)].push_back(I);
}

void ProtocolDatabase::IndexRemove(Interface *I) {
  auto It = ByProtocol_.find(KeyOf(I->Protocol));
  if (It == ByProtocol_.end()) {
    return;
  }
  It->second.erase(std::remove(It->second.begin(), It->second.end(), I), It->second.end());
  if (It->second.empty()) {
    ByProtocol_.erase(It);
  }
}

bool ProtocolDatabase::IsHandle(EFI_HANDLE H) const {
  return FindHandle(H) != nullptr;
}

std::vector<EFI_GUID> ProtocolDatabase::ProtocolsOn(EFI_HANDLE H) const {
  std::vector<EFI_GUID> Guids;
  if (Handle *Record = FindHandle(H)) {
    for (auto &I : Record->Interfaces) {
      Guids.push_back(I->Protocol);
    }
  }
  return Guids;
}

void *ProtocolDatabase::InterfaceOf(EFI_HANDLE H, const EFI_GUID &Protocol) const {
  Interface *I = FindInterface(FindHandle(H), Protocol);
  return I == nullptr ? nullptr : I->Pointer;
}

void ProtocolDatabase::RemoveProtocol(EFI_HANDLE H, const EFI_GUID &Protocol) {
  if (Interface *I = FindInterface(FindHandle(H), Protocol)) {
    RemoveInterface(I);
  }
}

void ProtocolDatabase::RemoveInterface(Interface *I) {
  for (auto &R : Registrations_) {
    R->Fresh.erase(std::remove(R->Fresh.begin(), R->Fresh.end(), I), R->Fresh.end());
  }
  IndexRemove(I);
  Handle *Owner = I->Owner;
  for (auto &O : I->Opens) {
    Model_.FreeRecord(O.Record);
  }
  Model_.FreeRecord(I->Record);
  for (auto It = Owner->Interfaces.begin(); It != Owner->Interfaces.end(); ++It) {
    if (It->get() == I) {
      Owner->Interfaces.erase(It);
      break;
    }
  }
  if (Owner->Interfaces.empty()) {
    // A handle lives only as long as it carries a protocol.
    EFI_HANDLE Id = Owner->Id;
    Handles_.erase(Id);
    Model_.FreeRecord(Id);
  }
}

EFI_STATUS ProtocolDatabase::InstallProtocolInterface(EFI_HANDLE *UserHandle,
                                                      const EFI_GUID *Protocol, UINT32 Type,
                                                      void *Pointer) {
  if (UserHandle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  DatabaseLock Lock(Model_.Events());
  Handle *H = nullptr;
  if (*UserHandle != nullptr) {
    H = FindHandle(*UserHandle);
    if (H == nullptr || FindInterface(H, *Protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  void *InterfaceRecord = Model_.AllocateRecord(sizeof(UINT64) * 4);
  if (InterfaceRecord == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (H == nullptr) {
    EFI_HANDLE Id = Model_.AllocateRecord(sizeof(UINT64) * 4);
    if (Id == nullptr) {
      Model_.FreeRecord(InterfaceRecord);
      return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(Id, "model handle", 13);
    auto Record = std::make_unique<Handle>();
    Record->Id = Id;
    Record->Serial = NextSerial_++;
    H = Record.get();
    Handles_.emplace(Id, std::move(Record));
  }
  auto I = std::make_unique<Interface>();
  I->Owner = H;
  I->Protocol = *Protocol;
  I->Pointer = Pointer;
  I->Record = InterfaceRecord;
  I->Serial = NextSerial_++;
  Interface *Installed = I.get();
  H->Interfaces.push_back(std::move(I));
  IndexAdd(Installed);
  *UserHandle = H->Id;
  NotifyInstalled(Installed);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::DisconnectAgentsOf(EFI_HANDLE UserHandle, const EFI_GUID &Protocol,
                                                std::vector<EFI_HANDLE> &Disconnected) {
  // Asks every driver holding the interface BY_DRIVER to let go; the open list changes under
  // each call, so it is searched afresh every time.
  for (;;) {
    Interface *Current = FindInterface(FindHandle(UserHandle), Protocol);
    if (Current == nullptr) {
      return EFI_SUCCESS;
    }
    EFI_HANDLE Agent = nullptr;
    for (auto &O : Current->Opens) {
      if ((O.Attributes & kByDriver) != 0 &&
          std::find(Disconnected.begin(), Disconnected.end(), O.Agent) == Disconnected.end()) {
        Agent = O.Agent;
        break;
      }
    }
    if (Agent == nullptr) {
      return EFI_SUCCESS;
    }
    Disconnected.push_back(Agent);
    EFI_STATUS Status = DisconnectController(UserHandle, Agent, nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
}

// The last step before an interface goes: when no driver holds it any more, the plain users'
// opens (HandleProtocol, GET_PROTOCOL, TEST_PROTOCOL) are dropped, since they do not hold an
// interface. Whoever is left (a driver that would not stop, a child, an exclusive user) keeps it.
bool ProtocolDatabase::StillHeldAfterPlainUsersLetGo(Interface *I) {
  bool DriverLeft = false;
  for (auto &O : I->Opens) {
    if ((O.Attributes & kByDriver) != 0) {
      DriverLeft = true;
    }
  }
  if (!DriverLeft) {
    for (auto It = I->Opens.begin(); It != I->Opens.end();) {
      if ((It->Attributes & (EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL |
                             EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) != 0) {
        Model_.FreeRecord(It->Record);
        It = I->Opens.erase(It);
      } else {
        ++It;
      }
    }
  }
  return !I->Opens.empty();
}

// What an uninstall and a reinstall share: the interface must be there with the given pointer,
// the drivers holding it are asked to let go, and when someone still holds it afterwards (a driver
// that would not stop, a child, an exclusive user) it stays and the stopped drivers are started
// again. Otherwise Change runs on it with the database held.
EFI_STATUS ProtocolDatabase::ChangeWhenReleased(EFI_HANDLE UserHandle, const EFI_GUID *Protocol,
                                                void *Pointer,
                                                const std::function<void(Interface *)> &Change) {
  if (Protocol == nullptr || FindHandle(UserHandle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Interface *I = FindInterface(FindHandle(UserHandle), *Protocol);
  if (I == nullptr || I->Pointer != Pointer) {
    return EFI_NOT_FOUND;
  }
  std::vector<EFI_HANDLE> Disconnected;
  DisconnectAgentsOf(UserHandle, *Protocol, Disconnected);

  DatabaseLock Lock(Model_.Events());
  I = FindInterface(FindHandle(UserHandle), *Protocol);
  if (I == nullptr || I->Pointer != Pointer) {
    return EFI_NOT_FOUND;
  }
  if (StillHeldAfterPlainUsersLetGo(I)) {
    Lock.Release();
    if (!Disconnected.empty()) {
      ConnectController(UserHandle, nullptr, nullptr, TRUE);
    }
    return EFI_ACCESS_DENIED;
  }
  Change(I);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::UninstallProtocolInterface(EFI_HANDLE UserHandle,
                                                        const EFI_GUID *Protocol, void *Pointer) {
  return ChangeWhenReleased(UserHandle, Protocol, Pointer,
                            [this](Interface *I) { RemoveInterface(I); });
}

EFI_STATUS ProtocolDatabase::ReinstallProtocolInterface(EFI_HANDLE UserHandle,
                                                        const EFI_GUID *Protocol, void *OldPointer,
                                                        void *NewPointer) {
  // The old interface goes as in an uninstall; the new one comes in its place as a fresh install.
  EFI_STATUS Status =
      ChangeWhenReleased(UserHandle, Protocol, OldPointer, [this, NewPointer](Interface *I) {
        for (auto &R : Registrations_) {
          R->Fresh.erase(std::remove(R->Fresh.begin(), R->Fresh.end(), I), R->Fresh.end());
        }
        I->Pointer = NewPointer;
        I->Serial = NextSerial_++;
        IndexRemove(I);
        IndexAdd(I);
        NotifyInstalled(I);
      });
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Drivers get the chance to bind to the new interface.
  ConnectController(UserHandle, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::InstallMultiple(
    EFI_HANDLE *UserHandle, const std::vector<std::pair<const EFI_GUID *, void *>> &Pairs) {
  if (UserHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DatabaseLock Lock(Model_.Events());
  // A device path that some handle already carries in full would make two handles for one device.
  for (auto &Pair : Pairs) {
    if (GuidEqual(*Pair.first, kEfiDevicePathProtocolGuid) && Pair.second != nullptr) {
      EFI_DEVICE_PATH_PROTOCOL *Remaining = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Pair.second);
      EFI_HANDLE Existing = nullptr;
      if (LocateDevicePath(&kEfiDevicePathProtocolGuid, &Remaining, &Existing) == EFI_SUCCESS &&
          Remaining->Type == END_DEVICE_PATH_TYPE &&
          Remaining->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        return EFI_ALREADY_STARTED;
      }
    }
  }
  EFI_HANDLE Working = *UserHandle;
  size_t Installed = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (auto &Pair : Pairs) {
    Status = InstallProtocolInterface(&Working, Pair.first, EFI_NATIVE_INTERFACE, Pair.second);
    if (EFI_ERROR(Status)) {
      break;
    }
    Installed++;
  }
  if (EFI_ERROR(Status)) {
    // All or nothing: take back what this call installed (a handle it created goes with the
    // last protocol).
    while (Installed > 0) {
      Installed--;
      Interface *I = FindInterface(FindHandle(Working), *Pairs[Installed].first);
      if (I != nullptr) {
        RemoveInterface(I);
      }
    }
    return Status;
  }
  *UserHandle = Working;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::UninstallMultiple(
    EFI_HANDLE UserHandle, const std::vector<std::pair<const EFI_GUID *, void *>> &Pairs) {
  // A pair that cannot be uninstalled is refused before anything goes: once the handle has lost
  // its last protocol it is gone, and what is put back would land on a handle of another name.
  Handle *H = FindHandle(UserHandle);
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (size_t N = 0; N < Pairs.size(); N++) {
    Interface *I = FindInterface(H, *Pairs[N].first);
    if (I == nullptr || I->Pointer != Pairs[N].second) {
      return EFI_INVALID_PARAMETER;
    }
    for (size_t M = 0; M < N; M++) {
      if (GuidEqual(*Pairs[M].first, *Pairs[N].first)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  size_t Removed = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (auto &Pair : Pairs) {
    Status = UninstallProtocolInterface(UserHandle, Pair.first, Pair.second);
    if (EFI_ERROR(Status)) {
      break;
    }
    Removed++;
  }
  if (EFI_ERROR(Status)) {
    // All or nothing: put back what was removed. The handle may be gone with its last protocol;
    // the protocols then come back on a new one, which is what the firmware does as well.
    EFI_HANDLE Working = FindHandle(UserHandle) != nullptr ? UserHandle : nullptr;
    for (size_t I = 0; I < Removed; I++) {
      InstallProtocolInterface(&Working, Pairs[I].first, EFI_NATIVE_INTERFACE, Pairs[I].second);
    }
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}
