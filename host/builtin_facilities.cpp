#include "host/builtin_facilities.h"

#include "host/app_state.h"

namespace velmora::host {

std::vector<Facility> builtin_facilities(App::State&) {
  return {};
}

}  // namespace velmora::host
