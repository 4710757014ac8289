#pragma once

// engine.cpp: the environment, its controllers, settings and profile.

#include "standin.h"

namespace velmora::standin {

class Controller;
ComPtr<ICoreWebView2Settings> make_settings();
ComPtr<ICoreWebView2Profile> make_profile();
HWND controller_parent(Controller* controller);

}  // namespace velmora::standin
