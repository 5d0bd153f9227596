# Writes the build's commit and time into a small C++ source, at build time:
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DFALLBACK_COMMIT=... -DFALLBACK_TIME=... [-DGIT=git] -P version-stamp.cmake
#
# The commit is HEAD of SOURCE_DIR when SOURCE_DIR is itself the top of a git checkout (not a
# folder inside someone else's repository); otherwise FALLBACK_COMMIT. The time is
# SOURCE_DATE_EPOCH when the environment sets it, else the commit's time, else FALLBACK_TIME:
# never the clock, so the same source builds the same bytes. OUTPUT is rewritten only when
# its text changes, so a build without a new commit recompiles and relinks nothing.
foreach(var SOURCE_DIR OUTPUT FALLBACK_COMMIT FALLBACK_TIME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "version-stamp.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT GIT)
  set(GIT git)
endif()

set(commit "${FALLBACK_COMMIT}")
set(time "${FALLBACK_TIME}")
set(epoch "")

execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --show-toplevel HEAD
                OUTPUT_VARIABLE git_out ERROR_QUIET RESULT_VARIABLE git_status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(git_status EQUAL 0)
  string(REPLACE "\n" ";" git_out "${git_out}")
  list(GET git_out 0 top)
  list(GET git_out 1 head)
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "${SOURCE_DIR}" source)
  if(top STREQUAL source AND head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${head}" 0 7 commit)
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" log -1 --format=%ct HEAD
                    OUTPUT_VARIABLE epoch ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH=${epoch} is not a number of seconds since 1970")
  endif()
endif()
if(epoch MATCHES "^[0-9]+$")
  # string(TIMESTAMP) formats SOURCE_DATE_EPOCH instead of the clock when it is set.
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP time "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()

set(text "// Generated at build time by cmake/version-stamp.cmake; do not edit.
#include \"version/version.h\"

namespace torv::version {

const char* const BuildTime = \"${time}\";
const char* const Commit = \"${commit}\";

}  // namespace torv::version
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
