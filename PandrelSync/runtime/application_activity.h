// The names under which changes of the application's activity and of the reduce-motion setting are posted through
// NotificationCenter::defaultCenter() (no payload): the platform-state provider posts them on the main
// queue's thread, and the renderers and reporters that pause or report with the application observe them.
#pragma once

namespace pandrel {

// Posted when the application becomes the active one / stops being it.
inline constexpr const char* kApplicationDidBecomeActiveNotification = "PandrelApplicationDidBecomeActive";
inline constexpr const char* kApplicationDidResignActiveNotification = "PandrelApplicationDidResignActive";

// Posted when the reduce-motion setting changes; observers read the new value from the platform state.
inline constexpr const char* kReduceMotionDidChangeNotification = "PandrelReduceMotionDidChange";

}  // namespace pandrel
