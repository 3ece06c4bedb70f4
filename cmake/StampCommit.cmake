# Run at build time: records the checkout's revision and whether the tree was
# modified into a small source file, rewritten only when the content changes so an
# unchanged tree costs no rebuild.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DSTAMP=... -P StampCommit.cmake
set(revision "")
set(modified "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(revision "")
  else()
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
      OUTPUT_VARIABLE changes ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND NOT changes STREQUAL "")
      set(modified "true")
    elseif(rc EQUAL 0)
      set(modified "false")
    endif()
  endif()
endif()
set(content "// Generated at build time.
namespace vorlane::version::build {
extern const char kStamped[] = \"${STAMP}\";
extern const char kRevision[] = \"${revision}\";
extern const char kModified[] = \"${modified}\";
}  // namespace vorlane::version::build
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
