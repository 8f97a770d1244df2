# Run by CTest as it loads the tests (a TEST_INCLUDE_FILES entry, one per contract test): asks the
# built contract test for the registry rows it takes, as the global data tags it lists, and adds one
# entry per row. The rows it registered go to <row_lists_dir>/<name>.txt for tests/app/test_registry.
# A test that lists no row gets one entry that fails and says why: a contract that checks nothing
# must not pass unseen.
#
# Given: row_test_executable, row_test_name, row_test_prefix, row_test_env, row_test_binary_dir,
# row_lists_dir, row_cmake_command. Run as a test itself (cmake -P) with ROWS_NOT_LISTED set, it
# fails with that text.

cmake_policy(VERSION 3.25)

if(DEFINED ROWS_NOT_LISTED)
  message(FATAL_ERROR "${ROWS_NOT_LISTED}")
endif()

# Written whole and then moved, so that a test reading the list never sees half of it, also while
# another CTest run loads the tests.
function(write_row_list rows)
  string(RANDOM LENGTH 12 part)
  set(list_file ${row_lists_dir}/${row_test_name}.txt)
  string(REPLACE ";" "\n" lines "${rows}")
  file(WRITE ${list_file}.${part} "${lines}\n")
  file(RENAME ${list_file}.${part} ${list_file})
endfunction()

set(listing_env ${row_test_env} XDG_CONFIG_HOME=${row_test_binary_dir}/test-config/${row_test_name}-rows)
execute_process(
  COMMAND ${row_cmake_command} -E env ${listing_env} ${row_test_executable} -datatags
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listing_result
  TIMEOUT 60)

set(rows "")
if(listing_result EQUAL 0)
  # "TestClass function __global__ ROW" for each function and row.
  string(REGEX MATCHALL "[^\n]* __global__ [^\n]+" tagged "${listing}")
  foreach(line IN LISTS tagged)
    string(REGEX REPLACE "^.* __global__ " "" row "${line}")
    string(STRIP "${row}" row)
    list(APPEND rows ${row})
  endforeach()
  list(REMOVE_DUPLICATES rows)
endif()

if(NOT rows)
  string(STRIP "${listing_errors}" listing_errors)
  add_test(${row_test_prefix}/rows-not-listed ${row_cmake_command}
    "-DROWS_NOT_LISTED=${row_test_executable} -datatags listed no registry row (exit: ${listing_result}) ${listing_errors}"
    -P ${CMAKE_CURRENT_LIST_FILE})
  write_row_list("")
  return()
endif()

foreach(row IN LISTS rows)
  set(run_id ${row_test_name}-${row})
  add_test(${row_test_prefix}/${row} ${row_test_executable})
  set_tests_properties(${row_test_prefix}/${row} PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "${row_test_env};XDG_CONFIG_HOME=${row_test_binary_dir}/test-config/${run_id};PERLIX_TEST_TMP=${row_test_binary_dir}/test-tmp/${run_id};PERLIX_PANEL_ROW=${row}")
endforeach()
write_row_list("${rows}")
