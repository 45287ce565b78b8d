#pragma once

// Forwards to the fixture beside the restart-request tests.
#include "service/restart_requests_fixture.h"
