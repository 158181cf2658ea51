// The Linux desktop: a GTK window with a WebKitGTK view of the status page, an Ayatana
// AppIndicator in the tray, GTK dialogs, desktop notifications over the session bus, and the
// page script's library dialog (`window.tulvex.browse_for_library(kind)`). Make it on the
// main thread after gtk_init; see ui.h for which members other threads may use.
#pragma once

#include <memory>

#include "desktop/ui.h"

namespace tulvex::desktop {

std::unique_ptr<Ui> make_gtk_ui();

}  // namespace tulvex::desktop
