-- SWUpdate loads this file at start-up (Lua's search path); the
-- upgrader's handlers "upgrader" and "upgrader-arm" (package upgrader-swupdate).
require("upgrader_swupdate")
