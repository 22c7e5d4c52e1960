# Lets `ctest -j` run the GoogleTest cases side by side except those that pin state the whole
# machine shares: each such case takes a ctest resource lock, so no two holding the same lock
# ever run at once.
#
#   kernel_settings  the case sets a kernel setting for its run (KernelSetting: the
#                    fs.protected_* sysctls), which every other such case depends on;
#   loop_devices     the case mounts a new file system through a loop device
#                    (mount_new_file_system), as the power-cut tests do.
#
# The cases are found in the test sources themselves, at configure time: a case whose body
# (the text from its TEST or TEST_F line to the next one) names KernelSetting or
# mount_new_file_system takes the lock, so a new case is locked as soon as it uses either.
#
# mkzwtk_test_resource_locks(TARGET...): adds a file ctest reads after the discovered cases,
# setting the RESOURCE_LOCK of each case found in the TARGETs' sources. Call it after their
# gtest_discover_tests.
function(mkzwtk_test_resource_locks)
  set(script "# Written by cmake/test-resource-locks.cmake: the cases that take a lock.\n")
  set(sources)
  foreach(target IN LISTS ARGN)
    get_target_property(target_sources ${target} SOURCES)
    list(APPEND sources ${target_sources})
  endforeach()
  list(FILTER sources INCLUDE REGEX "_test\\.cpp$")
  foreach(source IN LISTS sources)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(READ ${source} text)
    # ; and square brackets would be taken for list syntax: the checks below need neither.
    string(REPLACE ";" "," text "${text}")
    string(REPLACE "[" "(" text "${text}")
    string(REPLACE "]" ")" text "${text}")
    string(REGEX REPLACE "\nTEST(_F)?\\(" ";" cases "${text}")
    list(POP_FRONT cases before)  # what comes before the first case
    if(before MATCHES "KernelSetting|mount_new_file_system\\(")
      message(WARNING "${source}: KernelSetting or mount_new_file_system before the first "
        "case: the cases that call that code take no lock unless they name it themselves")
    endif()
    foreach(case IN LISTS cases)
      if(NOT case MATCHES "^([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\)")
        message(FATAL_ERROR "${source}: cannot read the name of the case starting: "
          "${case}")
      endif()
      set(name "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
      set(locks)
      if(case MATCHES "KernelSetting")
        list(APPEND locks kernel_settings)
      endif()
      if(case MATCHES "mount_new_file_system\\(")
        list(APPEND locks loop_devices)
      endif()
      if(locks)
        string(APPEND script "set_tests_properties(${name} PROPERTIES RESOURCE_LOCK \"${locks}\")\n")
      endif()
    endforeach()
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/test-resource-locks.cmake "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    ${CMAKE_BINARY_DIR}/test-resource-locks.cmake)
endfunction()
