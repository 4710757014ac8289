#pragma once

// The "updater" facility for the window shell: its settings are read and
// validated when the application is built (a failure ends start-up), and
// its four commands run on the worker pool:
//
//   check                 {headers?, timeout?, proxy?, target?} -> update record or null
//   download              {rid, onEvent, headers?, timeout?}    -> handle of the package
//   install               {updateRid, bytesRid, restartAfterInstall?}
//   download_and_install  {rid, onEvent, headers?, timeout?, restartAfterInstall?}
//
// Pending updates and downloaded packages live in the calling web view's
// handle table. A successful installation ends the process.

#include <string>
#include <vector>

#include "host/facility.h"

namespace velmora::update {

// `argv` is the program's command line as it was started, program path first.
[[nodiscard]] host::Facility updater_facility(std::vector<std::string> argv);

}  // namespace velmora::update
