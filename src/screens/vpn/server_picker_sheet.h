// The server picker: the bottom sheet in which the next connection's server
// is chosen. The account's own catalogue and the private source get the
// grouped picker (automatic choice, then one group per protocol); a
// user-added source gets a flat list of its servers.
//
// The builders are members of VpnScreenState; this header holds the picker's
// sizing rules and its fixed tables.
#pragma once

#include "models/vpn_server.h"
#include "services/server_ping_attribution.h"

#include <QList>
#include <QString>
#include <utility>

class VpnScreenState;

namespace server_picker {

// All groups open and the sheet at most 94 % of the window's width from this width on.
inline constexpr int kWideWindowWidth = 700;
// Tiles of at least this width put everything in one row.
inline constexpr double kRowTileWidth = 180;
// External endpoints shown per page of the external panel.
inline constexpr int kExternalTilesPerPage = 50;
// External tiles built in one turn of the event loop; the first slice is
// built with the panel, and fills its view.
inline constexpr int kExternalTilesPerSlice = 10;

bool isWide(int windowWidth);
bool isNarrow(int windowWidth);
bool isCompact(int windowWidth, double textScale);
// The server icon of the header is left out of a sheet that is not compact below 440.
bool showsHeaderIcon(int windowWidth, double textScale);
// The grouped sheet's greatest height; it is never taller than its content.
int sheetMaxHeight(int windowWidth, int windowHeight, int topInset);
// The panel's greatest width: 94 % when wide, else the window's.
int sheetMaxWidth(int windowWidth);

// Columns of a group's tile grid and the width of one tile for a group given `width`.
int gridColumns(int width, int servers, double textScale);
double tileWidth(int width, int columns);
bool stackedGroupHeader(int width, double textScale);

// The status of a group whose servers stand at these catalogue indexes (−1:
// not in the catalogue); VpnScreenState::_serverGroupStatusLabel looks the
// indexes up first.
QString groupStatusLabel(const VpnScreenState &state, const QList<std::pair<int, VpnServer>> &indexed,
                         bool available);

// A tile's words for the failure of its last probe.
QString failureLabel(ServerPingFailure failure);

// The section key of a server's group (the kind table's group id); empty for
// a server of no group.
QString groupKeyOf(const VpnServer &server);
// The badge of a group's section: the technical labels of its servers' kinds,
// each once, in the order the servers come.
QString groupTechnicalLabel(const QList<VpnServer> &servers);

} // namespace server_picker
