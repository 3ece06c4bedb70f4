# Screen share load: one werift publisher at ~2.5 Mbit/s watched by 1, 10 and
# 50 werift viewers through the server binary on loopback; prints packets/s
# forwarded, server CPU per forwarded packet and keyframe requests. Not part of
# the tests. Run it with
#   cmake --build <dir> --target screen_load
# or: node bench/screen_load.mjs --server <dir>/vorlane-server --viewers 1,10,50 --seconds 10
# (Node packages: scripts/install-node-deps.)
find_program(NODE_EXECUTABLE node)
if(NODE_EXECUTABLE AND TARGET vorlane-server)
  add_custom_target(screen_load
    COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/screen_load.mjs --server $<TARGET_FILE:vorlane-server>
    DEPENDS vorlane-server
    USES_TERMINAL
    COMMENT "Screen share load: 1, 10 and 50 viewers")
endif()
