#pragma once
// The page side of the bridge, served at /__wirebench/bridge.js by each shell. Built from
// hosts/desktop/bridge/*.js at configure time.

#include <string_view>

namespace wb::desktop {

inline constexpr std::string_view kBridgeScriptPath = "/__wirebench/bridge.js";
inline constexpr std::string_view kBridgeContentType = "text/javascript; charset=utf-8";

std::string_view window_bridge_script();
std::string_view browser_bridge_script();

}  // namespace wb::desktop
