// Allocation callers inside an image: a function the image does not export is named in the
// leak report after the image is gone, and failing allocations "from" it reaches into the
// image, past the library's pool wrapper.
#include <gtest/gtest.h>

#include <string>

#include "board_settings.h"
#include "platform/core/devices.h"
#include "platform/core/firmware_model.h"
#include "platform/core/images.h"
#include "platform/core/memory.h"

namespace {

EFI_STATUS RunLeakyImage(FirmwareModel &Model, const std::u16string &Options) {
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Model.Images().LoadImageFile(LEAKY_IMAGE, &Image);
  if (EFI_ERROR(Status)) {
    ADD_FAILURE() << "cannot load " << LEAKY_IMAGE;
    return Status;
  }
  Model.Images().SetLoadOptions(Image, Options);
  return Model.Images().StartImage(Image, nullptr, nullptr);
}

TEST(ImageCallersTest, ALeakInsideAnUnloadedImageNamesItsFunction) {
  FirmwareModel Model;
  ASSERT_EQ(RunLeakyImage(Model, u"leak"), EFI_SUCCESS);
  std::string Report = Model.LeakReport();
  EXPECT_NE(Report.find("48 bytes of EfiBootServicesData, allocated by AllocateInsideTheLeakyImage"
                        " <- ModuleEntry"),
            std::string::npos)
      << Report;
  EXPECT_EQ(Report.find("AllocatePool <-"), std::string::npos) << "the wrapper is left out";
  Model.AcknowledgeLeaks();
}

TEST(ImageCallersTest, TheImagesDebugOutputReachesTheBoardUartThroughTheAccessTable) {
  FirmwareModel Model;
  ASSERT_EQ(RunLeakyImage(Model, u"free"), EFI_SUCCESS);
  // The library set-up programmed the board's UART before the module ran...
  Pl011Model &Uart = Model.Devices().BoardUart();
  EXPECT_EQ(Uart.Register(0x030), 0x301u);
  EXPECT_EQ(Uart.Register(0x02C) & 0x60, 0x60u) << "8 data bits";
  if (BOARD_UART_FIXED_INTEGER_DIVISOR != 0) {
    EXPECT_EQ(Uart.Register(0x024), BOARD_UART_FIXED_INTEGER_DIVISOR);
    EXPECT_EQ(Uart.Register(0x028), BOARD_UART_FIXED_FRACTIONAL_DIVISOR);
  }
  // ...and its message came out there, line end and all.
  EXPECT_EQ(Uart.Log(), "leaky image: running\r\n");
  EXPECT_EQ(Model.Devices().SerialLog(), Uart.Log());
  EXPECT_TRUE(Model.RunFailures().empty());
}

TEST(ImageCallersTest, FailingAllocationsFromAFunctionInsideAnImage) {
  FirmwareModel Model;
  Model.Memory().FailAllocationsFromCaller("AllocateInsideTheLeakyImage");
  EXPECT_EQ(RunLeakyImage(Model, u"free"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Model.Memory().InjectedFailureCount(), 1u);
  Model.Memory().ClearCallerFailures();
  EXPECT_EQ(RunLeakyImage(Model, u"free"), EFI_SUCCESS);
  EXPECT_EQ(Model.LeakReport(), "");
}

}  // namespace
