// The handle and protocol database: install/uninstall/reinstall (protocol_install.cpp), open
// information (protocol_open.cpp), location and protocol notifications (protocol_locate.cpp) and
// the driver model (ConnectController/DisconnectController, in driver_model.cpp). Each handle,
// interface, open entry and registration also takes a pool record, as on real firmware (a handle
// is the address of its record); buffers handed to callers come from the model's pool.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "uefi/protocol/device_path.h"
#include "uefi/system_table.h"

class FirmwareModel;

// One entry of a protocol's open list, as tests inspect it.
struct OpenInfo {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 OpenCount;
};

class ProtocolDatabase {
 public:
  explicit ProtocolDatabase(FirmwareModel &Model);
  ~ProtocolDatabase();

  // ---- The services, with their UEFI semantics ----
  // Enumerated arguments are taken as raw numbers: a caller may pass any value.
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol, UINT32 Type,
                                      void *Interface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                        void *Interface);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                        void *OldInterface, void *NewInterface);
  // Pairs of (GUID, interface); the duplicate-device-path check and all-or-nothing install.
  EFI_STATUS InstallMultiple(EFI_HANDLE *Handle,
                             const std::vector<std::pair<const EFI_GUID *, void *>> &Pairs);
  EFI_STATUS UninstallMultiple(EFI_HANDLE Handle,
                               const std::vector<std::pair<const EFI_GUID *, void *>> &Pairs);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
  EFI_STATUS OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface,
                          EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE Agent,
                           EFI_HANDLE Controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                     UINTN *EntryCount);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                UINTN *ProtocolBufferCount);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, void **Registration);
  EFI_STATUS LocateHandle(UINT32 SearchType, const EFI_GUID *Protocol, void *SearchKey,
                          UINTN *BufferSize, EFI_HANDLE *Buffer);
  EFI_STATUS LocateHandleBuffer(UINT32 SearchType, const EFI_GUID *Protocol, void *SearchKey,
                                UINTN *NoHandles, EFI_HANDLE **Buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, void *Registration, void **Interface);
  EFI_STATUS LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                              EFI_HANDLE *Device);
  EFI_STATUS ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandles,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImageHandle,
                                  EFI_HANDLE ChildHandle);

  // ---- Inspection for tests and the rest of the model ----
  bool IsHandle(EFI_HANDLE Handle) const;
  // Handles in creation order.
  std::vector<EFI_HANDLE> Handles() const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const;
  // Protocols on a handle in install order.
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE Handle) const;
  void *InterfaceOf(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  std::vector<OpenInfo> OpenInformation(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  // Handles opened BY_CHILD_CONTROLLER on any protocol of Controller (by any agent when Agent
  // is null).
  std::vector<EFI_HANDLE> ChildrenOf(EFI_HANDLE Controller, EFI_HANDLE Agent = nullptr) const;
  // Agents holding a protocol of Controller BY_DRIVER, in the order their opens were made.
  std::vector<EFI_HANDLE> DriversOf(EFI_HANDLE Controller) const;
  bool ManagedBy(EFI_HANDLE Controller, EFI_HANDLE Agent) const;
  // Removes every open entry that Agent holds on any handle (an image going away).
  void CloseAllOpensBy(EFI_HANDLE Agent);
  // Takes a protocol off a handle whatever its open list says (the firmware's own records going
  // away); the handle goes with its last protocol.
  void RemoveProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol);
  // Drops the event's notify registrations (CloseEvent).
  void ForgetEvent(EFI_EVENT Event);
  // The size of a device path up to (not including) its first end node; SIZE_MAX when a node is
  // malformed or no end node comes within Limit bytes.
  static size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit = 1 << 20);

  struct Handle;
  struct Interface;
  struct Registration;

 private:
  Handle *FindHandle(EFI_HANDLE H) const;
  Interface *FindInterface(Handle *H, const EFI_GUID &Protocol) const;
  void RemoveInterface(Interface *I);
  void NotifyInstalled(Interface *I);
  EFI_STATUS DisconnectAgentsOf(EFI_HANDLE UserHandle, const EFI_GUID &Protocol,
                                std::vector<EFI_HANDLE> &Disconnected);
  bool StillHeldAfterPlainUsersLetGo(Interface *I);
  EFI_STATUS ChangeWhenReleased(EFI_HANDLE UserHandle, const EFI_GUID *Protocol, void *Pointer,
                                const std::function<void(Interface *)> &Change);
  EFI_STATUS RecordOpen(Interface *I, void **Pointer, EFI_HANDLE Agent, EFI_HANDLE Controller,
                        UINT32 Attributes);
  Registration *FindRegistration(void *Key) const;
  EFI_STATUS Search(UINT32 SearchType, const EFI_GUID *Protocol, void *SearchKey,
                    std::vector<EFI_HANDLE> &Found, Registration **Consumed);
  EFI_STATUS ConnectOnce(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandles,
                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
  std::vector<Interface *> InterfacesOf(const EFI_GUID &Protocol) const;
  void IndexAdd(Interface *I);
  void IndexRemove(Interface *I);

  FirmwareModel &Model_;
  UINT64 NextSerial_ = 1;
  std::map<EFI_HANDLE, std::unique_ptr<Handle>> Handles_;
  // Every interface of a protocol, in install order (reinstalling moves one to the end).
  std::map<std::array<UINT8, 16>, std::vector<Interface *>> ByProtocol_;
  std::list<std::unique_ptr<Registration>> Registrations_;
  // Stable storage for the GUID pointers ProtocolsPerHandle hands out.
  std::list<EFI_GUID> GuidStore_;
  const EFI_GUID *StableGuid(const EFI_GUID &Guid);
};
