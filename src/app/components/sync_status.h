#pragma once

#include "services/sync/global_sync_controller.h"
