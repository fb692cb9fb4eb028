// The settings file path lives with the module's options.
#pragma once

#include "internal/exporter/options.h"
