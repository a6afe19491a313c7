/*
 * Keeps one shared visibility flag and stores the new value before signalling, so connected slots
 * read the current state.
 */
#include "services/app_visibility_service.h"

bool AppVisibilityService::isDesktopWindowVisible() { return instance()._visible; }

void AppVisibilityService::setDesktopWindowVisible(bool visible)
{
    auto &self = instance();
    if (self._visible == visible)
        return;
    self._visible = visible;
    Q_EMIT self.desktopWindowVisibleChanged(visible);
}
