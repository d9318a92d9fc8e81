# Build helpers shared by every component.

# Test programs whose cases run on real threads of their own (the kernel stand-in's timer and
# waits, the driver's request gate, cancellation and removal races, the IFD handler's clients,
# the control socket). They carry the CTest label "threads"; the ThreadSanitizer tree builds and
# runs only these, through the target `thread_tests`.
set(SLOTRW_THREAD_TESTS
  kernel_test
  kernel_clock_test
  sim_test
  sim_remote_test
  smclib_tests
  card_presence_test
  card_tracking_stress_test
  frame_tests
  pcsc_host_tests
  pcsc_slotrw_tests
  pcsc_module_tests)
# Not here: pcsc_socket_tests, whose idle-limit case counts on the socket's thread answering within
# 3 s while eight clients trickle, which ThreadSanitizer's slowdown on a loaded machine can miss.

# slotrw_add_test(NAME SOURCES src... LIBS lib...)
# One GoogleTest program; each test case becomes its own CTest entry.
function(slotrw_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  set(props TIMEOUT 300)
  # Under ThreadSanitizer every test runs several times slower.
  if(SLOTRW_TSAN)
    set(props TIMEOUT 900)
  endif()
  if(name IN_LIST SLOTRW_THREAD_TESTS)
    list(APPEND props LABELS threads)
    if(NOT TARGET thread_tests)
      add_custom_target(thread_tests)
    endif()
    add_dependencies(thread_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()

# slotrw_add_subdirs(dir...): add the listed subfolders that exist.
macro(slotrw_add_subdirs)
  foreach(_d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()
