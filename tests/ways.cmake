# Every test that touches GL runs once per way of getting a context, the same test registered
# twice: NAME.glut with GPGPU_CONTEXT=glut on the X display the test command provides, and NAME.egl
# with GPGPU_CONTEXT=egl, which the test command runs with no display and no X server at all.
# The label is the way, so that each pass of the test command picks its own; tests that touch no
# GL carry the label "nogl" and run once.
set(GPGPU_CONTEXT_WAYS glut egl)

# GoogleTest cases of one program, each case once per way (or per way given after WAYS), named
# <suite>.<case>[.<VARIANT>].<way>.
function(gpgpu_discover_gl_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "VARIANT;FILTER" "WAYS")
  if(NOT arg_WAYS)
    set(arg_WAYS ${GPGPU_CONTEXT_WAYS})
  endif()
  set(variant "")
  if(arg_VARIANT)
    set(variant .${arg_VARIANT})
  endif()
  # FILTER: only the cases of the program that hold on these ways (a gtest filter).
  set(filter "")
  if(arg_FILTER)
    set(filter TEST_FILTER ${arg_FILTER})
  endif()
  foreach(way IN LISTS arg_WAYS)
    gtest_discover_tests(${target} TEST_SUFFIX ${variant}.${way} DISCOVERY_TIMEOUT 30 ${filter}
      PROPERTIES TIMEOUT 600 LABELS ${way} ENVIRONMENT GPGPU_CONTEXT=${way})
  endforeach()
endfunction()

# One command, once per way:
#   gpgpu_add_gl_test(NAME name [WAYS way...] [ENVIRONMENT NAME=VALUE...] [TIMEOUT s] COMMAND ...)
# The command and the environment may name the way as @WAY@.
function(gpgpu_add_gl_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;TIMEOUT" "WAYS;ENVIRONMENT;COMMAND")
  if(NOT arg_WAYS)
    set(arg_WAYS ${GPGPU_CONTEXT_WAYS})
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  foreach(way IN LISTS arg_WAYS)
    string(REPLACE "@WAY@" ${way} command "${arg_COMMAND}")
    string(REPLACE "@WAY@" ${way} environment "${arg_ENVIRONMENT}")
    add_test(NAME ${arg_NAME}.${way} COMMAND ${command})
    set_tests_properties(${arg_NAME}.${way} PROPERTIES LABELS ${way} TIMEOUT ${arg_TIMEOUT}
      ENVIRONMENT "${environment};GPGPU_CONTEXT=${way}")
  endforeach()
endfunction()
