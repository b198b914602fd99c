# The crash-state explorer of the update: it traces the real command-line
# update against the development gate server and checks every state a power
# cut could leave. It needs strace and runs once, in the plain build: under
# the sanitizers the traced program is the same code, only slower. Label
# `crash`. On a busy 2-core machine the two scenarios take 1 to 5 minutes each
# (most of it waiting for the processor), the two mutations well under one.

# Built and run on Linux.
if(NOT talvor_system STREQUAL "linux")
  return()
endif()

find_program(TALVOR_STRACE strace)
find_program(TALVOR_PYTHON3 python3 REQUIRED)
if(NOT TALVOR_SANITIZE)
  add_test(NAME crash_trace_replay_rules
           COMMAND ${TALVOR_PYTHON3} -m unittest -v fs_trace_test
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(crash_trace_replay_rules PROPERTIES LABELS crash
                       ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
if(NOT TALVOR_SANITIZE AND TALVOR_STRACE AND TARGET talvor-launcher AND TARGET talvor-gate-server)
  add_executable(talvor_crash_check ${CMAKE_CURRENT_LIST_DIR}/crash_check.cpp)
  target_link_libraries(talvor_crash_check PRIVATE talvor_app)
  set(_explore ${TALVOR_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/explore_update.py
      --launcher $<TARGET_FILE:talvor-launcher> --gate $<TARGET_FILE:talvor-gate-server>
      --checker $<TARGET_FILE:talvor_crash_check>)
  add_test(NAME crash_states_of_update COMMAND ${_explore})
  add_test(NAME crash_states_of_reinstall COMMAND ${_explore} --scenario reinstall)
  # The swap of a system without an exchange of two directories (Windows'
  # path): renameat2 made to answer EINVAL.
  add_test(NAME crash_states_of_reinstall_two_renames
           COMMAND ${_explore} --scenario reinstall-two-renames)
  # The check can fail: without the sync of the unpacked tree before the
  # record's rename, or without the sync of the data directory after it,
  # some crash state is broken.
  add_test(NAME crash_states_without_tree_sync
           COMMAND ${_explore} --mutation no-tree-sync --expect-broken --next-update none
                   --single-loss-limit 0)
  add_test(NAME crash_states_without_record_dir_sync
           COMMAND ${_explore} --mutation no-record-dir-sync --expect-broken --next-update none
                   --single-loss-limit 0)
  set_tests_properties(crash_states_of_update crash_states_of_reinstall
                       crash_states_of_reinstall_two_renames crash_states_without_tree_sync
                       crash_states_without_record_dir_sync
                       PROPERTIES LABELS crash TIMEOUT 1200 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
