// The handle and protocol database: install/uninstall/reinstall with the disconnect of BY_DRIVER
// agents, open information with every attribute, handle and protocol location, device path
// matching and protocol notifications. Relies on the model for record memory, pool buffers that
// callers free, events and TPL; the driver model half is in driver_model.cpp.
#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>

#include "platform/core/events.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"
#include "platform/core/protocol_db.h"

// Keeps handles, the interfaces installed on them and the record of who has each one open, and
// answers searches over all three. Handles_ owns the handle records and these own their
// interfaces, while ByProtocol_ and the Fresh queues hold plain pointers to the same interfaces,
// so an interface has to leave the index and queues before it is destroyed. Public calls check
// their arguments, hold the database at TPL_NOTIFY and then work on the lists. Paths that run
// driver code do so outside their own lock and look the interface up again afterwards, because a
// driver may have removed it. One counter, NextSerial_, numbers handles and interfaces alike.
struct ProtocolDatabase::Interface {
  struct Open {
    EFI_HANDLE Agent;
    EFI_HANDLE Controller;
    UINT32 Attributes;
    UINT32 OpenCount;
    // Model allocation that stands for this open. It is freed wherever the entry is erased, so
    // code that drops an entry must free it first.
    void *Record;
  };
  // Plain back pointer. The handle owns the interface, so it stays valid for the interface's whole
  // life.
  ProtocolDatabase::Handle *Owner = nullptr;
  EFI_GUID Protocol{};
  void *Pointer = nullptr;
  void *Record = nullptr;
  UINT64 Serial = 0;  // install order across the database (reinstall moves it to the end)
  std::vector<Open> Opens;
};

struct ProtocolDatabase::Handle {
  // Address of a model record, used both as the handle value given to callers and as the key in
  // Handles_.
  EFI_HANDLE Id = nullptr;
  // Creation order, by which Handles() sorts. A reinstall renumbers the interface but leaves this
  // alone.
  UINT64 Serial = 0;
  std::vector<std::unique_ptr<Interface>> Interfaces;  // install order
};

struct ProtocolDatabase::Registration {
  EFI_GUID Protocol{};
  EFI_EVENT Event = nullptr;
  // Its address is the registration key that callers pass back, so it must live as long as the
  // registration.
  void *Record = nullptr;
  // Interfaces installed since the registration that LocateHandle/LocateProtocol have not
  // handed out yet, oldest first.
  std::deque<Interface *> Fresh;
};

namespace {

// Holds the database at TPL_NOTIFY for bookkeeping, as the firmware's protocol lock does, so that
// notifications signalled meanwhile run when the whole operation is done.
class DatabaseLock {
 public:
  explicit DatabaseLock(EventSystem &Events) : Events_(Events) {
    // Locks nest. When the level is already TPL_NOTIFY or higher this object does nothing, and the
    // outer lock restores the level. InstallMultiple relies on it: the lock inside each
    // InstallProtocolInterface is then inert, and notifications wait for the whole batch.
    Raised_ = Events_.CurrentTpl() < TPL_NOTIFY;
    if (Raised_) {
      Old_ = Events_.RaiseTpl(TPL_NOTIFY);
    }
  }
  ~DatabaseLock() { Release(); }
  // Can be called early to let driver code run. Clearing the flag first makes the later call from
  // the destructor do nothing, so the level is restored once.
  void Release() {
    if (Raised_) {
      Raised_ = false;
      Events_.RestoreTpl(Old_);
    }
  }
  DatabaseLock(const DatabaseLock &) = delete;
  DatabaseLock &operator=(const DatabaseLock &) = delete;

 private:
  EventSystem &Events_;
  bool Raised_ = false;
  EFI_TPL Old_ = TPL_APPLICATION;
};

constexpr UINT32 kByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;

}  // namespace

ProtocolDatabase::ProtocolDatabase(FirmwareModel &Model) : Model_(Model) {}

// Frees the model records directly instead of through RemoveInterface, which would erase from
// Handles_ while it is being walked. The key of each entry is itself a record and is freed after
// the interfaces on it.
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

// Returns one lasting address per distinct GUID, adding it on first use. ProtocolsPerHandle hands
// these addresses to callers, so GuidStore_ must keep its elements in place when it grows, and
// entries must not be removed while the database lives.
const EFI_GUID *ProtocolDatabase::StableGuid(const EFI_GUID &Guid) {
  for (const EFI_GUID &Known : GuidStore_) {
    if (GuidEqual(Known, Guid)) {
      return &Known;
    }
  }
  GuidStore_.push_back(Guid);
  return &GuidStore_.back();
}

// The handle value is looked up as a key and not dereferenced, so a stale or made-up one simply
// gives null.
ProtocolDatabase::Handle *ProtocolDatabase::FindHandle(EFI_HANDLE H) const {
  if (H == nullptr) {
    return nullptr;
  }
  auto It = Handles_.find(H);
  return It == Handles_.end() ? nullptr : It->second.get();
}

// Accepts a null handle so that it can wrap FindHandle directly. The first match is the sole one,
// since InstallProtocolInterface refuses a GUID the handle already carries.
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

namespace {

// The raw bytes of the GUID serve as the map key. Their order has no meaning beyond telling keys
// apart.
std::array<UINT8, 16> KeyOf(const EFI_GUID &Guid) {
  std::array<UINT8, 16> Key;
  std::memcpy(Key.data(), &Guid, sizeof(Guid));
  return Key;
}

}  // namespace

// Returns a copy of the index list, in install order, so a caller's walk is not disturbed by later
// changes to the index. The interfaces pointed to are not copied.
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
  // The index must be left while I->Protocol can still be read, as that is how the list is found.
  It->second.erase(std::remove(It->second.begin(), It->second.end(), I), It->second.end());
  // An empty list is never left behind. LocateProtocol depends on this when it takes the front of
  // a list without checking it.
  if (It->second.empty()) {
    ByProtocol_.erase(It);
  }
}

bool ProtocolDatabase::IsHandle(EFI_HANDLE H) const {
  return FindHandle(H) != nullptr;
}

std::vector<EFI_HANDLE> ProtocolDatabase::Handles() const {
  std::vector<Handle *> All;
  for (auto &Entry : Handles_) {
    All.push_back(Entry.second.get());
  }
  // The map is keyed by handle value, so its own order says nothing about age. Sorting by serial
  // gives creation order.
  std::sort(All.begin(), All.end(),
            [](const Handle *A, const Handle *B) { return A->Serial < B->Serial; });
  std::vector<EFI_HANDLE> Ids;
  for (Handle *H : All) {
    Ids.push_back(H->Id);
  }
  return Ids;
}

// A handle appears at most once, because it can carry a given protocol only once. The order is
// that of the installs, with reinstalled interfaces at the end.
std::vector<EFI_HANDLE> ProtocolDatabase::HandlesWith(const EFI_GUID &Protocol) const {
  std::vector<EFI_HANDLE> Ids;
  for (Interface *I : InterfacesOf(Protocol)) {
    Ids.push_back(I->Owner->Id);
  }
  return Ids;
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

// Returns a snapshot. An unknown handle, a missing protocol and an interface without opens all
// give an empty list.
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

std::vector<EFI_HANDLE> ProtocolDatabase::ChildrenOf(EFI_HANDLE Controller,
                                                     EFI_HANDLE Agent) const {
  std::vector<EFI_HANDLE> Children;
  if (Handle *H = FindHandle(Controller)) {
    for (auto &I : H->Interfaces) {
      for (auto &O : I->Opens) {
        if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0) {
          continue;
        }
        // A null Agent means the children of every agent.
        if (Agent != nullptr && O.Agent != Agent) {
          continue;
        }
        // A child often opens several protocols of its parent, and one agent may hold more than
        // one of them, so each child is listed once.
        if (std::find(Children.begin(), Children.end(), O.Controller) == Children.end()) {
          Children.push_back(O.Controller);
        }
      }
    }
  }
  return Children;
}

std::vector<EFI_HANDLE> ProtocolDatabase::DriversOf(EFI_HANDLE Controller) const {
  std::vector<EFI_HANDLE> Drivers;
  if (Handle *H = FindHandle(Controller)) {
    for (auto &I : H->Interfaces) {
      for (auto &O : I->Opens) {
        // Tests the bit and not the whole value, so an open made with BY_DRIVER and EXCLUSIVE
        // together counts as a driver too.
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

// Drops the agent's opens on every handle, whatever their controller or attributes, without asking
// the agent to stop. Opens in which the handle appears only as the controller stay.
void ProtocolDatabase::CloseAllOpensBy(EFI_HANDLE Agent) {
  for (auto &Entry : Handles_) {
    for (auto &I : Entry.second->Interfaces) {
      for (auto It = I->Opens.begin(); It != I->Opens.end();) {
        if (It->Agent == Agent) {
          Model_.FreeRecord(It->Record);
          It = I->Opens.erase(It);
        } else {
          ++It;
        }
      }
    }
  }
}

// Removes the interface at once, with its opens, and does not ask drivers to let go as
// UninstallProtocolInterface does. A missing handle or protocol is ignored.
void ProtocolDatabase::RemoveProtocol(EFI_HANDLE H, const EFI_GUID &Protocol) {
  if (Interface *I = FindInterface(FindHandle(H), Protocol)) {
    RemoveInterface(I);
  }
}

// Drops every registration tied to the event. Their keys stop being known: LocateHandle then
// answers EFI_INVALID_PARAMETER for them and LocateProtocol EFI_NOT_FOUND.
void ProtocolDatabase::ForgetEvent(EFI_EVENT Event) {
  for (auto It = Registrations_.begin(); It != Registrations_.end();) {
    if ((*It)->Event == Event) {
      Model_.FreeRecord((*It)->Record);
      It = Registrations_.erase(It);
    } else {
      ++It;
    }
  }
}

void ProtocolDatabase::NotifyInstalled(Interface *I) {
  for (auto &R : Registrations_) {
    if (GuidEqual(R->Protocol, I->Protocol)) {
      // Queued before the signal, so that a notification function asking with its key finds the
      // interface already there.
      R->Fresh.push_back(I);
      Model_.Events().SignalEvent(R->Event);
    }
  }
}

// Takes the interface out of the queues and the index before freeing it, since both hold plain
// pointers to it. The pointer is dead on return, and if this was the last protocol so is the
// handle; callers must look both up again.
void ProtocolDatabase::RemoveInterface(Interface *I) {
  for (auto &R : Registrations_) {
    R->Fresh.erase(std::remove(R->Fresh.begin(), R->Fresh.end(), I), R->Fresh.end());
  }
  IndexRemove(I);
  // Saved now because the erase below destroys the interface, and the owner is still needed
  // afterwards.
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
    // Erasing destroys the Handle object, which is why its Id was copied first. The record behind
    // the Id goes last.
    Handles_.erase(Id);
    Model_.FreeRecord(Id);
  }
}

// Adds one interface to an existing handle, or to a new one when *UserHandle is null. Both
// allocations come before any change to the database, so running out of records leaves it as it
// was.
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
    // An unknown handle and a protocol the handle already has get the same answer.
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
    // Twelve characters and the terminator make 13 bytes, which fit in the 32 bytes allocated.
    std::memcpy(Id, "model handle", 13);
    auto Record = std::make_unique<Handle>();
    Record->Id = Id;
    // The handle takes a number just before its first interface: if the counter stands at 7, the
    // handle gets 7 and the interface 8.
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
  // The interface is indexed and the caller's handle written before anyone is notified, so a
  // notification function sees a finished install.
  IndexAdd(Installed);
  *UserHandle = H->Id;
  NotifyInstalled(Installed);
  return EFI_SUCCESS;
}

// Runs driver code through DisconnectController, so callers enter it without a lock of their own.
// Disconnected collects the agents that were asked, whether or not they let go, and tells the
// caller if there is anything to reconnect.
EFI_STATUS ProtocolDatabase::DisconnectAgentsOf(EFI_HANDLE UserHandle, const EFI_GUID &Protocol,
                                                std::vector<EFI_HANDLE> &Disconnected) {
  // Asks every driver holding the interface BY_DRIVER to let go; the open list changes under
  // each call, so it is searched afresh every time.
  for (;;) {
    Interface *Current = FindInterface(FindHandle(UserHandle), Protocol);
    // A driver that stops may take the interface, or even the handle, with it. Nothing is left to
    // release then, which counts as success.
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
    // Noted before the call, so that a driver which keeps its open is not asked a second time.
    // Each round adds a new agent, and this is what ends the loop.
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
  // The status is not needed: whether the change may go ahead is decided below from the opens that
  // are left.
  DisconnectAgentsOf(UserHandle, *Protocol, Disconnected);

  DatabaseLock Lock(Model_.Events());
  // The drivers ran without the lock and may have removed or replaced the interface, so the
  // earlier pointer can be dead. Handle, protocol and pointer are all checked again.
  I = FindInterface(FindHandle(UserHandle), *Protocol);
  if (I == nullptr || I->Pointer != Pointer) {
    return EFI_NOT_FOUND;
  }
  if (StillHeldAfterPlainUsersLetGo(I)) {
    // Released first so that the drivers started by ConnectController do not run under this lock.
    Lock.Release();
    if (!Disconnected.empty()) {
      ConnectController(UserHandle, nullptr, nullptr, TRUE);
    }
    return EFI_ACCESS_DENIED;
  }
  // From here the interface has no opens. Change may destroy it, so it must not be used
  // afterwards.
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
        // An interface still waiting in a queue is taken out first; otherwise NotifyInstalled
        // would queue it a second time.
        for (auto &R : Registrations_) {
          R->Fresh.erase(std::remove(R->Fresh.begin(), R->Fresh.end(), I), R->Fresh.end());
        }
        I->Pointer = NewPointer;
        I->Serial = NextSerial_++;
        // Removing and adding again moves it to the end of the index. With A and B installed in
        // that order, reinstalling A gives B, A, and LocateProtocol without a key then returns B.
        // Its place in the handle's own list does not change.
        IndexRemove(I);
        IndexAdd(I);
        NotifyInstalled(I);
      });
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Drivers get the chance to bind to the new interface.
  ConnectController(UserHandle, nullptr, nullptr, TRUE);
  // The reinstall succeeded whatever came of the connect, whose status is dropped.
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
      // A local copy, because LocateDevicePath moves the pointer past the part it matched and the
      // caller's path must stay as given.
      EFI_DEVICE_PATH_PROTOCOL *Remaining = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Pair.second);
      EFI_HANDLE Existing = nullptr;
      // Only a match that leaves nothing but the end node is a duplicate. For a path of nodes of
      // 12 and 6 bytes, an existing handle covering the first 12 leaves the second node and is
      // fine; one covering all 18 leaves the end node and the call is refused.
      if (LocateDevicePath(&kEfiDevicePathProtocolGuid, &Remaining, &Existing) == EFI_SUCCESS &&
          Remaining->Type == END_DEVICE_PATH_TYPE &&
          Remaining->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        return EFI_ALREADY_STARTED;
      }
    }
  }
  // Installs go through a copy, so the caller's handle is written only when all pairs are in. The
  // first install fills in a null handle and the later ones join it.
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
        // No driver is asked to let go here, as the interfaces are brand new and the database has
        // been held since they came. This also empties them out of the notification queues, though
        // events already signalled stay signalled, so a notification function may find nothing
        // waiting.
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
    // The pointer must match as well as the GUID, just as a single uninstall demands.
    if (I == nullptr || I->Pointer != Pairs[N].second) {
      return EFI_INVALID_PARAMETER;
    }
    // A GUID listed twice would pass the check above both times, yet its second uninstall would
    // fail after the first had already gone.
    for (size_t M = 0; M < N; M++) {
      if (GuidEqual(*Pairs[M].first, *Pairs[N].first)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  size_t Removed = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (auto &Pair : Pairs) {
    // Each pair goes through the full uninstall, including the disconnect of its drivers, so a
    // pair that passed the checks above can still fail here.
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
    // Installed in the original order, each with a new serial and a new round of notifications.
    // When Working starts as null, the first install creates the handle and the rest join it.
    for (size_t I = 0; I < Removed; I++) {
      InstallProtocolInterface(&Working, Pairs[I].first, EFI_NATIVE_INTERFACE, Pairs[I].second);
    }
    // Any failure is reported with this one status, also when the uninstall itself said
    // EFI_ACCESS_DENIED.
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// An open in the name of the firmware's image handle with no controller. Repeated calls therefore
// share one entry whose OpenCount rises.
EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE UserHandle, const EFI_GUID *Protocol,
                                            void **Pointer) {
  return OpenProtocol(UserHandle, Protocol, Pointer, Model_.FirmwareImageHandle(), nullptr,
                      EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS ProtocolDatabase::OpenProtocol(EFI_HANDLE UserHandle, const EFI_GUID *Protocol,
                                          void **Pointer, EFI_HANDLE Agent, EFI_HANDLE Controller,
                                          UINT32 Attributes) {
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A test open only asks whether the protocol is there, so Pointer may be null and is not
  // written. The other kinds need it, and it reads null after a later failure.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Pointer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Pointer = nullptr;
  }
  if (FindHandle(UserHandle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Compares the whole value, so mixed bits are refused: BY_DRIVER with EXCLUSIVE is the one
  // combination accepted, while GET_PROTOCOL with BY_DRIVER falls to the default.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A handle cannot be its own child, hence the last test.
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
    bool ExactMatch = O.Agent == Agent && O.Attributes == Attributes && O.Controller == Controller;
    if ((O.Attributes & kByDriver) != 0) {
      ByDriver = true;
      // The same driver opening again for the same controller gets the interface back but no new
      // entry and no higher count. Pointer cannot be null here, as the attributes include
      // BY_DRIVER and were checked above.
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
    // Another exclusive user is not pushed out the way drivers are; the request simply fails.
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
      // The drivers ran unlocked, so the interface may be gone and the old pointer must not be
      // used.
      I = FindInterface(FindHandle(UserHandle), *Protocol);
      if (I == nullptr) {
        return EFI_UNSUPPORTED;
      }
      // A driver may have refused to stop, or someone new may have opened the interface in the
      // meantime, so the conflict check is made afresh.
      for (auto &O : I->Opens) {
        if ((O.Attributes & (kByDriver | kExclusive)) != 0) {
          return EFI_ACCESS_DENIED;
        }
      }
      return RecordOpen(I, Pointer, Agent, Controller, Attributes);
    }
  } else if ((Attributes & kByDriver) != 0) {
    // A plain driver open disturbs nobody and gives way to a present driver or exclusive user.
    // Opens with neither bit skip these checks.
    if (Exclusive || ByDriver) {
      return EFI_ACCESS_DENIED;
    }
  }
  return RecordOpen(I, Pointer, Agent, Controller, Attributes);
}

// Writes the entry once OpenProtocol has settled conflicts and holds the lock. Two GET_PROTOCOL
// opens with the same agent and controller make one entry with an OpenCount of 2; different
// attributes make separate entries.
EFI_STATUS ProtocolDatabase::RecordOpen(Interface *I, void **Pointer, EFI_HANDLE Agent,
                                        EFI_HANDLE Controller, UINT32 Attributes) {
  bool Counted = false;
  // An exclusive open has nothing to match, since OpenProtocol lets it through only when no other
  // exclusive open is left.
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
    // Lives to the end of this block, so it covers the allocation below when it is set.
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

// Removes all entries of this agent and controller, whatever their attributes and count: one close
// ends an entry opened three times. A null Controller is allowed and matches opens made without
// one.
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
  // Room for at least one entry, so an interface nobody has open still gives a valid buffer, with
  // a count of 0.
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

EFI_STATUS ProtocolDatabase::ProtocolsPerHandle(EFI_HANDLE UserHandle, EFI_GUID ***ProtocolBuffer,
                                                UINTN *ProtocolBufferCount) {
  Handle *H = FindHandle(UserHandle);
  if (H == nullptr || ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // At least 1, because a handle is created together with its first protocol and goes with its
  // last.
  size_t Count = H->Interfaces.size();
  void *Buffer = nullptr;
  if (EFI_ERROR(
          Model_.Memory().AllocatePool(EfiBootServicesData, Count * sizeof(EFI_GUID *), &Buffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto **Guids = static_cast<EFI_GUID **>(Buffer);
  for (size_t N = 0; N < Count; N++) {
    // Points into the GUID store and not into the interface, so the pointers stay good after the
    // protocol is uninstalled. Only the array itself comes from the pool.
    Guids[N] = const_cast<EFI_GUID *>(StableGuid(H->Interfaces[N]->Protocol));
  }
  *ProtocolBuffer = Guids;
  *ProtocolBufferCount = Count;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                    void **RegistrationOut) {
  if (Protocol == nullptr || RegistrationOut == nullptr || !Model_.Events().IsEvent(Event)) {
    return EFI_INVALID_PARAMETER;
  }
  void *Record = Model_.AllocateRecord(sizeof(UINT64) * 4);
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The queue starts empty: interfaces installed before this call are not reported through the
  // key.
  auto R = std::make_unique<Registration>();
  R->Protocol = *Protocol;
  R->Event = Event;
  R->Record = Record;
  // The registration key is the record the firmware allocated for it.
  *RegistrationOut = Record;
  Registrations_.push_back(std::move(R));
  return EFI_SUCCESS;
}

// Compares addresses without reading through the key, so an unknown key is harmless and gives
// null.
ProtocolDatabase::Registration *ProtocolDatabase::FindRegistration(void *Key) const {
  if (Key == nullptr) {
    return nullptr;
  }
  for (auto &R : Registrations_) {
    if (R->Record == Key) {
      return R.get();
    }
  }
  return nullptr;
}

// Fills Found but takes nothing out of a registration's queue. It reports the registration in
// Consumed, and the caller drops the front entry once the result has really been delivered.
EFI_STATUS ProtocolDatabase::Search(UINT32 SearchType, const EFI_GUID *Protocol, void *SearchKey,
                                    std::vector<EFI_HANDLE> &Found, Registration **Consumed) {
  *Consumed = nullptr;
  switch (SearchType) {
    case AllHandles:
      Found = Handles();
      break;
    case ByRegisterNotify: {
      Registration *R = FindRegistration(SearchKey);
      if (R == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      // One new handle per call.
      if (!R->Fresh.empty()) {
        // The queued pointer and its owner are alive, because RemoveInterface clears an interface
        // from the queues before freeing it.
        Found.push_back(R->Fresh.front()->Owner->Id);
        *Consumed = R;
      }
      break;
    }
    case ByProtocol:
      if (Protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      Found = HandlesWith(*Protocol);
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // Success therefore means at least one handle, which the callers rely on when they size and
  // copy.
  return Found.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateHandle(UINT32 SearchType, const EFI_GUID *Protocol,
                                          void *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  DatabaseLock Lock(Model_.Events());
  std::vector<EFI_HANDLE> Found;
  Registration *Consumed = nullptr;
  EFI_STATUS Status = Search(SearchType, Protocol, SearchKey, Found, &Consumed);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The missing size or buffer is judged against the result: the usual first call asks with no
  // buffer for the size to allocate.
  if (BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  // With three handles of 8 bytes each, a caller passing a size of 0 gets 24 back and calls again
  // with that much room. A larger size is accepted and set to the bytes actually used.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(Buffer, Found.data(), Needed);
  *BufferSize = Needed;
  // Dropped only after the copy. A first call that ends in EFI_BUFFER_TOO_SMALL leaves the new
  // handle in the queue for the second.
  if (Consumed != nullptr) {
    Consumed->Fresh.pop_front();
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateHandleBuffer(UINT32 SearchType, const EFI_GUID *Protocol,
                                                void *SearchKey, UINTN *NoHandles,
                                                EFI_HANDLE **Buffer) {
  if (NoHandles == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *NoHandles = 0;
  *Buffer = nullptr;
  DatabaseLock Lock(Model_.Events());
  std::vector<EFI_HANDLE> Found;
  Registration *Consumed = nullptr;
  EFI_STATUS Status = Search(SearchType, Protocol, SearchKey, Found, &Consumed);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  void *Pool = nullptr;
  if (EFI_ERROR(Model_.Memory().AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE),
                                             &Pool))) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(Pool, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *Buffer = static_cast<EFI_HANDLE *>(Pool);
  *NoHandles = Found.size();
  // As in LocateHandle, the entry leaves the queue only on success, so a failed pool allocation
  // does not lose it.
  if (Consumed != nullptr) {
    Consumed->Fresh.pop_front();
  }
  return EFI_SUCCESS;
}

// Without a key, gives the interface that has been installed the longest, counting a reinstall as
// new. With one, gives the oldest interface not yet handed out; Protocol must still be given but
// is not compared.
EFI_STATUS ProtocolDatabase::LocateProtocol(const EFI_GUID *Protocol, void *RegistrationKey,
                                            void **Pointer) {
  if (Protocol == nullptr || Pointer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Pointer = nullptr;
  DatabaseLock Lock(Model_.Events());
  if (RegistrationKey != nullptr) {
    Registration *R = FindRegistration(RegistrationKey);
    // An unknown key and a queue with nothing left give the same answer, so a caller can loop
    // until EFI_NOT_FOUND.
    if (R == nullptr || R->Fresh.empty()) {
      return EFI_NOT_FOUND;
    }
    *Pointer = R->Fresh.front()->Pointer;
    R->Fresh.pop_front();
    return EFI_SUCCESS;
  }
  auto It = ByProtocol_.find(KeyOf(*Protocol));
  if (It == ByProtocol_.end()) {
    return EFI_NOT_FOUND;
  }
  *Pointer = It->second.front()->Pointer;
  return EFI_SUCCESS;
}

// Returns the bytes before the end node, which is not counted: nodes of 12 and 6 bytes give 18,
// and a bare end node gives 0. The largest size_t marks a null path, a bad node or no end within
// Limit, so callers must test for it before using the result.
size_t ProtocolDatabase::DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit) {
  if (Path == nullptr) {
    return std::numeric_limits<size_t>::max();
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  size_t Offset = 0;
  // Makes sure a whole node header lies within Limit before it is read.
  while (Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= Limit) {
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Offset);
    // The length is stored low byte first: 0x2C and 0x01 make 300.
    size_t Length = Node->Length[0] | (static_cast<size_t>(Node->Length[1]) << 8);
    // A node shorter than its own header is malformed, and with a length of 0 the walk would never
    // move on.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return std::numeric_limits<size_t>::max();
    }
    // Any end node stops the walk whatever its subtype, so of a path with several instances only
    // the first is measured.
    if (Node->Type == END_DEVICE_PATH_TYPE) {
      return Offset;
    }
    Offset += Length;
  }
  return std::numeric_limits<size_t>::max();
}

EFI_STATUS ProtocolDatabase::LocateDevicePath(const EFI_GUID *Protocol,
                                              EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                              EFI_HANDLE *Device) {
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Source = *DevicePath;
  size_t SourceSize = DevicePathSize(Source);
  if (SourceSize == std::numeric_limits<size_t>::max()) {
    return EFI_INVALID_PARAMETER;
  }
  DatabaseLock Lock(Model_.Events());
  // The handle whose device path is the longest prefix of the source, node for node.
  EFI_HANDLE Best = nullptr;
  size_t BestSize = 0;
  for (Interface *I : InterfacesOf(*Protocol)) {
    Interface *Path = FindInterface(I->Owner, kEfiDevicePathProtocolGuid);
    if (Path == nullptr || Path->Pointer == nullptr) {
      continue;
    }
    const auto *HandlePath = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path->Pointer);
    size_t Size = DevicePathSize(HandlePath);
    // A longer path cannot be a prefix, and comparing it would read past the measured part of the
    // source.
    if (Size == std::numeric_limits<size_t>::max() || Size > SourceSize) {
      continue;
    }
    // Comparing bytes also compares whole nodes, because each node's length is among the bytes
    // compared.
    if (std::memcmp(HandlePath, Source, Size) != 0) {
      continue;
    }
    // The null test lets a path of size 0 win when nothing better exists. On equal sizes the
    // interface installed earlier is kept.
    if (Best == nullptr || Size > BestSize) {
      Best = I->Owner->Id;
      BestSize = Size;
    }
  }
  if (Best == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Judged only after the search, so a null Device with no match gives EFI_NOT_FOUND.
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Device = Best;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
      reinterpret_cast<UINT8 *>(*DevicePath) + BestSize);
  // The caller's pointer now stands within its own path at the first node not matched: 12 bytes on
  // if 12 of 18 matched, or at the end node after a full match.
  return EFI_SUCCESS;
}
