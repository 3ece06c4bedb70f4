# Chat load (chat_load): the server binary over a store of many messages, N
# senders into one channel of M listeners; prints store insert rate and size,
# messages sent and delivered per second, send-to-arrival latency, the server's
# CPU and resident memory, and history page latency at the start, middle and end
# of the stored conversation. Needs the Node test clients
# (scripts/install-node-deps).
# Run: build/<dir>/bench/chat_load [--stored 1000000]
if(TARGET vorlane-server AND TARGET vorlane::store AND TARGET vorlane::hub AND TARGET vorlane::files
   AND TARGET vorlane::httpd AND TARGET vorlane::tlsutil AND TARGET vorlane::sfu_api)
  set(_e2e_dir ${PROJECT_SOURCE_DIR}/tests/e2e)
  if(TARGET vorlane_e2e_hub_server)
    vorlane_bench(chat_load
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_load.cpp ${_e2e_dir}/server_process.cpp
      DEPS vorlane_e2e_hub_server vorlane::store)
  else()
    # Tests are off (release builds): compile the Node runner and process helpers here.
    vorlane_bench(chat_load
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_load.cpp ${_e2e_dir}/server_process.cpp
              ${_e2e_dir}/hub_server.cpp ${_e2e_dir}/process.cpp
      DEPS vorlane::hub vorlane::files vorlane::httpd vorlane::tlsutil vorlane::store vorlane::sfu_api)
    target_compile_definitions(chat_load PRIVATE VORLANE_NODE_DIR="${_e2e_dir}/node")
  endif()
  target_include_directories(chat_load PRIVATE ${_e2e_dir})
  target_compile_definitions(chat_load PRIVATE VORLANE_SERVER_BINARY="$<TARGET_FILE:vorlane-server>")
  add_dependencies(chat_load vorlane-server)
endif()
