if(TARGET vorlane_proto)
  vorlane_bench(proto_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proto_bench.cpp DEPS vorlane::proto)
endif()
