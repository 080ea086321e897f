// For GoogleTest programs: including this header makes every firmware model that is torn down
// with leaks it did not acknowledge a failure of the test that was running.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/core/firmware_model.h"

namespace firmware_model_leak_check {

inline const bool kInstalled = [] {
  FirmwareModel::SetTeardownLeakHandler([](const std::string &Report) {
    ADD_FAILURE() << "the firmware model was torn down with leaks:\n" << Report;
  });
  return true;
}();

}  // namespace firmware_model_leak_check
