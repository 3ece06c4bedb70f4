# Soak run: the server binary with 100 werift voice clients joining, talking
# and leaving for 10 minutes on loopback; prints RSS over time, and file
# descriptors and threads at the end. Not part of the tests. Run it with
#   cmake --build <dir> --target soak
# or with other figures:
#   node bench/soak.mjs --server <dir>/vorlane-server --clients 100 --minutes 10
# (Node packages: scripts/install-node-deps.)
find_program(NODE_EXECUTABLE node)
if(NODE_EXECUTABLE AND TARGET vorlane-server)
  add_custom_target(soak
    COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/soak.mjs --server $<TARGET_FILE:vorlane-server>
            --clients 100 --minutes 10
    DEPENDS vorlane-server
    USES_TERMINAL
    COMMENT "Soak run: 100 voice clients for 10 minutes")
endif()
