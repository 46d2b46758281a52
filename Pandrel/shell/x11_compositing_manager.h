// Whether a compositing manager runs on the application's X display: one owns the selection
// _NET_WM_CM_S<n> of the display's screen n. Without one, translucent windows paint opaque. False off
// the xcb platform. GUI thread only; one round trip to the X server.
#pragma once

namespace pandrel::shell {

bool compositingManagerRuns();

}  // namespace pandrel::shell
