#pragma once

// The page shown instead of a workstation document that the permission check
// refuses: the start page in its refusal state. The start page has one
// address for every state; the query says which, and where the log is:
//
//   velmora://localhost/index.html?refused=other-user&log=%2Fhome%2F...%2FVelmora.log
//
// The start page then polls nothing and says in plain words what happened and
// what to do. Engine-free.

#include <filesystem>
#include <string>

#include "host/page_guard.h"
#include "platform/error.h"

namespace velmora::host {

// The address for a refused document's `verdict` (not CommitVerdict::Show),
// with the log's path when it is known.
[[nodiscard]] std::string refusal_page_address(CommitVerdict verdict,
                                               const Result<std::filesystem::path>& log);

}  // namespace velmora::host
