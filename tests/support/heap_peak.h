// What the process holds from operator new (every C++ container, JSON value
// and YAML parser of ours; Qt's own buffers are not counted), so that a test
// can bound what a reader builds from a body: the most held at once since a
// mark, over every thread.
#pragma once

#include <QtGlobal>

namespace heap_peak {

// Starts a measurement: the peak becomes what is held now.
void mark();
// The most held at once since mark(), less what was held at it.
qint64 growthBytes();

} // namespace heap_peak
