# The fuzz tree and the thread-checking tree: compiler flags for every target of the tree.

if(SLOTRW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "SLOTRW_FUZZ needs clang (libFuzzer): configure with CC=clang CXX=clang++")
  endif()
  if(SLOTRW_SANITIZE OR SLOTRW_TSAN)
    message(FATAL_ERROR "SLOTRW_FUZZ brings its own sanitizers; leave SLOTRW_SANITIZE and SLOTRW_TSAN off")
  endif()
  # Every library is instrumented for coverage; only the fuzz programs link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(SLOTRW_TSAN)
  if(SLOTRW_SANITIZE)
    message(FATAL_ERROR "SLOTRW_TSAN cannot be combined with SLOTRW_SANITIZE")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
