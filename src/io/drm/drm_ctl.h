// The display output's XML-RPC methods ("VorlixIODRMOutput.*").
#pragma once

#include "common/runtime/ctl.h"

extern const ctl_method drm_methods[];
