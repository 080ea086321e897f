// The protocol database's searches: protocol notifications (RegisterProtocolNotify and the
// handles installed since), LocateHandle(Buffer), LocateProtocol and LocateDevicePath's longest
// prefix match. Relies on protocol_records.h, the model's events and pool.
#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"
#include "platform/core/protocol_records.h"

// Answers queries from the handle map, the per-protocol index kept in install order, and a queue
// in each registration of interfaces not yet reported. Install and reinstall fill the queues
// through NotifyInstalled. LocateHandle and LocateHandleBuffer share Search and differ in who
// supplies the buffer, while LocateProtocol reads the queue or the index directly. A queued
// interface is taken off only after its result has been handed over. Queues and index hold raw
// interface pointers, so whatever destroys an interface must first remove it from both, as
// RemoveInterface does.
std::vector<EFI_HANDLE> ProtocolDatabase::Handles() const {
  std::vector<Handle *> All;
  for (auto &Entry : Handles_) {
    All.push_back(Entry.second.get());
  }
  // The map is ordered by record address, which says nothing about age; the serial given at
  // creation restores creation order.
  std::sort(All.begin(), All.end(),
            [](const Handle *A, const Handle *B) { return A->Serial < B->Serial; });
  std::vector<EFI_HANDLE> Ids;
  for (Handle *H : All) {
    Ids.push_back(H->Id);
  }
  return Ids;
}

// Keeps the index order, so a reinstalled interface moves its handle to the end. No handle appears
// twice, because install refuses a second interface of the same protocol on one handle.
std::vector<EFI_HANDLE> ProtocolDatabase::HandlesWith(const EFI_GUID &Protocol) const {
  std::vector<EFI_HANDLE> Ids;
  for (Interface *I : InterfacesOf(Protocol)) {
    Ids.push_back(I->Owner->Id);
  }
  return Ids;
}

void ProtocolDatabase::NotifyInstalled(Interface *I) {
  for (auto &R : Registrations_) {
    if (GuidEqual(R->Protocol, I->Protocol)) {
      // The interface is queued before the signal, so a notification function that asks for the
      // new handle finds it.
      R->Fresh.push_back(I);
      Model_.Events().SignalEvent(R->Event);
    }
  }
}

// One event may serve several registrations, so the loop runs to the end of the list. Freeing the
// record also retires the registration key, which is that record's address.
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

// The new queue starts empty: interfaces installed before the registration are not reported
// through it, and the event is not signalled here.
EFI_STATUS ProtocolDatabase::RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                    void **RegistrationOut) {
  if (Protocol == nullptr || RegistrationOut == nullptr || !Model_.Events().IsEvent(Event)) {
    return EFI_INVALID_PARAMETER;
  }
  void *Record = Model_.AllocateRecord(sizeof(UINT64) * 4);
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto R = std::make_unique<Registration>();
  R->Protocol = *Protocol;
  R->Event = Event;
  R->Record = Record;
  // The registration key is the record the firmware allocated for it.
  *RegistrationOut = Record;
  Registrations_.push_back(std::move(R));
  return EFI_SUCCESS;
}

ProtocolDatabase::Registration *ProtocolDatabase::FindRegistration(void *Key) const {
  if (Key == nullptr) {
    return nullptr;
  }
  for (auto &R : Registrations_) {
    // The key is only compared as an address and never dereferenced, so a stale or arbitrary value
    // just finds no match.
    if (R->Record == Key) {
      return R.get();
    }
  }
  return nullptr;
}

// Collects the matching handles without changing any queue. For a notify search, Consumed names
// the registration whose front entry was used, and the caller pops it after delivery; popping here
// would lose the handle when the buffer is too small or the pool allocation fails.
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
  // Success therefore means at least one handle, which callers rely on when they size their
  // buffers.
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
  // With 8-byte handles, three matches need 24 bytes: a caller passing 16 gets 24 written back
  // with EFI_BUFFER_TOO_SMALL, and a second call with 24 succeeds.
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(Buffer, Found.data(), Needed);
  *BufferSize = Needed;
  if (Consumed != nullptr) {
    Consumed->Fresh.pop_front();
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateHandleBuffer(UINT32 SearchType, const EFI_GUID *Protocol,
                                                void *SearchKey, UINTN *NoHandles,
                                                EFI_HANDLE **Buffer) {
  // Both outputs are required up front and cleared before the search, so a later failure leaves a
  // count of 0 and a null buffer.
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
  if (Consumed != nullptr) {
    Consumed->Fresh.pop_front();
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateProtocol(const EFI_GUID *Protocol, void *RegistrationKey,
                                            void **Pointer) {
  if (Protocol == nullptr || Pointer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Pointer = nullptr;
  DatabaseLock Lock(Model_.Events());
  if (RegistrationKey != nullptr) {
    Registration *R = FindRegistration(RegistrationKey);
    // An unknown key and an empty queue give the same EFI_NOT_FOUND here, whereas Search answers
    // an unknown key with EFI_INVALID_PARAMETER.
    if (R == nullptr || R->Fresh.empty()) {
      return EFI_NOT_FOUND;
    }
    *Pointer = R->Fresh.front()->Pointer;
    R->Fresh.pop_front();
    return EFI_SUCCESS;
  }
  // Without a key the earliest entry in the index wins. IndexRemove erases a list that becomes
  // empty, so a list that is found has a front element.
  auto It = ByProtocol_.find(KeyOf(*Protocol));
  if (It == ByProtocol_.end()) {
    return EFI_NOT_FOUND;
  }
  *Pointer = It->second.front()->Pointer;
  return EFI_SUCCESS;
}

// Steps from node to node by their stored lengths. A 12-byte node, a 6-byte node and then an end
// node give 18; a path that starts with an end node gives 0.
size_t ProtocolDatabase::DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit) {
  if (Path == nullptr) {
    return std::numeric_limits<size_t>::max();
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  size_t Offset = 0;
  while (Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= Limit) {
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Offset);
    // The length is stored low byte first: bytes 0x04 and 0x01 make 0x104, or 260.
    size_t Length = Node->Length[0] | (static_cast<size_t>(Node->Length[1]) << 8);
    // A length below the 4-byte header cannot be valid, and a length of 0 would keep the loop on
    // the same node.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return std::numeric_limits<size_t>::max();
    }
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
    // A path longer than the source cannot be its prefix, and skipping it keeps the comparison
    // within the source's measured bytes.
    if (Size == std::numeric_limits<size_t>::max() || Size > SourceSize) {
      continue;
    }
    // Equal bytes include equal node lengths, so a match ends on a node boundary of the source as
    // well.
    if (std::memcmp(HandlePath, Source, Size) != 0) {
      continue;
    }
    // For a 24-byte source, matching paths of 12 and 18 bytes leave the 18-byte one, and the
    // caller's pointer moves on by 18 to the unmatched rest. The null test lets an empty path of
    // size 0 count as a match; on equal sizes the earlier interface stays.
    if (Best == nullptr || Size > BestSize) {
      Best = I->Owner->Id;
      BestSize = Size;
    }
  }
  if (Best == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Device is checked only after a match, so a search that finds nothing reports EFI_NOT_FOUND
  // even when Device is null.
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Device = Best;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
      reinterpret_cast<UINT8 *>(*DevicePath) + BestSize);
  return EFI_SUCCESS;
}
