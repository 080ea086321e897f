// The member of the service record whose contents belong to the configuration policy: the
// Config2 state, defined with its items in netrune/config/config2_state.h. Relies on that header.
#pragma once

#include "netrune/config/config2_state.h"
