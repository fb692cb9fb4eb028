// A planted upward include: the layering check must refuse it.
#pragma once

#include "internal/server/server.h"
#include "platform/errors/error.h"
