// Stand-ins for members the home screen's other views and its latency work
// provide; they go when those arrive.
#pragma once

#include <QString>

class VpnScreenState;

double pickerTextScale();
QString pickerUsageBytes(double bytes);
// The recommendation's label, or empty without one.
QString pickerRecommendationLabel(const VpnScreenState &state);
QString pickerSweepStatusLine(const VpnScreenState &state);
