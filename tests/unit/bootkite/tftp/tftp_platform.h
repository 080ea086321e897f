// The platform the TFTP download tests run on: the image-loading platform (loader globals bound,
// device-path services, paths written as text) with one network controller, whose handle
// carries the MAC path, the DHCP4 service binding of the DHCP4 double and the MTFTP4 service
// binding of the MTFTP4 double; a load through FetchImage with what it printed on the console.
// Usable on its own model in every run of an allocation sweep. Relies on load_platform.h and the
// two doubles.
#pragma once

#include <memory>
#include <string>

#include "bootkite/fetch_image.h"
#include "platform/core/console.h"
#include "tests/support/dhcp4_double.h"
#include "tests/support/mtftp4_double.h"
#include "tests/unit/bootkite/fetch_image/load_platform.h"

inline constexpr char16_t kNicText[] = u"MAC(525400123456,0x1)";
// DHCP for the address, the server at 192.168.7.1.
inline constexpr char16_t kDhcpPath[] =
    u"MAC(525400123456,0x1)/IPv4(192.168.7.1,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/\\Image";
inline constexpr char16_t kStaticPath[] =
    u"MAC(525400123456,0x1)/"
    u"IPv4(192.168.7.1,UDP,Static,192.168.7.20,192.168.7.254,255.255.255.0)/\\Image";
// The name the server is asked for: the file path's text.
inline const std::string kImageName = "\\Image";

inline EFI_IPv4_ADDRESS Ip(UINT8 A, UINT8 B, UINT8 C, UINT8 D) {
  return {{A, B, C, D}};
}

inline std::string Text(const EFI_IPv4_ADDRESS &Address) {
  return std::to_string(Address.Addr[0]) + "." + std::to_string(Address.Addr[1]) + "." +
         std::to_string(Address.Addr[2]) + "." + std::to_string(Address.Addr[3]);
}

struct TftpLoad {
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS Address = 0;
  UINTN Size = 0;
};

class TftpPlatform {
 public:
  explicit TftpPlatform(FirmwareModel &Model)
      : Model_(Model),
        Loading_(std::make_unique<LoadPlatform>(Model)),
        Dhcp_(Model.BootServices()),
        Mtftp_(Model.BootServices()) {
    NicPath_ = Loading_->Path(kNicText);
    Model.BootServices()->InstallProtocolInterface(&Nic_, &kEfiDevicePathProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, NicPath_);
    Dhcp4Lease Lease;
    Lease.ClientAddress = Ip(192, 168, 7, 50);
    Lease.SubnetMask = Ip(255, 255, 255, 0);
    Lease.ServerAddress = Ip(192, 168, 7, 2);
    Lease.Router = Ip(192, 168, 7, 254);
    Dhcp_.SetLease(Lease);
    Dhcp_.InstallOn(Nic_);
    Mtftp_.InstallOn(Nic_);
  }
  ~TftpPlatform() {
    Mtftp_.Uninstall();
    Dhcp_.Uninstall();
    Model_.BootServices()->UninstallProtocolInterface(Nic_, &kEfiDevicePathProtocolGuid, NicPath_);
    Loading_.reset();
  }
  TftpPlatform(const TftpPlatform &) = delete;
  TftpPlatform &operator=(const TftpPlatform &) = delete;

  LoadPlatform &Loading() { return *Loading_; }
  Dhcp4Double &Dhcp() { return Dhcp_; }
  Mtftp4Double &Mtftp() { return Mtftp_; }
  EFI_HANDLE Nic() const { return Nic_; }

  // Loads Path (text) as FetchImage does, placed as Type and Address say; the console is
  // emptied first, so that Console() holds what this load printed.
  TftpLoad Fetch(const std::u16string &Path, EFI_ALLOCATE_TYPE Type = AllocateAnyPages,
                 EFI_PHYSICAL_ADDRESS Address = 0) {
    TftpLoad Load;
    Load.Address = Address;
    EFI_DEVICE_PATH_PROTOCOL *Parsed = Loading_->Path(Path);
    Model_.Console().ClearTranscripts();
    Load.Status = FetchImage(Parsed, Type, &Load.Address, &Load.Size);
    return Load;
  }
  const std::string &Console() const { return Model_.Console().Transcript(); }

  // The file the server holds under kImageName.
  void Serve(std::vector<UINT8> Content, std::optional<std::string> Tsize) {
    Mtftp4File File;
    File.Content = std::move(Content);
    File.Tsize = std::move(Tsize);
    Mtftp_.AddFile(kImageName, std::move(File));
  }

 private:
  FirmwareModel &Model_;
  std::unique_ptr<LoadPlatform> Loading_;
  Dhcp4Double Dhcp_;
  Mtftp4Double Mtftp_;
  EFI_HANDLE Nic_ = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *NicPath_ = nullptr;
};

// A byte pattern cheap to make in megabytes: position-dependent so that a shifted or short copy
// shows.
inline Bytes PatternBytes(size_t Size) {
  Bytes Out(Size);
  for (size_t I = 0; I < Size; I++) {
    Out[I] = static_cast<UINT8>((I * 131) ^ (I >> 9));
  }
  return Out;
}
