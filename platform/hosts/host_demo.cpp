// The host platform's demonstration run: builds a firmware model, loads the Netrune image and
// starts the Bootkite application from their host images, says what each does so far, and prints
// what a person at the machine would see: the console transcript and the serial (PL011) log.
#include <cstdio>
#include <string>

#include "platform/core/console.h"
#include "platform/core/devices.h"
#include "platform/core/firmware_model.h"
#include "platform/core/images.h"

namespace {

std::u16string Widen(const std::string &Text) {
  return std::u16string(Text.begin(), Text.end());
}

int Usage() {
  std::fprintf(stderr, "usage: host_demo [--images DIR] [loader arguments...]\n");
  return 2;
}

}  // namespace

int main(int Argc, char **Argv) {
  std::string ImageDir = NETRUNE_HOST_IMAGE_DIR;
  std::string LoadOptions = "Bootkite.efi";
  for (int Index = 1; Index < Argc; Index++) {
    std::string Argument = Argv[Index];
    if (Argument == "--images") {
      if (++Index >= Argc) {
        return Usage();
      }
      ImageDir = Argv[Index];
    } else if (Argument == "--help" || Argument == "-h") {
      return Usage();
    } else {
      LoadOptions += " " + Argument;
    }
  }

  FirmwareModel Model;
  int Result = 0;

  EFI_HANDLE Driver = nullptr;
  EFI_STATUS Status = Model.Images().LoadImageFile(ImageDir + "/Netrune.so", &Driver);
  if (Status == EFI_SUCCESS) {
    Status = Model.Images().StartImage(Driver, nullptr, nullptr);
  }
  std::printf("Netrune: %s (status 0x%llx)\n", Status == EFI_SUCCESS ? "loaded" : "failed",
              static_cast<unsigned long long>(Status));
  std::printf("  (not yet a driver: its entry only runs the library set-up)\n");
  if (Status != EFI_SUCCESS) {
    std::printf("  %s\n", Model.Images().LastLoadError().c_str());
    Result = 1;
  }

  EFI_HANDLE Loader = nullptr;
  Status = Model.Images().LoadImageFile(ImageDir + "/Bootkite.so", &Loader);
  if (Status == EFI_SUCCESS) {
    Model.Images().SetLoadOptions(Loader, Widen(LoadOptions));
    Status = Model.Images().StartImage(Loader, nullptr, nullptr);
  }
  std::printf("Bootkite: returned status 0x%llx\n", static_cast<unsigned long long>(Status));
  std::printf(
      "  (does not yet boot a kernel: it checks its output and relocations, then returns)\n");
  if (Status != EFI_SUCCESS) {
    Result = 1;
  }

  std::printf("---- console ----\n%s", Model.Console().Transcript().c_str());
  std::printf("---- serial ----\n%s", Model.Devices().SerialLog().c_str());
  for (const std::string &Failure : Model.RunFailures()) {
    std::printf("run failure: %s\n", Failure.c_str());
    Result = 1;
  }
  return Result;
}
