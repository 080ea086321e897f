// The driver model: ConnectController tries driver bindings (the caller's choice, the platform's,
// the driver families', the bus's, then the rest by version) with Supported then Start, and
// recurses; DisconnectController stops a driver's children (its BY_CHILD_CONTROLLER opens), then
// the controller. Relies on the protocol database (protocol_*.cpp) for the records; calls driver
// code with no lock held.
#include <algorithm>

#include "platform/core/firmware_model.h"
#include "platform/core/protocol_db.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/driver_overrides.h"

namespace {

// A binding as found at the start of a pass; checked again before every call, since driver code
// run in between may have uninstalled it.
struct Candidate {
  EFI_HANDLE BindingHandle;
  EFI_DRIVER_BINDING_PROTOCOL *Binding;
};

// Deep enough for any real device tree; a cycle of child handles would otherwise recurse forever.
constexpr int kMaxConnectDepth = 64;
thread_local int gConnectDepth = 0;

}  // namespace

EFI_STATUS ProtocolDatabase::ConnectOnce(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandles,
                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  bool OneStarted = false;
  for (;;) {
    std::vector<Candidate> All;
    for (EFI_HANDLE H : HandlesWith(kEfiDriverBindingProtocolGuid)) {
      All.push_back({H, static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(
                            InterfaceOf(H, kEfiDriverBindingProtocolGuid))});
    }
    std::vector<Candidate> Sorted;
    auto Taken = [&Sorted](const Candidate &C) {
      return std::any_of(Sorted.begin(), Sorted.end(),
                         [&C](const Candidate &S) { return S.Binding == C.Binding; });
    };
    auto TakeImage = [&](EFI_HANDLE Image) {
      for (const Candidate &C : All) {
        if (C.Binding != nullptr && !Taken(C) &&
            (C.BindingHandle == Image || C.Binding->ImageHandle == Image)) {
          Sorted.push_back(C);
        }
      }
    };
    // The caller's choice comes first, in the order given.
    if (DriverImageHandles != nullptr) {
      for (EFI_HANDLE *Image = DriverImageHandles; *Image != nullptr; Image++) {
        TakeImage(*Image);
      }
    }
    // Then the platform's choice for this controller, in the order its GetDriver walks it.
    void *Found = nullptr;
    if (LocateProtocol(&kEfiPlatformDriverOverrideProtocolGuid, nullptr, &Found) == EFI_SUCCESS) {
      auto *Platform = static_cast<EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL *>(Found);
      std::vector<EFI_HANDLE> Walked;
      EFI_HANDLE Image = nullptr;
      // A list longer than the number of handles repeats itself: the walk ends there.
      while (Walked.size() <= Handles_.size() &&
             Platform->GetDriver(Platform, Controller, &Image) == EFI_SUCCESS && Image != nullptr &&
             std::find(Walked.begin(), Walked.end(), Image) == Walked.end()) {
        Walked.push_back(Image);
        TakeImage(Image);
      }
    }
    // Then the drivers of a family, by the family's version.
    std::vector<std::pair<UINT32, Candidate>> Family;
    for (const Candidate &C : All) {
      auto *Override = static_cast<EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL *>(
          InterfaceOf(C.BindingHandle, kEfiDriverFamilyOverrideProtocolGuid));
      if (C.Binding != nullptr && Override == nullptr) {
        Override = static_cast<EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL *>(
            InterfaceOf(C.Binding->ImageHandle, kEfiDriverFamilyOverrideProtocolGuid));
      }
      if (C.Binding != nullptr && !Taken(C) && Override != nullptr) {
        Family.emplace_back(Override->GetVersion(Override), C);
      }
    }
    std::stable_sort(Family.begin(), Family.end(),
                     [](const auto &A, const auto &B) { return A.first > B.first; });
    for (const auto &Entry : Family) {
      if (!Taken(Entry.second)) {
        Sorted.push_back(Entry.second);
      }
    }
    // Then the bus's choice, from the controller itself.
    if (auto *Bus = static_cast<EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *>(
            InterfaceOf(Controller, kEfiBusSpecificDriverOverrideProtocolGuid))) {
      std::vector<EFI_HANDLE> Walked;
      EFI_HANDLE Image = nullptr;
      while (Walked.size() <= Handles_.size() && Bus->GetDriver(Bus, &Image) == EFI_SUCCESS &&
             Image != nullptr && std::find(Walked.begin(), Walked.end(), Image) == Walked.end()) {
        Walked.push_back(Image);
        TakeImage(Image);
      }
    }
    // Last every other driver, highest version first.
    std::vector<Candidate> Rest;
    for (const Candidate &C : All) {
      if (C.Binding != nullptr && !Taken(C)) {
        Rest.push_back(C);
      }
    }
    std::stable_sort(Rest.begin(), Rest.end(), [](const Candidate &A, const Candidate &B) {
      return A.Binding->Version > B.Binding->Version;
    });
    Sorted.insert(Sorted.end(), Rest.begin(), Rest.end());

    size_t BindingCount = All.size();
    bool Rebuild = false;
    bool DriverFound;
    do {
      DriverFound = false;
      for (Candidate &C : Sorted) {
        if (C.Binding == nullptr) {
          continue;
        }
        if (!IsHandle(Controller)) {
          return OneStarted ? EFI_SUCCESS : EFI_NOT_FOUND;
        }
        if (InterfaceOf(C.BindingHandle, kEfiDriverBindingProtocolGuid) != C.Binding) {
          C.Binding = nullptr;
          continue;
        }
        EFI_DRIVER_BINDING_PROTOCOL *Binding = C.Binding;
        if (Binding->Supported(Binding, Controller, RemainingDevicePath) != EFI_SUCCESS) {
          continue;
        }
        // Each driver is started at most once per pass; the search then begins again from the
        // top, since a started driver may have made a better one applicable.
        C.Binding = nullptr;
        DriverFound = true;
        if (Binding->Start(Binding, Controller, RemainingDevicePath) == EFI_SUCCESS) {
          OneStarted = true;
        }
        break;
      }
      if (HandlesWith(kEfiDriverBindingProtocolGuid).size() != BindingCount) {
        // A Start installed or removed a driver: the list is made afresh.
        Rebuild = true;
        break;
      }
    } while (DriverFound);
    if (!Rebuild) {
      break;
    }
  }
  if (OneStarted) {
    return EFI_SUCCESS;
  }
  if (RemainingDevicePath != nullptr && RemainingDevicePath->Type == END_DEVICE_PATH_TYPE &&
      RemainingDevicePath->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
    // The caller asked for the controller only, with no child: nothing more to do is success.
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::ConnectController(EFI_HANDLE Controller,
                                               EFI_HANDLE *DriverImageHandles,
                                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                               BOOLEAN Recursive) {
  if (!IsHandle(Controller)) {
    return EFI_INVALID_PARAMETER;
  }
  if (gConnectDepth >= kMaxConnectDepth) {
    Model_.ReportRunFailure("ConnectController nested deeper than " +
                            std::to_string(kMaxConnectDepth) + " (a cycle of child handles?)");
    return EFI_DEVICE_ERROR;
  }
  gConnectDepth++;
  EFI_STATUS Status = ConnectOnce(Controller, DriverImageHandles, RemainingDevicePath);
  if (Recursive) {
    for (EFI_HANDLE Child : ChildrenOf(Controller)) {
      if (IsHandle(Child)) {
        ConnectController(Child, nullptr, nullptr, TRUE);
      }
    }
  }
  gConnectDepth--;
  return Status;
}

EFI_STATUS ProtocolDatabase::DisconnectController(EFI_HANDLE Controller,
                                                  EFI_HANDLE DriverImageHandle,
                                                  EFI_HANDLE ChildHandle) {
  if (!IsHandle(Controller) || (DriverImageHandle != nullptr && !IsHandle(DriverImageHandle)) ||
      (ChildHandle != nullptr && !IsHandle(ChildHandle))) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> Drivers;
  if (DriverImageHandle != nullptr) {
    Drivers.push_back(DriverImageHandle);
  } else {
    Drivers = DriversOf(Controller);
  }

  bool Attempted = false;
  bool Stopped = false;
  for (EFI_HANDLE Driver : Drivers) {
    if (!IsHandle(Controller)) {
      break;
    }
    auto *Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(
        InterfaceOf(Driver, kEfiDriverBindingProtocolGuid));
    if (Binding == nullptr || !ManagedBy(Controller, Driver)) {
      continue;
    }
    std::vector<EFI_HANDLE> Children = ChildrenOf(Controller, Driver);
    std::vector<EFI_HANDLE> ToStop;
    if (ChildHandle != nullptr) {
      if (std::find(Children.begin(), Children.end(), ChildHandle) == Children.end()) {
        continue;
      }
      ToStop.push_back(ChildHandle);
    } else {
      ToStop = Children;
    }
    Attempted = true;
    EFI_STATUS Status = EFI_SUCCESS;
    if (!ToStop.empty()) {
      Status = Binding->Stop(Binding, Controller, ToStop.size(), ToStop.data());
      if (!EFI_ERROR(Status)) {
        Stopped = true;
      }
    }
    // The controller itself is stopped only when all its children are gone with it: all were
    // asked for, or the one named was the driver's only child.
    bool AllChildren = ChildHandle == nullptr || ToStop.size() == Children.size();
    if (AllChildren && !EFI_ERROR(Status) && IsHandle(Controller) &&
        InterfaceOf(Driver, kEfiDriverBindingProtocolGuid) == Binding) {
      Status = Binding->Stop(Binding, Controller, 0, nullptr);
      if (!EFI_ERROR(Status)) {
        Stopped = true;
      }
    }
  }
  if (!Attempted || Stopped) {
    return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}
