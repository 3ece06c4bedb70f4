if(TARGET vorlane_log)
  vorlane_bench(log_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/log_bench.cpp DEPS vorlane::log)
endif()
