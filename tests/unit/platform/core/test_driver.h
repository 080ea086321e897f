// A small driver for the protocol and driver-model tests: it binds to controllers carrying one
// protocol (opened BY_DRIVER), may create children carrying another protocol and a device path
// (each opening the parent BY_CHILD_CONTROLLER), and logs every Supported, Start and Stop.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/firmware_model.h"
#include "platform/core/protocol_db.h"
#include "uefi/protocol/device_path.h"
#include "uefi/protocol/driver_binding.h"

namespace model_test {

// The driver object embeds its binding protocol and registers that struct's address in a static
// map, so the C-style entry points, which receive just the protocol pointer, can find the object
// again. Install comes first, because the handle it creates is the agent handle in the later opens
// and closes. Supported opens the consumed protocol as a probe and closes it; Start opens it
// again, keeps it open and may add children. Stop takes down the children it is handed, and a call
// with a count of zero releases the controller itself.
inline const EFI_GUID kBusIo = {0x11111111, 0x1, 0x1, {1, 1, 1, 1, 1, 1, 1, 1}};
inline const EFI_GUID kLeafIo = {0x22222222, 0x2, 0x2, {2, 2, 2, 2, 2, 2, 2, 2}};
inline const EFI_GUID kOtherIo = {0x33333333, 0x3, 0x3, {3, 3, 3, 3, 3, 3, 3, 3}};

// Device paths made of small hardware nodes (type 1, subtype 1: a PCI function/device pair),
// each node carrying one number.
class Path {
 public:
  // A node is a four-byte header (type, subtype, 16-bit little-endian length 6), then function 0
  // and the number as the device. Numbers {3, 7} give 6 + 6 + 4 = 16 bytes with the end node.
  explicit Path(std::vector<UINT8> Numbers) {
    for (UINT8 N : Numbers) {
      Bytes_.insert(Bytes_.end(), {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, N});
    }
    Bytes_.insert(Bytes_.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  }
  // Points into this object's own storage, so the Path must outlive any use of the pointer.
  EFI_DEVICE_PATH_PROTOCOL *Get() {
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes_.data());
  }
  // The node numbers from a node pointer on (to read a remaining path).
  static std::vector<UINT8> Numbers(const EFI_DEVICE_PATH_PROTOCOL *Node) {
    std::vector<UINT8> Out;
    const UINT8 *P = reinterpret_cast<const UINT8 *>(Node);
    // Stops at the first node of the end type without reading its number. Other nodes must be at
    // least 6 bytes long, since the number is read at offset 5.
    while (P[0] != END_DEVICE_PATH_TYPE) {
      Out.push_back(P[5]);
      P += P[2] | (P[3] << 8);
    }
    return Out;
  }

 private:
  std::vector<UINT8> Bytes_;
};

struct TestDriver {
  std::string Name;
  EFI_GUID Consumes = kBusIo;
  int ChildrenToCreate = 0;
  EFI_GUID ChildProtocol = kLeafIo;
  // When set, Stop logs the call and fails before closing anything, so opens and children stay as
  // they were.
  bool RefuseStop = false;
  // Not owned; the entry points use it unchecked, so it must be set and outlive the driver.
  std::vector<std::string> *Log = nullptr;
  EFI_DRIVER_BINDING_PROTOCOL Binding{};
  EFI_HANDLE Handle = nullptr;
  // What Start saw last.
  void *OpenedInterface = nullptr;
  std::vector<UINT8> LastRemaining;
  bool LastRemainingNull = true;
  std::map<EFI_HANDLE, std::vector<EFI_HANDLE>> Children;
  // Owns the bytes behind the installed device paths. Stop leaves entries here, so the size keeps
  // growing and later children get new numbers.
  std::vector<std::unique_ptr<Path>> ChildPaths;
  UINT64 ChildInterface = 0;

  static std::map<EFI_DRIVER_BINDING_PROTOCOL *, TestDriver *> &Registry() {
    static std::map<EFI_DRIVER_BINDING_PROTOCOL *, TestDriver *> R;
    return R;
  }
  // Throws std::out_of_range for a binding that is not registered.
  static TestDriver *From(EFI_DRIVER_BINDING_PROTOCOL *This) { return Registry().at(This); }
  static EFI_BOOT_SERVICES *BS() { return FirmwareModel::Current().SystemTable()->BootServices; }

  TestDriver(std::string DriverName, UINT32 Version, std::vector<std::string> *CallLog)
      : Name(std::move(DriverName)), Log(CallLog) {
    Binding = {SupportedEntry, StartEntry, StopEntry, Version, nullptr, nullptr};
    Registry()[&Binding] = this;
  }
  // This does not uninstall the protocol; call Uninstall first if the model may still reach the
  // binding.
  ~TestDriver() { Registry().erase(&Binding); }

  EFI_STATUS Install() {
    EFI_STATUS Status = BS()->InstallProtocolInterface(&Handle, &kEfiDriverBindingProtocolGuid,
                                                       EFI_NATIVE_INTERFACE, &Binding);
    // The handle exists only after the install, so the two handle fields the constructor left null
    // are filled here.
    Binding.ImageHandle = Handle;
    Binding.DriverBindingHandle = Handle;
    return Status;
  }
  EFI_STATUS Uninstall() {
    return BS()->UninstallProtocolInterface(Handle, &kEfiDriverBindingProtocolGuid, &Binding);
  }

  static EFI_STATUS EFIAPI SupportedEntry(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                          EFI_DEVICE_PATH_PROTOCOL *) {
    TestDriver *D = From(This);
    D->Log->push_back(D->Name + ".Supported");
    void *Interface = nullptr;
    EFI_STATUS Status = BS()->OpenProtocol(Controller, &D->Consumes, &Interface, D->Handle,
                                           Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // Undoes the probe; left open, it would make the BY_DRIVER open in Start fail.
    BS()->CloseProtocol(Controller, &D->Consumes, D->Handle, Controller);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI StartEntry(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL *Remaining) {
    TestDriver *D = From(This);
    D->Log->push_back(D->Name + ".Start");
    // Kept apart from the numbers, because a path holding just an end node also yields an empty
    // list.
    D->LastRemainingNull = Remaining == nullptr;
    D->LastRemaining = Remaining == nullptr ? std::vector<UINT8>{} : Path::Numbers(Remaining);
    EFI_STATUS Status = BS()->OpenProtocol(Controller, &D->Consumes, &D->OpenedInterface, D->Handle,
                                           Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    for (int I = 0; I < D->ChildrenToCreate; I++) {
      // The size is read before the push, so the first child gets 0x80 and the second 0x81. The
      // path is stored first because the install below hands out a pointer into it.
      D->ChildPaths.push_back(std::make_unique<Path>(
          std::vector<UINT8>{static_cast<UINT8>(0x80 + D->ChildPaths.size())}));
      EFI_HANDLE Child = nullptr;
      Status = BS()->InstallMultipleProtocolInterfaces(
          &Child, &D->ChildProtocol, &D->ChildInterface, &kEfiDevicePathProtocolGuid,
          D->ChildPaths.back()->Get(), nullptr);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      void *Parent = nullptr;
      // Records the child as a user of the parent's protocol, which is how a disconnect finds the
      // children to pass to Stop.
      BS()->OpenProtocol(Controller, &D->Consumes, &Parent, D->Handle, Child,
                         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      D->Children[Controller].push_back(Child);
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI StopEntry(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     UINTN Count, EFI_HANDLE *ChildHandles) {
    TestDriver *D = From(This);
    D->Log->push_back(D->Name + ".Stop(" + std::to_string(Count) + ")");
    if (D->RefuseStop) {
      return EFI_DEVICE_ERROR;
    }
    // A disconnect stops the children first and then calls once more with zero, which ends the
    // BY_DRIVER open made by Start.
    if (Count == 0) {
      return BS()->CloseProtocol(Controller, &D->Consumes, D->Handle, Controller);
    }
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN I = 0; I < Count; I++) {
      EFI_HANDLE Child = ChildHandles[I];
      BS()->CloseProtocol(Controller, &D->Consumes, D->Handle, Child);
      // Uninstalling needs the exact interface pointer, and ChildPaths does not record which child
      // a path belongs to, so the database is asked.
      auto *ChildPath =
          FirmwareModel::Current().Protocols().InterfaceOf(Child, kEfiDevicePathProtocolGuid);
      EFI_STATUS Status = BS()->UninstallMultipleProtocolInterfaces(
          Child, &D->ChildProtocol, &D->ChildInterface, &kEfiDevicePathProtocolGuid, ChildPath,
          nullptr);
      if (EFI_ERROR(Status)) {
        // One failing child does not keep the others from being stopped; the last error is
        // returned.
        Result = Status;
        continue;
      }
      auto &List = D->Children[Controller];
      for (auto It = List.begin(); It != List.end(); ++It) {
        if (*It == Child) {
          // The erase invalidates the iterator, so the loop must end right after it.
          List.erase(It);
          break;
        }
      }
    }
    return Result;
  }
};

}  // namespace model_test
