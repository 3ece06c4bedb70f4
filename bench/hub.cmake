# Hub load (hub_load): N sessions log in over wss on loopback and idle; prints
# logins per second, resident memory per session and "ping" latency under that
# load. Needs the Node test clients (scripts/install-node-deps).
# Run: build/<dir>/bench/hub_load [--clients 500]
if(TARGET vorlane::hub AND TARGET vorlane::files AND TARGET vorlane::httpd AND TARGET vorlane::tlsutil
   AND TARGET vorlane::store AND TARGET vorlane::sfu_api)
  set(_e2e_dir ${PROJECT_SOURCE_DIR}/tests/e2e)
  foreach(_bench hub_load)
    if(TARGET vorlane_e2e_hub_server)
      vorlane_bench(${_bench} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_bench}.cpp DEPS vorlane_e2e_hub_server vorlane::store)
    else()
      # Tests are off (release builds): compile the loopback server fixture here.
      vorlane_bench(${_bench}
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_bench}.cpp ${_e2e_dir}/hub_server.cpp ${_e2e_dir}/process.cpp
        DEPS vorlane::hub vorlane::files vorlane::httpd vorlane::tlsutil vorlane::store vorlane::sfu_api)
      target_include_directories(${_bench} PRIVATE ${_e2e_dir})
      target_compile_definitions(${_bench} PRIVATE VORLANE_NODE_DIR="${_e2e_dir}/node")
    endif()
  endforeach()
endif()
