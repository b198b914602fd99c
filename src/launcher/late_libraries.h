#pragma once

namespace talvor::app {

// The window module does not name the network and crypto libraries as its
// dependencies: the first call into one opens it (see
// late_libraries.linux.cpp). The window's first frame needs none of them,
// and with them mapped and relocated before the toolkit starts, every start
// paid for them before showing anything.
//
// Opens all of them now, on the calling thread; for a thread of its own
// while the window starts, so that the page's first request finds them
// ready.
void open_late_libraries();

}  // namespace talvor::app
