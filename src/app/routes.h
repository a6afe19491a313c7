// The client's route table: every screen by path, the sign-in guard and the
// network-lab guard.
#pragma once

#include "core/router.h"

RouteTable appRouteTable();

// Gives the process router the client's route table.
void installAppRoutes();
