// When a firmware runs the notify functions of timer events while an image waits: during one
// long Stall, over many short ones, and while the image polls an event with CheckEvent. Drivers
// that poll their card from a timer (the MNP) only work while something lets the timer run.
// Relies on boot services and common/print.
#pragma once

#include "uefi/base.h"

// Prints one line with the notifies counted in each way of waiting (100 ms each, 10 ms timer).
VOID ShowTimerBehaviour();
