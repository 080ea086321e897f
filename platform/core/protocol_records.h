// The records behind the protocol database (handles, interfaces with their open lists, notify
// registrations) and the lock its services hold, shared by protocol_install.cpp, protocol_open.cpp
// and protocol_locate.cpp. Private to platform/core; relies on the event system for the TPL.
#pragma once

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "platform/core/events.h"
#include "platform/core/protocol_db.h"

struct ProtocolDatabase::Interface {
  struct Open {
    EFI_HANDLE Agent;
    EFI_HANDLE Controller;
    UINT32 Attributes;
    UINT32 OpenCount;
    void *Record;
  };
  ProtocolDatabase::Handle *Owner = nullptr;
  EFI_GUID Protocol{};
  void *Pointer = nullptr;
  void *Record = nullptr;
  UINT64 Serial = 0;  // install order across the database (reinstall moves it to the end)
  std::vector<Open> Opens;
};

struct ProtocolDatabase::Handle {
  EFI_HANDLE Id = nullptr;
  UINT64 Serial = 0;
  std::vector<std::unique_ptr<Interface>> Interfaces;  // install order
};

struct ProtocolDatabase::Registration {
  EFI_GUID Protocol{};
  EFI_EVENT Event = nullptr;
  void *Record = nullptr;
  // Interfaces installed since the registration that LocateHandle/LocateProtocol have not
  // handed out yet, oldest first.
  std::deque<Interface *> Fresh;
};

// Holds the database at TPL_NOTIFY for bookkeeping, as the firmware's protocol lock does, so that
// notifications signalled meanwhile run when the whole operation is done.
class DatabaseLock {
 public:
  explicit DatabaseLock(EventSystem &Events) : Events_(Events) {
    Raised_ = Events_.CurrentTpl() < TPL_NOTIFY;
    if (Raised_) {
      Old_ = Events_.RaiseTpl(TPL_NOTIFY);
    }
  }
  ~DatabaseLock() { Release(); }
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

// The index key of a protocol GUID.
inline std::array<UINT8, 16> KeyOf(const EFI_GUID &Guid) {
  std::array<UINT8, 16> Key;
  std::memcpy(Key.data(), &Guid, sizeof(Guid));
  return Key;
}
